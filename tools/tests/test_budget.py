"""One budget over a live run: every input that the command reads (a FILE
or standard input on diff's OLD side, --config, the CA file) and the fetch
draw from one deadline, --timeout after the command starts.  However the
slow inputs add up, the whole command ends within --timeout and a little
(the time it takes to exit), counted from its start: once the interpreter
has started, before the command's modules are imported."""

import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from https_platform import TOKEN, clean_env, live_fetch_only

TIMEOUT = 2
# Beyond --timeout: the command's exit, on a loaded machine.
MARGIN = 0.5
# The command as its console script runs it, which first notes the time of
# its start (the system's monotonic clock, the test's too) in a file.  (The
# interpreter's own start, which a loaded machine can stretch past a second,
# is before the command's.)
STAMPED = ("import sys, time; open(sys.argv.pop(1), 'w').write(repr(time.monotonic())); "
           "from orvane_mmd.cli import main; sys.exit(main())")
EXPORT = (b'{"hydra:totalItems": 1, "hydra:member": [{"type": "notes", "displayName": "Notes",'
          b' "attributes": []}]}')


@pytest.fixture
def silent_host():
    """A host whose port takes connections and never says a word."""
    live_fetch_only()
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        yield "127.0.0.1:%d" % sock.getsockname()[1]


class Inputs:
    """FIFOs whose writer, once the command opens one, writes `data` at once,
    then stalls, or ends `finish` seconds after the command's start; and
    standard input, a pipe whose writer stalls."""

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.started = None
        self.stop = threading.Event()
        self.threads = []

    def fifo(self, name, data, finish=None):
        path = self.tmp_path / name
        os.mkfifo(path)

        def write():
            with open(path, "wb", buffering=0) as pipe:  # (waits for the reader)
                pipe.write(data)
                self.stop.wait(None if finish is None else finish + self.started.wait()
                               - time.monotonic())

        self.threads.append((path, threading.Thread(target=write, daemon=True)))
        return str(path)

    def run(self, *args, stdin=None):
        """(status, stderr, seconds) of the command run over these inputs."""
        env = clean_env(ORVANE_MMD_TOKEN=TOKEN)
        reader, writer = os.pipe()
        os.write(writer, stdin or b"")
        self.started = Started()
        for _, thread in self.threads:
            thread.start()
        start = time.monotonic()
        stamp = self.tmp_path / "started"
        try:
            proc = subprocess.Popen([sys.executable, "-c", STAMPED, str(stamp)] + list(args),
                                    cwd=str(self.tmp_path),
                                    env=env, stdin=reader, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.started.set(start)
            _, err = proc.communicate(timeout=60)
        finally:
            os.close(reader)
            os.close(writer)
            self.stop.set()
            for path, thread in self.threads:
                # A writer still waiting for its reader is let go.
                os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
                thread.join()
        return proc.returncode, err.decode(), time.monotonic() - float(stamp.read_text())


class Started:
    """The command's start, for the writers to wait from."""

    def __init__(self):
        self.event = threading.Event()
        self.at = None

    def set(self, at):
        self.at = at
        self.event.set()

    def wait(self):
        self.event.wait()
        return self.at


@pytest.fixture
def inputs(tmp_path):
    return Inputs(tmp_path)


def _pem(ca_file):
    with open(ca_file, "rb") as stream:
        return stream.read()


# (what is slow, how the command is run: a function of (inputs, host, PEM)
# giving the arguments and standard input; the expected status)
CASES = {
    "a silent host": (lambda i, host, pem: ([], None), 1),
    "a --config FIFO that stalls": (lambda i, host, pem: (
        ["--config", i.fifo("dravix.ini", b"[dravix]\n")], None), 1),
    "a CA file FIFO that stalls": (lambda i, host, pem: (
        ["--ca-file", i.fifo("ca.pem", pem[:100])], None), 2),
    "CA and --config FIFOs done at 1.6 s, then a silent host": (lambda i, host, pem: (
        ["--ca-file", i.fifo("ca.pem", pem, finish=1.6),
         "--config", i.fifo("dravix.ini", b"[dravix]\nhost = %s\n" % host.encode(),
                            finish=1.6)], None), 1),
    "diff: an OLD FIFO that stalls": (lambda i, host, pem: (
        ["diff", i.fifo("old.json", EXPORT[:20])], None), 2),
    "diff: an OLD FIFO done at 1.6 s, then a silent host": (lambda i, host, pem: (
        ["diff", i.fifo("old.json", EXPORT, finish=1.6)], None), 2),
    "diff: standard input that stalls": (lambda i, host, pem: (["diff", "-"], EXPORT[:20]), 2),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_whole_command_ends_within_the_timeout(inputs, silent_host, ca_file, case):
    arguments, expected = CASES[case]
    args, stdin = arguments(inputs, silent_host, _pem(ca_file))
    if "--config" not in args:
        args += ["--host", silent_host]

    status, err, seconds = inputs.run(*args, "--timeout", str(TIMEOUT), "-q", stdin=stdin)

    assert status == expected, err
    assert len(err.splitlines()) == 1 and err.startswith("orvane-mmd: error: "), err
    assert seconds < TIMEOUT + MARGIN, (case, seconds, err)
