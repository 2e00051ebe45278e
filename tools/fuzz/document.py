#!/usr/bin/env python3
"""Coverage-guided fuzzing of reading a document, with atheris: the decode,
the words for a malformed export and the table.

    python tools/fuzz/document.py tools/fuzz/corpus/document -max_total_time=60

Each input is a FILE of `orvane-mmd --json`, run in this process once with
the summary's decode and once with the full decode in its place.  What must
hold (a failure here is a fault, to be made a test of the suite):

- the two runs give the same status, stdout and stderr, except where the
  summary's decode is lenient (the summary printed, the full decode refused
  with "Invalid UTF-8 encoded string", "Number out of range" or "Integer
  value out of range");
- the status is 0 or 1, and a refusal is one "orvane-mmd: error: " line;
- a printed summary reads back, and its table renders at any width;
- nothing raises but these outcomes.

Needs atheris (CPython 3.12 wheels) beside the installed orvane-mmd.
"""

import io
import os
import sys
import tempfile

import atheris

with atheris.instrument_imports(include=["orvane_mmd"]):
    from orvane_mmd import cli, jsontext, output

import msgspec

LENIENT = ("Invalid UTF-8 encoded string", "Number out of range", "Integer value out of range")
PATH = os.path.join(tempfile.mkdtemp(prefix="orvane-fuzz-"), "export.json")
SUMMARY_DECODE = jsontext.loads_summary
output.reconfigure_streams = lambda: None  # (the streams are this harness's)


def run(data, full):
    """(status, stdout, stderr) of `orvane-mmd --json` over `data`."""
    with open(PATH, "wb") as stream:
        stream.write(data)
    jsontext.loads_summary = jsontext.loads if full else SUMMARY_DECODE
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    try:
        status = cli.main(["--json", PATH])
    except SystemExit as exc:
        status = exc.code
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        jsontext.loads_summary = SUMMARY_DECODE
    return status, out.getvalue(), err.getvalue()


def test_one_input(data):
    summary, full = run(data, False), run(data, True)
    if summary != full:
        assert summary[0] == 0 and full[0] == 1 and any(
            "is not valid JSON: " + words in full[2] for words in LENIENT), (summary, full)
    status, out, err = summary
    assert status in (0, 1), summary
    if status == 1:
        assert out == "" and err.startswith("orvane-mmd: error: ") and err.count("\n") == 1, summary
        return
    printed = msgspec.json.decode(out)
    for width in (None, 20, 80):
        output.render_table(printed, width)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
