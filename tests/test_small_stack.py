"""Host code that calls back into the module, on a thread with a small C
stack: the recursion ends in RecursionError, as the same recursion through
one of the interpreter's own builtins (map) does, not in a crash.

Each run is a fresh interpreter, since a blown stack ends the process."""

import os

import pytest

from conftest import HOST_FILES, run_python

# Runs `recurse()` on a thread of SIZE KiB of stack; prints the name of what
# ended it and how deep it went.  The process dies with a signal if the
# stack overflows.
ON_A_SMALL_STACK = """
import sys, threading
import orvane.helpers.helper as h

depth = 0

class Record:
    def get(self, key, default=None):
        global depth
        depth += 1
        if WAY == "map":
            return list(map(Record.get, [self], [key]))
        return h.get_encrypted_searchable_fields([self])

def request(*args, **kwargs):
    global depth
    depth += 1
    return h.get_nuvalo_mmd()

h._make_request = request

def recurse():
    if WAY == "the request function":
        h.get_nuvalo_mmd()
    else:
        Record().get("encrypted")

ended = []
def run():
    try:
        recurse()
    except BaseException as exc:
        ended.append(type(exc).__name__)

try:
    threading.stack_size(SIZE * 1024)
except ValueError:  # smaller than the C library's least (128 KiB on ARM64)
    print("refused")
    sys.exit(0)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(*ended, depth > 20)
"""


def recursion_on_a_small_stack(tmp_path, way, size, env=None):
    """The completed process of ON_A_SMALL_STACK."""
    code = ON_A_SMALL_STACK.replace("WAY", repr(way)).replace("SIZE", str(size))
    return run_python(tmp_path, code, files=HOST_FILES, env=env, check=False)


# Where the tests run under AddressSanitizer, its runtime would report the
# reference's own crash (the one a test skips on) as an error of the run's:
# the reference's crash is left to the kernel.
REFERENCE_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":handle_segv=0"}


# 512 KiB is what 3.12's own map() recursion needs, 1 MiB what 3.13's does;
# an interpreter whose map() crashes at a size is not held to it.
@pytest.mark.parametrize("size", [512, 1024])
@pytest.mark.parametrize("way", ["a record's get", "the request function"])
def test_reentry_on_a_small_thread_stack_ends_in_recursion_error(tmp_path, way, size):
    reference = recursion_on_a_small_stack(tmp_path, "map", size, env=REFERENCE_ENV)
    if reference.returncode != 0:
        pytest.skip("this interpreter's own map() recursion crashes on %d KiB "
                    "(exit status %d)" % (size, reference.returncode))
    assert reference.stdout.split() == ["RecursionError", "True"], reference.stderr
    proc = recursion_on_a_small_stack(tmp_path, way, size)
    assert (proc.returncode, proc.stdout.split()) == (0, ["RecursionError", "True"]), \
        proc.stderr


# Below what the interpreter's own recursion needs, down to the least
# stack that threading takes: the module's recursion still ends in
# RecursionError (at whatever depth the stack allows, which an instrumented
# build's margin may make the first call).
@pytest.mark.parametrize("size", [32, 48, 64, 128, 256])
@pytest.mark.parametrize("way", ["a record's get", "the request function"])
def test_reentry_on_the_smallest_thread_stacks_ends_in_recursion_error(tmp_path, way, size):
    proc = recursion_on_a_small_stack(tmp_path, way, size)
    if proc.stdout.strip() == "refused":
        pytest.skip("this platform refuses a thread of %d KiB" % size)
    assert (proc.returncode, proc.stdout.split()[:1]) == (0, ["RecursionError"]), \
        proc.stderr


# A plain call, on a thread of 64 KiB of stack: the module's own bound on the
# stack leaves room for ordinary use.
ONE_CALL_ON_A_SMALL_STACK = """
import threading
import orvane.helpers.helper as h

class Record(dict):
    pass

results = []
def run():
    results.append(h.get_encrypted_searchable_fields(
        [{"encrypted": True, "name": "a"}, Record(formType="datetime", name="b")]))
    results.append(sorted(h.get_mmd_meta()))

# 64 KiB, or the smallest stack the platform takes above it (the C
# library's minimum is 128 KiB on ARM64).
for size in (64 * 1024, 128 * 1024, 256 * 1024):
    try:
        threading.stack_size(size)
        break
    except ValueError:
        pass
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(results)
"""


def test_a_call_on_a_thread_with_a_small_stack_runs(tmp_path):
    proc = run_python(tmp_path, ONE_CALL_ON_A_SMALL_STACK, files=HOST_FILES)
    assert proc.stdout.strip() == str([
        (["a"], ["b"], []),
        ["rule_collections", "rules", "workflow_collections", "workflows"],
    ])
