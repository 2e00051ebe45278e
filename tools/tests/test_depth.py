"""Deep nesting through the command: what the decoder accepts, the output
writes (--json, diff --json) and both decodes of an export agree on; what
it refuses is refused in one line."""

import sys

import pytest

from command import orvane_mmd

SMALL = (b'{"hydra:totalItems": 1, "hydra:member": [{"type": "notes", "displayName": "Notes",'
         b' "attributes": []}]}')


# Deeper than any of the interpreters' guards lets a decoder go.
LIMIT = 200_000


def nested(depth):
    return b'{"a":' * depth + b"1" + b"}" * depth


def export(display_name=b'"Notes"', attributes=b"[]", skipped=b"0"):
    return (b'{"hydra:totalItems": 1, "hydra:member": [{"type": "notes", "displayName": '
            + display_name + b', "x": ' + skipped + b', "attributes": ' + attributes + b"}]}")


def one_error_line(err):
    lines = err.splitlines()
    return len(lines) == 1 and lines[0].startswith("orvane-mmd: error: ")


@pytest.mark.parametrize("depth", [1000, 1200, 1490])
def test_a_deep_display_name_is_printed_or_refused_in_one_line(tmp_path, depth):
    deep = tmp_path / "deep.json"
    deep.write_bytes(export(display_name=nested(depth)))
    (tmp_path / "small.json").write_bytes(SMALL)

    status, out, err = orvane_mmd(tmp_path, deep, "--json")
    if status == 0:  # (too deep for this process's own decoders)
        assert '"display_name":' + nested(depth).decode() in "".join(out.split())
    else:
        assert (status, out) == (1, "") and one_error_line(err), err
    table = orvane_mmd(tmp_path, deep)
    assert table[0] == status and (status == 0 or one_error_line(table[2]))

    status, out, err = orvane_mmd(tmp_path, "diff", "small.json", deep, "--json")
    if status == 1:  # they differ, in the display name
        assert '"new":' + nested(depth).decode() in "".join(out.split())
    else:
        assert (status, out) == (2, "") and one_error_line(err), err


def outcome(tmp_path, text):
    path = tmp_path / "export.json"
    path.write_bytes(text)
    status, out, err = orvane_mmd(tmp_path, path, "--json")
    assert status == 0 or (status == 1 and one_error_line(err)), err
    return status


@pytest.mark.skipif(
    sys.version_info >= (3, 14),
    reason="from 3.14 the interpreter's guard measures the C stack left, not levels: a value "
           "that the typed decode skips takes less of it a level than one it builds, so "
           "the two limits differ there by design (each refuses in one line)")
def test_both_decodes_of_an_export_agree_at_the_depth_limit(tmp_path):
    """A record that the summary's typed decode takes ("attributes": [])
    and one that it leaves to the full decode ("attributes": {}, which the
    module reads as no attributes) are accepted or refused alike, with a
    skipped value nested up to the decoder's limit and one level deeper."""
    # The deepest accepted, found by halving: the interpreter's guard sets
    # it (about 1,000 on 3.10 and 3.11, 1,500 on 3.12, 10,000 on 3.13.0).
    low, high = 1, LIMIT
    while low < high:
        middle = (low + high + 1) // 2
        if outcome(tmp_path, export(skipped=nested(middle))) == 0:
            low = middle
        else:
            high = middle - 1
    assert 100 < low < LIMIT
    for depth in (low - 1, low, low + 1):
        typed = outcome(tmp_path, export(skipped=nested(depth)))
        full = outcome(tmp_path, export(skipped=nested(depth), attributes=b"{}"))
        assert typed == full, depth
