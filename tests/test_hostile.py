"""Objects that fight back: documents, records, attribute lists and host
objects that raise from every protocol the module uses, change the list or
the record being read, rebind or delete the module's globals, run the
garbage collector, or call back into the module.  Each call gives the
exception and traceback entries of the step that failed, or the result that
the same steps written as a Python `for` loop give.  The cases live in
call_table.py, which also feeds the leak and allocation-failure tests."""

import contextlib
import ctypes

import pytest

from call_table import HOSTILE, PLAIN, Env, params
from support import outcome


@pytest.fixture
def env(helper, host, monkeypatch):
    return Env(helper, host, monkeypatch)


@pytest.mark.parametrize("case", params(HOSTILE))
def test_hostile_object(env, case):
    call = case.build(env)
    case.verify(outcome(call), env)
    # The module keeps nothing from a call: the second one goes the same way.
    case.verify(outcome(call), env)


@pytest.mark.parametrize("case", params(PLAIN))
def test_plain_path_ends_as_its_row_says(env, case):
    # Keeps the table honest for the tests that only repeat its calls.
    case.verify(outcome(case.build(env)), env)


class _Refuses:
    """A record that refuses to be read."""

    def get(self, key, *default):
        raise LookupError("refused: %s" % key)

    def __getitem__(self, key):
        raise LookupError("refused: %s" % key)


@contextlib.contextmanager
def half_filled(first, size=8):
    """A tuple of `size` slots of which only the first is filled, the others
    still NULL: what tuple() over a generator hands out before it is full, to
    C code or to a host that finds it with gc.get_referrers() (made here with
    ctypes, since 3.14's tuple() no longer shows it).  A tuple's items follow
    its header, tuple.__basicsize__ bytes in.  On the way out the empty slots
    get None, so that nothing else (a report's repr) meets a NULL."""
    new = ctypes.pythonapi.PyTuple_New
    new.argtypes = [ctypes.c_ssize_t]
    new.restype = ctypes.py_object
    made = new(size)  # ctypes takes over the new reference
    slots = [ctypes.c_void_p.from_address(id(made) + tuple.__basicsize__ + i * ctypes.sizeof(
        ctypes.c_void_p)) for i in range(size)]
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(first))  # the slot's own
    slots[0].value = id(first)
    try:
        yield made
    finally:
        for slot in slots[1:]:
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(None))
            slot.value = id(None)


def _error_of(call):
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    return None


@pytest.mark.parametrize("function", ["get_encrypted_searchable_fields", "get_mmd_meta"])
def test_a_tuple_still_being_filled(helper, host, monkeypatch, function):
    # The module reads only the slots that its loop reaches, as a Python for
    # loop does: here the first record's error ends the call before any NULL.
    def plain(records):
        for record in records:
            record.get("encrypted") if function != "get_mmd_meta" else record["attributes"]

    with half_filled(_Refuses()) as records:
        if function == "get_mmd_meta":
            monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: records)
            got = _error_of(helper.get_mmd_meta)
        else:
            got = _error_of(lambda: helper.get_encrypted_searchable_fields(records))
        expected = _error_of(lambda: plain(records))
    assert got == expected == (LookupError, "refused: " + (
        "attributes" if function == "get_mmd_meta" else "encrypted"))
