"""Reference leaks: every path through every function, the failing ones
included, repeated many times, leaves the interpreter's total reference
count where it was (on an interpreter built with reference tracing, which
has `sys.gettotalrefcount`), and on any interpreter leaves the reference
count of every object passed in where it was.  A failed load and its retry
are checked the same way in a fresh interpreter."""

import gc
import itertools
import json
import sys

import pytest

from call_table import ALL, Env, params, watching
from conftest import HOST_FILES, run_python
from support import examples, outcome

TRACES_REFERENCES = hasattr(sys, "gettotalrefcount")
traces_references = pytest.mark.skipif(
    not TRACES_REFERENCES,
    reason="needs an interpreter built with reference tracing (python3-dbg)")

CALLS = 1000  # the smaller of the two runs; the other makes twice as many


def repeat(times):
    """What a measured loop runs over.  Not `range(times)`: the loop variable
    still holds its last value when the total is read, and an int counts as
    a reference or not depending on whether it lies in the interpreter's
    cache of small ints, which 3.15 widened past 999 (so 1000 calls would
    count one reference fewer than 2000)."""
    return itertools.repeat(None, times)


@pytest.fixture
def env(helper, host, monkeypatch):
    return Env(helper, host, monkeypatch)


def total_change(call, times):
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in repeat(times):
        outcome(call)
    gc.collect()
    return sys.gettotalrefcount() - before


def leaked_per_extra_run(call, times):
    """How much more twice the calls leave behind than `times` calls do,
    after a warm-up: what each measurement itself costs cancels out, and a
    leak of one reference per call shows as `times`."""
    total_change(call, times)
    return total_change(call, 2 * times) - total_change(call, times)


@traces_references
@pytest.mark.parametrize("case", params(ALL) if TRACES_REFERENCES else [None])
def test_total_reference_count_unchanged(env, case):
    call = case.build(env)
    times = max(10, int(CALLS * case.repeat))
    # A second try, for a one-off change such as a cache of the interpreter's
    # filling up in the middle of a run; a leak shows in both.
    assert leaked_per_extra_run(call, times) == 0 or leaked_per_extra_run(call, times) == 0


@pytest.mark.parametrize("case", params(watching(ALL)))
def test_objects_passed_in_keep_their_reference_counts(env, case):
    """Each case watches what it hands the call; the cases that hand it
    nothing to watch say why in their row, and are left out here."""
    call = case.build(env)
    assert env.watched, "the row watches nothing: watch what it passes in, or say why it has none"
    # A reference kept per call shows as `times` here, so a sample will do
    # where examples are sampled (under emulation).
    times = max(5, int(examples(100) * case.repeat))
    for _ in range(times):
        outcome(call)
    gc.collect()
    before = [sys.getrefcount(obj) for obj in env.watched]
    for _ in range(times):
        outcome(call)
    gc.collect()
    after = [sys.getrefcount(obj) for obj in env.watched]
    changed = [(obj, b, a) for obj, b, a in zip(env.watched, before, after) if a != b]
    assert not changed


LOADS = 1000  # the smaller of the two runs of loads; the other makes twice as many

LOAD_LEAKS = """
import gc, itertools, json, sys
import constants

def change(action, times):
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in itertools.repeat(None, times):
        action()
    gc.collect()
    return sys.gettotalrefcount() - before

def leaked(action):
    change(action, 200)
    found = []
    while len(found) < 5 and 0 not in found:
        found.append(change(action, 2 * LOADS) - change(action, LOADS))
    return found

def failed_load():
    try:
        import orvane.helpers.helper
    except ImportError as exc:
        assert "cannot import name" in str(exc), exc
    else:
        raise AssertionError("loaded")

found = {}
# Fails at the first host name, then at the last one, after three are bound.
for name in ("API_PREFIX", "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE"):
    value = getattr(constants, name)
    delattr(constants, name)
    found[name] = leaked(failed_load)
    setattr(constants, name, value)

import orvane.helpers.helper as helper

def import_again():
    del sys.modules["orvane.helpers.helper"]
    import orvane.helpers.helper as again
    assert again is helper

found["import again"] = leaked(import_again)
print(json.dumps(found))
""".replace("LOADS", str(LOADS))


@traces_references
def test_failed_load_and_retry_leak_nothing(tmp_path):
    """A reference kept by each failed load, or by each import of the loaded
    module, shows as LOADS or more in every measurement.  The interpreter's
    import machinery keeps references of its own over thousands of failed
    imports on 3.14 and later, a plain-Python module that fails the same way
    included: some hundreds in the first thousand, fewer in each thousand
    after, so the smallest of a few measurements is well below LOADS."""
    proc = run_python(tmp_path, LOAD_LEAKS, files=HOST_FILES)
    found = json.loads(proc.stdout)
    assert list(found) == ["API_PREFIX", "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", "import again"]
    assert all(min(map(abs, changes)) < LOADS // 10 for changes in found.values()), found
