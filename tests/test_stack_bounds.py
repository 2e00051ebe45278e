"""The module's bound on the C stack, as the host's process sees it: a host
that raises its stack limit after a first call gets the deeper recursion it
allows; a process without /proc still gets a bound on its main thread, found
once; and the import needs no static thread-local storage, so a process whose
static reserve other libraries used up still loads the module.

Each case is a fresh interpreter, since a blown stack ends the process.  From
3.14 the interpreter measures the stack itself, and these hold there too."""

import os
import resource
import shutil
import subprocess
import sys

import pytest

from conftest import HOST_FILES, run_python
from support import EMULATED

# Recursion through the module on the main thread: a record whose `get`
# calls the module again.  `recurse()` prints how it ended and how deep it
# went; the process dies with a signal if the stack overflows.
RECURSION = """
import resource, sys
import orvane.helpers.helper as h

sys.setrecursionlimit(1000000)
depth = 0

class Record:
    def get(self, key, default=None):
        global depth
        depth += 1
        return h.get_encrypted_searchable_fields([self])

def set_stack_limit(kib):
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, (kib * 1024, hard))

def recurse():
    try:
        Record().get("encrypted")
        ended = "returned"
    except RecursionError:
        ended = "RecursionError"
    print(ended, depth)
"""

# Where the tests run under AddressSanitizer: a crash of the reference run is
# the kernel's to report (a test's own assertion says what it expected).
ASAN_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0"}


def ended(proc):
    """(exit status, how the recursion ended, its depth) of a run."""
    words = proc.stdout.split()
    return proc.returncode, words[0] if words else None, int(words[1]) if words else 0


RAISED_LIMIT = RECURSION + """
if EARLY_CALL:
    # The module's first call, under the limit the process started with.
    set_stack_limit(256)
    h.get_encrypted_searchable_fields([])
# What a service's start-up does after the module was used: a higher limit.
set_stack_limit(RAISED)
recurse()
"""


