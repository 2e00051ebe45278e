"""What several test files share: the module's fixed texts, the results
built from them, and the helpers that turn a call into something to
compare.  (The objects handed to the module are in objects.py, its steps in
model.py.)"""

import gc
import os
import sys

from objects import module_entries

# The query text that the fetch appends to the model-metadata URL, "?" and
# all, the four system modules and the one entry that all four share, as
# the module must give them: written here, once, for every test, plain.py
# and model.py included.
QUERY = "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"
SYSTEM_NAMES = ("workflows", "rules", "workflow_collections", "rule_collections")


def system_entry():
    """The system module entry, new (each summary makes one)."""
    return {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}


SYSTEM_ENTRY = system_entry()


# Set where the suite runs under qemu-user (the ARM64 roots).  The emulator
# opens files of its own when a program starts, and a descriptor that the
# test closed for the program (standard input) is taken by one of them.
EMULATED = bool(os.environ.get("ORVANE_TEST_EMULATED"))


def examples(count):
    """A property test's number of examples: `count`, times ORVANE_TEST_SCALE
    where a run sets it (the suites under emulation take a quarter)."""
    scale = float(os.environ.get("ORVANE_TEST_SCALE") or 1)
    return max(10, int(count * scale))


def run_to_recursion_limit(call, extra=None):
    """`call()`, which runs into the recursion limit, with no collection in
    it (and with the limit `extra` levels above the caller's frame, if
    given).  A collection deep in the call could run some earlier garbage's
    finalizer there, which meets the limit and has its RecursionError
    reported as unraisable: 3.8 then stays in its overflow state, which it
    leaves only below the limit's low-water mark, and aborts the process when
    the call goes 50 levels further."""
    gc.collect()
    collecting = gc.isenabled()
    gc.disable()
    limit = sys.getrecursionlimit()
    try:
        if extra is not None:
            depth, frame = 0, sys._getframe(1)
            while frame is not None:
                frame, depth = frame.f_back, depth + 1
            sys.setrecursionlimit(depth + extra)
        return call()
    finally:
        sys.setrecursionlimit(limit)
        if collecting:
            gc.enable()


# The module's own texts for a classification result that does not unpack
# into three (the interpreter's own unpacking words these otherwise).
TOO_FEW = "need more than %d value%s to unpack"
TOO_MANY = "too many values to unpack (expected 3)"


def example_records():
    """The attribute records of the classification's worked example, anew:
    they classify as (["a"], ["b", None], ["c", "d"])."""
    return [
        {"name": "a", "encrypted": True, "formType": "datetime"},
        {"name": "b", "formType": "datetime", "type": "object"},
        {"name": "c", "type": "object"},
        {"name": "d", "type": "text", "formType": "object"},
        {"name": "e", "formType": "text"},
        {"formType": "datetime"},
    ]


def entry(display_name="Display", encrypted=(), datetime=(), peer_replicable=False,
          json_field=()):
    """A module entry of the summary."""
    return {"display_name": display_name, "encrypted_fields": list(encrypted),
            "datetime_fields": list(datetime), "peer_replicable": peer_replicable,
            "json_field": list(json_field)}


def summary_of(entries):
    """The summary of `entries` ({type: entry}, in order) plus the system
    entry under each system name (a system name among `entries` keeps its
    place)."""
    result = dict(entries)
    for name in SYSTEM_NAMES:
        result[name] = SYSTEM_ENTRY
    return result


def outcome(call, *args):
    """("result", value) or ("raised", exception) of `call(*args)`."""
    try:
        return ("result", call(*args))
    except Exception as exc:
        return ("raised", exc)


def described(call, *args):
    """The outcome of `call(*args)` in a form that compares with `==`: an
    exception as its type, its text and the entries that the module added."""
    kind, value = outcome(call, *args)
    if kind == "raised":
        return (kind, type(value), str(value), module_entries(value))
    return (kind, value)


def interpreter_error(action):
    """The type and text of the exception that `action()`, plain Python,
    raises: for a failure whose words are the interpreter's and differ
    between its versions (an unhashable key, something not iterable)."""
    kind, exc = outcome(action)
    assert kind == "raised", "plain Python did not fail: %r" % (exc,)
    return type(exc), str(exc)
