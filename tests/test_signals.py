"""A signal handler that raises ends a call on an endless input, as it ends
the same loop written in Python.  Each case runs in a fresh interpreter, so
that a loop that cannot be interrupted fails the test by its time-out
instead of hanging the run."""

import json
import textwrap

import pytest

from conftest import HOST_FILES, run_python
from model import IN_CLASSIFY, IN_SUMMARY
from support import EMULATED, SYSTEM_NAMES

INTERRUPT = """
import itertools, json, signal, time
import orvane.helpers.helper as h
from objects import module_entries

class Interrupted(Exception):
    pass

raised_at = []
def handler(signum, frame):
    raised_at.append(time.monotonic())
    raise Interrupted()

signal.signal(signal.SIGALRM, handler)
h.get_nuvalo_mmd = lambda: itertools.repeat(
    {"attributes": [], "displayName": "Endless", "type": "endless"})
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    CALL
except Interrupted as exc:
    ended = time.monotonic()
    print(json.dumps({"entries": module_entries(exc), "seconds": ended - raised_at[0]}))
"""


@pytest.mark.parametrize("call, step", [
    pytest.param("h.get_encrypted_searchable_fields(itertools.repeat({}))",
                 IN_CLASSIFY.ITERATE, id="endless attributes"),
    pytest.param("h.get_mmd_meta()", IN_SUMMARY.ITERATE, id="endless module records"),
])
def test_signal_handler_ends_an_endless_loop(tmp_path, call, step):
    proc = run_python(tmp_path, INTERRUPT.replace("CALL", call), files=HOST_FILES)
    result = json.loads(proc.stdout)
    assert result["entries"] == [list(step)]
    # It leaves at the next check, not when the input runs out.
    assert result["seconds"] < 1.0


# Code that the checks let run may empty the very list being walked: the loop
# then ends, as a Python for loop does, with what it has read so far.  The
# list is long enough that the timer fires while it is walked (under the
# emulator a tenth of it takes longer to walk than all of it natively).
RECORDS = 300000 if EMULATED else 3000000
EMPTIED = {
    "by a signal handler": """
        import signal
        records = [{} for _ in range(RECORDS)]
        signal.signal(signal.SIGALRM, lambda signum, frame: records.clear())
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        result = h.get_encrypted_searchable_fields(records)
        print(json.dumps([result, len(records)]))
    """,
    "by a finaliser the collector runs": """
        import functools, gc, operator
        modules = [{"attributes": [], "displayName": "d", "type": "t%d" % i}
                   for i in range(200)]
        # A callable of C, so that only the module's own loop runs.
        h.get_nuvalo_mmd = functools.partial(operator.itemgetter(0), [modules])
        class Cycle:
            def __del__(self):
                modules.clear()
        gc.set_threshold(100000)
        cycle = Cycle()
        cycle.me = cycle
        del cycle
        gc.set_threshold(1)
        summary = h.get_mmd_meta()
        print(json.dumps([list(summary)[-4:] == SYSTEMS, len(modules)]))
    """,
}
EMPTIED = {name: code.replace("RECORDS", str(RECORDS))
           .replace("SYSTEMS", repr(list(SYSTEM_NAMES))) for name, code in EMPTIED.items()}


@pytest.mark.parametrize("code", list(EMPTIED.values()), ids=list(EMPTIED))
def test_list_emptied_while_it_is_walked(tmp_path, code):
    proc = run_python(tmp_path, "import json\nimport orvane.helpers.helper as h\n"
                      + textwrap.dedent(code), files=HOST_FILES)
    result = json.loads(proc.stdout)
    assert result[-1] == 0, "the list was not emptied"
    if isinstance(result[0], list):
        assert result[0] == [[], [], []]
    else:
        assert result[0] is True