@pytest.mark.parametrize("raised", [1024, 8 * 1024, 64 * 1024])
def test_a_stack_limit_raised_after_the_first_call_is_the_one_that_holds(tmp_path, raised):
    soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if sys.version_info >= (3, 14) and soft != resource.RLIM_INFINITY and raised * 1024 < soft:
        # The reference run's limit is then below the one it started with,
        # by which the interpreter measures its stack from 3.14 (the module
        # checks none there), and a lowered limit is followed by neither.
        pytest.skip("the reference run would lower the limit that the interpreter measures by")
    def run(early_call):
        code = RAISED_LIMIT.replace("EARLY_CALL", str(early_call)).replace(
            "RAISED", str(raised))
        return ended(run_python(tmp_path, code, files=HOST_FILES, env=ASAN_ENV, check=False))

    # The same recursion in a process that never had the lower limit ends the
    # same way: in RecursionError (the interpreter's or the module's), as
    # deep (within a few levels), not cut short at the old limit and not
    # past the new one.
    without, (status, how, depth) = run(False), run(True)
    assert without[:2] == (0, "RecursionError"), without
    assert (status, how) == (0, "RecursionError")
    assert abs(depth - without[2]) <= max(3, without[2] // 100), (depth, without)


# The module's calls with /proc hidden (a tmpfs over it, in a mount namespace
# of the process's own, private so that nothing reaches the host's), as in a
# chroot or a sandbox.  With /proc/self/maps an empty file, inotify counts the
# opens of it: glibc reads it to give the main thread's bounds.  Under a stack
# limit of 256 KiB (set before the first call, as `ulimit -s` would), recursion
# through the module ends in RecursionError.
WITHOUT_PROC = RECURSION + """
import ctypes, os, struct, threading

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000
# Closes watched too: inotify merges an event with the one queued before it
# when the two are the same, and an open and a close are not.
IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10
def check(result, what):
    if result != 0:
        print("cannot", what, os.strerror(ctypes.get_errno()))
        sys.exit(0)
check(libc.unshare(CLONE_NEWNS), "unshare")
check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")
check(libc.mount(b"none", b"/proc", b"tmpfs", 0, None), "mount over /proc")
set_stack_limit(256)

opens = None
if MAPS_FILE:
    os.mkdir("/proc/self")
    open("/proc/self/maps", "w").close()
    inotify = libc.inotify_init1(os.O_NONBLOCK)
    if inotify < 0 or libc.inotify_add_watch(inotify, b"/proc/self/maps",
                                                 IN_OPEN | IN_CLOSE_NOWRITE) < 0:
        print("cannot watch", os.strerror(ctypes.get_errno()))
        sys.exit(0)

def count_opens():
    count = 0
    while True:
        try:
            events = os.read(inotify, 4096)
        except BlockingIOError:
            return count
        while events:
            _, mask, _, length = struct.unpack_from("iIII", events)
            events = events[16 + length:]
            count += mask == IN_OPEN

fields = [{"encrypted": True, "name": "a"}]
h._make_request = lambda *args, **kwargs: {
    "hydra:totalItems": True,
    "hydra:member": [{"type": "m%d" % i, "displayName": "M", "attributes": fields}
                     for i in range(CALLS)]}
for _ in range(CALLS):
    h.get_encrypted_searchable_fields(fields)
h.get_mmd_meta()
thread = threading.Thread(target=lambda: [h.get_encrypted_searchable_fields(fields)
                                          for _ in range(CALLS)])
thread.start()
thread.join()
if MAPS_FILE:
    opens = count_opens()
print("opens", opens)
recurse()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace needs root")
@pytest.mark.skipif(EMULATED, reason="qemu-user answers the opens of /proc/self/maps itself")
@pytest.mark.parametrize("calls", [1, 50])
@pytest.mark.parametrize("proc", ["empty", "with an empty maps file"])
def test_without_proc_the_main_thread_is_looked_at_once_and_still_bounded(
        tmp_path, proc, calls):
    code = WITHOUT_PROC.replace("MAPS_FILE", str(proc != "empty")).replace(
        "CALLS", str(calls))
    result = run_python(tmp_path, code, files=HOST_FILES, env=ASAN_ENV, check=False)
    if result.stdout.startswith("cannot"):
        pytest.skip(result.stdout.strip())
    lines = result.stdout.splitlines()
    # One open, for the main thread's first call, however many calls and
    # module records follow (another thread's bounds need no /proc).
    assert lines[:1] == ["opens %s" % (1 if proc != "empty" else None)], result
    status, how, depth = ended(subprocess.CompletedProcess(
        result.args, result.returncode, "\n".join(lines[1:])))
    assert (status, how) == (0, "RecursionError"), result.stderr
    assert depth > 20


# A library with SIZE bytes of initial-exec thread-local storage, which the
# C library can give a library loaded late only from its static reserve.
# (Static, so that each copy's relocation is to its own block, not to the
# symbol of a copy loaded before.)
RESERVE_SOURCE = """
struct __attribute__((packed)) reserve { char bytes[SIZE]; };
static __attribute__((tls_model("initial-exec"))) __thread struct reserve reserve;
char *reserve_address(void) { return reserve.bytes; }
"""

RESERVE_SIZES = [2 ** k for k in range(10, -1, -1)]


@pytest.fixture(scope="module")
def reserve_libraries(tmp_path_factory):
    """[(size, path)] of libraries of initial-exec TLS, the largest first."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("reserve")
    libraries = []
    for size in RESERVE_SIZES:
        source = folder / ("reserve_%d.c" % size)
        source.write_text(RESERVE_SOURCE.replace("SIZE", str(size)))
        path = folder / ("libreserve_%d.so" % size)
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(path), str(source)],
                       check=True, capture_output=True)
        libraries.append((size, str(path)))
    return libraries


# Loads copies of the libraries (a copy is another file, so another library
# to the loader), the largest first, as many of each as still fit: the static
# reserve left is then less than a byte, whatever it was, and the smallest
# library no longer loads.  Then the import.
USED_UP_RESERVE = """
import ctypes, itertools, shutil
copies = itertools.count()
def load(size, path):
    copy = "copy_%d.so" % next(copies)
    shutil.copy(path, copy)
    try:
        ctypes.CDLL("./" + copy, mode=ctypes.RTLD_GLOBAL)
        return True
    except OSError as error:
        assert "static TLS" in str(error), error
        return False
taken = 0
for size, path in LIBRARIES:
    while load(size, path):
        taken += size
print("taken", taken, "left", load(*LIBRARIES[-1]))
import orvane.helpers.helper as h
print(h.get_encrypted_searchable_fields([{"encrypted": True, "name": "a"}]))
"""


def test_the_module_imports_where_the_static_tls_reserve_is_used_up(tmp_path,
                                                                     reserve_libraries):
    code = USED_UP_RESERVE.replace("LIBRARIES", repr(reserve_libraries))
    proc = run_python(tmp_path, code, files=HOST_FILES, check=False)
    lines = proc.stdout.splitlines()
    # About 1,700 bytes on a fresh interpreter; the module needs none of it.
    assert lines[:1] and lines[0].startswith("taken ") and lines[0].endswith(" left False"), \
        (lines, proc.stderr)
    assert int(lines[0].split()[1]) > 0
    assert (proc.returncode, lines[1:]) == (0, ["(['a'], [], [])"]), proc.stderr
