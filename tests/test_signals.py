"""A signal handler that raises ends a call on an endless input, as it ends
the same loop written in Python.  Each case runs in a fresh interpreter, so
that a loop that cannot be interrupted fails the test by its time-out
instead of hanging the run."""

import json

import pytest

from conftest import HOST_FILES, PREFIX, run_python

INTERRUPT = """
import itertools, json, signal, time
import orvane.helpers.helper as h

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
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orvane/helpers/helper":
            entries.append([tb.tb_frame.f_code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    print(json.dumps({"entries": entries, "seconds": ended - raised_at[0]}))
"""


@pytest.mark.parametrize("call, entries", [
    pytest.param("h.get_encrypted_searchable_fields(itertools.repeat({}))",
                 [["get_encrypted_searchable_fields", 28]], id="endless attributes"),
    pytest.param("h.get_mmd_meta()", [["get_mmd_meta", 44]], id="endless module records"),
])
def test_signal_handler_ends_an_endless_loop(tmp_path, call, entries):
    proc = run_python(tmp_path, INTERRUPT.replace("CALL", call), files=HOST_FILES)
    result = json.loads(proc.stdout)
    assert result["entries"] == [[PREFIX + name, line] for name, line in entries]
    # It leaves at the next check, not when the input runs out.
    assert result["seconds"] < 1.0
