"""The tables of orvane-mmd and orvane-mmd diff: they end for every input,
fit the terminal, show every name, and show platform text escaped."""

import json
import signal
import subprocess

import pytest
from hypothesis import given, settings, strategies as st

from command import COMMAND
from https_platform import clean_env
from support import SYSTEM_NAMES as SYSTEM, examples
from orvane_mmd import diff, output, table

# Characters whose width on a terminal is known without the module's help:
# ASCII, CJK ideographs (two columns), combining marks (none), and control
# characters (shown escaped, in ASCII).
WIDE = (0x4E00, 0x4FFF)
MARKS = (0x0300, 0x036F)
CHARACTERS = st.one_of(
    st.characters(min_codepoint=0x20, max_codepoint=0x7E),
    st.characters(min_codepoint=WIDE[0], max_codepoint=WIDE[1]),
    st.characters(min_codepoint=MARKS[0], max_codepoint=MARKS[1]),
    st.sampled_from("\x00\x07\t\n\r\x1b\x7f\x85\u200b\u202e"),
)
NAMES = st.text(CHARACTERS, max_size=200)


def columns_of(line):
    """The display width of a line of the table, counted independently."""
    return sum(0 if MARKS[0] <= ord(c) <= MARKS[1] else 2 if WIDE[0] <= ord(c) <= WIDE[1]
               else 1 for c in line)


@st.composite
def summaries(draw):
    summary = {}
    for kind in draw(st.lists(NAMES, max_size=6)):
        summary[kind] = {
            "display_name": draw(NAMES),
            "encrypted_fields": draw(st.lists(NAMES, max_size=5)),
            "datetime_fields": draw(st.lists(NAMES, max_size=5)),
            "peer_replicable": draw(st.booleans()),
            "json_field": draw(st.lists(NAMES, max_size=5)),
        }
    entry = {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}
    summary.update(dict.fromkeys(SYSTEM, entry))
    return summary


class _Late(Exception):
    pass


def _late(signum, frame):
    raise _Late()


def rendered(render, value, width):
    """render(value, width), which must end within 20 s."""
    previous = signal.signal(signal.SIGALRM, _late)
    signal.alarm(20)
    try:
        return render(value, width)
    except _Late:
        raise AssertionError("the layout did not end within 20 s") from None
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def check(text, width, names):
    lines = text.splitlines()
    assert not any(c < " " or c == "\x7f" for c in text.replace("\n", "")), text
    for line in lines:
        assert columns_of(line) <= width, (width, line)
    # Every name shows, in its escaped form: the layout only ever breaks a
    # text at a blank or, in a block too narrow for a word, between
    # characters, so each name's characters show in order down its column
    # (a block has one column).
    texts = ["".join("".join(part).split()) for part in zip(*map(cells_of(lines), lines))]
    for name in names:
        shown = "".join(table.shown(name).split())
        assert any(shown in column for column in texts), name


def cells_of(lines):
    """A function that cuts a line into the columns that the dashes under
    the header mark (a table in blocks: the whole line)."""
    rule = lines[1] if len(lines) > 1 else ""
    if not rule or set(rule) != {"-", " "}:
        return lambda line: [line]
    spans, start = [], None
    for index, char in enumerate(rule + " "):
        if char == "-" and start is None:
            start = index
        elif char != "-" and start is not None:
            spans.append((start, index))
            start = None

    def cut(line):
        parts, column = [[] for _ in spans], 0
        for char in line:
            inside = [i for i, (a, b) in enumerate(spans) if a <= column < b]
            if inside:
                parts[inside[0]].append(char)
            elif columns_of(char) == 0 and column:
                parts[[i for i, (a, b) in enumerate(spans) if a < column][-1]].append(char)
            column += columns_of(char)
        return ["".join(part) for part in parts]

    return cut


@settings(max_examples=examples(150), deadline=None)
@given(summaries(), st.integers(20, 300))
def test_summary_table_fits_and_shows_every_name(summary, width):
    text = rendered(output.render_table, summary, width)

    names = [name for kind, entry in summary.items() for name in
             [kind, entry["display_name"]] + entry.get("encrypted_fields", [])
             + entry["datetime_fields"] + entry.get("json_field", [])]
    check(text, width, names)


@settings(max_examples=examples(100), deadline=None)
@given(summaries(), summaries(), st.integers(20, 300))
def test_diff_table_fits_and_shows_every_name(old, new, width):
    difference = diff.compare(old, new)

    text = rendered(diff.render_table, difference, width)

    names = difference["added"] + difference["removed"]
    for item in difference["changed"]:
        names.append(item["type"])
        for key in ("encrypted_fields", "datetime_fields", "json_field"):
            names += item.get(key, {}).get("entered", []) + item.get(key, {}).get("left", [])
    check(text, width, names)


def test_a_long_field_name_on_an_80_column_terminal(tmp_path):
    export = tmp_path / "f1.json"
    export.write_text(json.dumps({"hydra:totalItems": 1, "hydra:member": [
        {"type": "alerts", "displayName": "Alerts",
         "attributes": [{"name": "lastModifiedByUser", "formType": "datetime"}]}]}))

    proc = subprocess.run([str(COMMAND), str(export)], env=clean_env(COLUMNS=80),
                          capture_output=True, timeout=60)

    assert (proc.returncode, proc.stderr) == (0, b"")
    lines = proc.stdout.decode().splitlines()
    assert max(len(line) for line in lines) <= 80
    assert "  DATE-TIME     lastModifiedByUser" in lines


def test_platform_text_is_escaped(tmp_path):
    export = tmp_path / "export.json"
    document = {"hydra:totalItems": 1, "hydra:member": [
        {"type": "a\u001b[31mRED", "displayName": "A\nB", "trackable": False,
         "attributes": [{"name": "x\u202ey", "encrypted": True},
                        {"name": "", "formType": "datetime"},
                        {"name": "back\\slash, comma", "type": "object"}]}]}
    export.write_text(json.dumps(document))

    proc = subprocess.run([str(COMMAND), str(export)], env=clean_env(), capture_output=True,
                          timeout=60)
    as_json = subprocess.run([str(COMMAND), str(export), "--json"], env=clean_env(),
                             capture_output=True, timeout=60)

    assert (proc.returncode, proc.stderr) == (0, b"")
    row = proc.stdout.decode().splitlines()[2]
    assert row.split("  ")[:1] == ['"a\\x1b[31mRED"']
    assert '"A\\nB"' in row and '"x\\u202ey"' in row and '""' in row
    assert '"back\\\\slash, comma"' in row
    assert b"\x1b" not in proc.stdout and len(proc.stdout.decode().splitlines()) == 9
    # The JSON is the summary itself: JSON escapes what it must.
    assert as_json.returncode == 0
    summary = json.loads(as_json.stdout)
    assert summary["a\u001b[31mRED"]["display_name"] == "A\nB"
    assert b"\x1b" not in as_json.stdout
