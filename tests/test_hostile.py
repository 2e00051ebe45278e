"""Objects that fight back: documents, records, attribute lists and host
objects that raise from every protocol the module uses, change the list or
the record being read, rebind or delete the module's globals, run the
garbage collector, or call back into the module.  Each call gives the
exception and traceback entries of the step that failed, or the result that
the same steps written as a Python `for` loop give.  The cases live in
call_table.py, which also feeds the leak and allocation-failure tests."""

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
