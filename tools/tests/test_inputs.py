"""Every input that the command reads ends, in size and in time: a --config
file that is a FIFO without a writer, with a writer that stalls, or with
one that never stops."""

import os
import threading
import time

import pytest

from command import orvane_mmd


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "dravix.ini"
    os.mkfifo(path)
    return path


def test_a_config_fifo_without_a_writer_reads_as_empty(tmp_path, fifo):
    status, out, err = orvane_mmd(tmp_path, "--config", fifo, "--timeout", "5")

    assert (status, out) == (1, "")
    assert err.splitlines() == [
        "orvane-mmd: error: configuration file %s has no section [dravix] (looking for key"
        " 'host')" % fifo]


@pytest.mark.parametrize("writer", ["stalls", "never stops"])
def test_a_config_fifo_ends_within_the_timeout_or_the_size_limit(tmp_path, fifo, writer):
    # This process holds the FIFO open for writing (and reading, so that the
    # open does not wait) before the command starts.
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    os.write(fd, b"[dravix]\n")
    done = threading.Event()

    def write():
        while not done.is_set():
            try:
                os.write(fd, b"x" * 4096)
            except BlockingIOError:
                time.sleep(0.001)

    thread = threading.Thread(target=write, daemon=True)
    if writer == "never stops":
        thread.start()
    start = time.monotonic()
    try:
        status, out, err = orvane_mmd(tmp_path, "--config", fifo, "--timeout", "1",
                                      "--max-bytes", "1MiB")
    finally:
        done.set()
        if writer == "never stops":
            thread.join()
        os.close(fd)
    elapsed = time.monotonic() - start

    assert (status, out) == (1, "")
    [line] = err.splitlines()
    reason = ("its end did not come within 1 s (--timeout)" if writer == "stalls" else
              "it is larger than the limit of 1048576 bytes (--max-bytes, ORVANE_MMD_MAX_BYTES)")
    assert line == ("orvane-mmd: error: cannot read configuration file %s (looking for key 'host'"
                    " in section [dravix]): %s" % (fifo, reason))
    assert elapsed < 30
