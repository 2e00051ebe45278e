"""Allocation failures: for every path through every function, each memory
allocation that a call makes is made to fail in turn (with `_testcapi`'s
allocator hooks).  The call then raises MemoryError, or ends as that path
normally does; nothing crashes, and the next call with memory to spare gives
the normal outcome again."""

import functools
import os
import re
import sys
import traceback
import warnings

import pytest

from call_table import ALL, Env, params
from support import examples, outcome

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi cannot fail allocations",
                allow_module_level=True)


# At most, per path: beyond that, a sample of the allocations (smaller under
# emulation, as the property tests are).  The expensive paths take a share
# of it, and at least 50 (fewer under emulation: there a path that recurses
# as deep as the C stack allows takes seconds a call).
ATTEMPTS = examples(2000)

# The interpreter itself sometimes loses an exception when an allocation of
# its own fails on the way out of a Python frame: from 3.11 on when a frame
# ends and making its caller's frame object fails (Python/frame.c,
# take_ownership clears the error); 3.8 can lose the MemoryError of a
# failed iter() in a test's own function, before the module is called.  It
# then reports a SystemError: from its eval loop, or naming the Python
# function whose call returned.  Those are the interpreter's.  The same
# SystemError naming one of the module's functions would be the module's: it
# returned NULL without an exception.  A debug build asserts instead, and
# aborts.
if hasattr(sys, "gettotalrefcount") and sys.version_info >= (3, 11):
    pytest.skip("this debug interpreter aborts when it loses an exception to a "
                "failed allocation of its own", allow_module_level=True)
LOST_BY_THE_INTERPRETER = re.compile(
    r"error return without exception set"
    r"|_?PyEval_EvalFrame(Ex|Default) returned NULL without setting an (error|exception)"
    r"|<function (?!get_nuvalo_mmd |get_mmd_meta |get_encrypted_searchable_fields )"
    r".* returned NULL without setting an (error|exception)")


@pytest.fixture
def env(helper, host, monkeypatch):
    return Env(helper, host, monkeypatch)


def alone(test):
    """Under pytest-xdist, runs the test in a child forked for it: a failed
    allocation reaches every thread of the process, and a worker's channel
    to pytest has a thread of its own.  The child has only the test's."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return test

    @functools.wraps(test)
    def in_child(*args, **kwargs):
        read, write = os.pipe()
        with warnings.catch_warnings():
            # 3.12 and later warn of a fork in a process with threads: the
            # child runs this test alone and leaves with os._exit.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                test(*args, **kwargs)
                report = b""
            except BaseException:
                report = traceback.format_exc().encode() or b"failed"
            os.write(write, report)
            os._exit(0)
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            report = pipe.read().decode()
        _, status = os.waitpid(pid, 0)
        if report or status != 0:
            pytest.fail("in the test's own process (exit status %d):\n%s" % (status, report),
                        pytrace=False)

    return in_child


def call_failing_allocation(call, n, probe=8):
    """Calls `call` with the n-th allocation from now on failing.  Returns
    the outcome and whether the call made n allocations at all (if not, the
    failure falls on one of the `probe` allocations made after it, or later)."""
    # Nothing here allocates between the call and the probe, so that a
    # failure still to come falls on the probe.
    sys._getframe()  # this frame's object: made now, not when memory fails
    value = None
    _testcapi.set_nomemory(n, n + 1)
    try:
        try:
            value = call()
            kind = "result"
        except MemoryError:
            kind = "memory"
        except Exception as exc:
            kind = "raised"
            value = exc
        try:
            for _ in range(probe):
                object()
            reached = True
        except MemoryError:
            reached = False
    finally:
        _testcapi.remove_mem_hooks()
    return (kind, value), reached


def described(value):
    """A result as plain data: containers and texts as they are, any other
    object by its type (some paths make new ones on every call)."""
    if isinstance(value, (dict, list, tuple)):
        items = value.items() if isinstance(value, dict) else enumerate(value)
        return (type(value).__name__, [(described(k), described(v)) for k, v in items])
    if value is None or isinstance(value, (str, int, float)):
        return value
    return type(value).__name__


def allocations(call):
    """How many allocations one call makes.  The first n allocations of a
    call whose n-th fails are those of a normal call, so the n-th is
    reached exactly when a normal call makes more than n."""
    def reached(n):
        # Enough allocations after the call to meet the n-th, if still to come.
        return call_failing_allocation(call, n, probe=n + 100)[1]

    low, high = 0, 1
    while reached(high):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if reached(middle):
            low = middle
        else:
            high = middle
    return high


# What the interpreter cannot raise when memory fails in a destructor or a
# garbage-collector callback it reports as unraisable, which pytest warns of.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("case", params(ALL))
@alone
def test_each_allocation_fails_in_turn(env, case):
    call = case.build(env)
    normal = outcome(call)
    case.verify(normal, env)
    total = allocations(call)
    attempts = max(examples(50), int(ATTEMPTS * case.repeat))
    step = max(1, total // attempts)
    for n in range(0, total, step):
        failing, reached = call_failing_allocation(call, n)
        kind, value = failing
        if kind == "result":
            # The failure was absorbed, by the interpreter: the result is whole.
            assert described(value) == described(normal[1])
            case.verify(failing, env)
        elif kind == "raised" and not (type(value) is SystemError and
                                       LOST_BY_THE_INTERPRETER.fullmatch(str(value))):
            # Its own exception, though perhaps without the module's
            # traceback entry, if making that is what failed.
            assert type(value) is case.raises, (n, value)
        case.verify(outcome(call), env)
        if not reached:
            break  # this call made fewer allocations than the one counted
