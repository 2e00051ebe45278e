"""The CA file, read once when the request function is made, bounded in
size and in time: a FIFO with a writer that never stops, or with none,
ends within the timeout as a setting that cannot be used, through the
request function and through the command."""

import os
import threading
import time

import pytest

from command import orvane_mmd
from https_platform import bounded
from orvane_mmd import Requester, SettingError

# A loaded 2-core machine gets this long beyond the timeout to read the
# FIFO and give up (a guard against a hang, as bounded() is: the faults it
# catches never end at all).
SLACK = 10


@pytest.fixture
def fifo(tmp_path):
    """A FIFO, and a way to keep a writer on it that writes until the test
    ends."""
    path = tmp_path / "ca.pem"
    os.mkfifo(path)
    stop = threading.Event()

    def endless():
        # (Opening for writing waits for the reader: the test's own.)
        with open(path, "wb", buffering=0) as pipe:
            while not stop.is_set():
                try:
                    pipe.write(b"y\n" * 32768)  # as `yes > FIFO` writes
                except BrokenPipeError:
                    return

    def writer():
        threading.Thread(target=endless, daemon=True).start()

    yield path, writer
    stop.set()
    try:  # a writer still waiting for a reader
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
    except OSError:
        pass


@pytest.mark.parametrize("writer", [True, False], ids=["endless writer", "no writer"])
def test_a_fifo_as_the_ca_file_ends_within_the_timeout(fifo, writer):
    path, start_writer = fifo
    if writer:
        start_writer()
    started = time.monotonic()

    request = bounded(lambda: Requester(ca_file=str(path), timeout=2, environ={}), 2 + SLACK)
    with pytest.raises(SettingError) as info:
        bounded(lambda: request("get", "https://127.0.0.1:1/"), 2 + SLACK)

    assert time.monotonic() - started < 2 + SLACK
    assert "not sent: cannot load the CA file %s: " % path in str(info.value)
    assert request.setting_problem.startswith("cannot load the CA file %s: " % path)


@pytest.mark.parametrize("option", [True, False], ids=["--ca-file", "ORVANE_MMD_CA_FILE"])
def test_the_command_with_a_fifo_as_the_ca_file(tmp_path, fifo, option):
    path, start_writer = fifo
    start_writer()
    args = ["--host", "127.0.0.1:1", "--timeout", "2"]
    env = {} if option else {"ORVANE_MMD_CA_FILE": path}
    if option:
        args += ["--ca-file", path]

    status, out, err = orvane_mmd(tmp_path, *args, **env)

    source = "--ca-file" if option else "ORVANE_MMD_CA_FILE"
    assert (status, out) == (2, "")
    assert err.splitlines()[-1].startswith(
        "orvane-mmd: error: %s: cannot load the CA file %s: " % (source, path))


@pytest.mark.parametrize("contents, words", [
    (b"", "no certificate in it (it must be PEM)"),
    (b"not a certificate\n", "no certificate in it (it must be PEM)"),
    (b"x" * (16 * 1024 * 1024 + 1), "larger than 16777216 bytes (16.0 MiB)"),
])
def test_a_ca_file_that_cannot_be_loaded(tmp_path, contents, words):
    path = tmp_path / "ca.pem"
    path.write_bytes(contents)

    request = Requester(ca_file=str(path), environ={})

    assert request.setting_problem == "cannot load the CA file %s: %s" % (path, words)
    env = Requester.from_environment({"ORVANE_MMD_CA_FILE": str(path)})
    assert env.setting_problem == "ORVANE_MMD_CA_FILE: " + request.setting_problem


def test_the_ca_file_is_read_once(tmp_path, ca_file, platform):
    """Each call uses what was read when the request function was made."""
    path = tmp_path / "ca.pem"
    path.write_bytes(ca_file.read_bytes())
    request = Requester(ca_file=str(path), timeout=30, environ={})
    path.write_bytes(b"")

    assert bounded(lambda: request("get", platform.url())) is not None
