"""`orvane-mmd --json FILE` with the summary's decode against the same
command with the full decode in its place, over seeded generated exports
and byte mutations of them: the same status, stdout and stderr, except the
one leniency of the summary's decode (a value or member that the summary
does not read may hold a string that is not UTF-8 or a number beyond a
float: the export is summarised where the full decode refuses it).

ORVANE_TEST_SCALE multiplies the number of cases; ORVANE_TEST_SEED picks
another seed (the failing case's seed and index are in the message).
"""

import gc
import os
import random

import pytest

from support import examples

# The full decode's words for what the summary's decode lets pass.
LENIENT = ("Invalid UTF-8 encoded string", "Number out of range", "Integer value out of range")

SEED = int(os.environ.get("ORVANE_TEST_SEED") or 20270105)
CASES = examples(2400)

KEYS_READ = {
    "export": ["hydra:totalItems", "hydra:member"],
    "member": ["type", "displayName", "attributes", "peerReplicable", "trackable"],
    "attribute": ["encrypted", "formType", "type", "name"],
}
OTHER_KEYS = ["@id", "x", "validation", "display_name", "\u00e9", "hydra:view", "typ\xff"]
SCALARS = [b"true", b"false", b"null", b"0", b"1", b"2", b"-1.5", b"1e-400", b"1E+30",
           b'""', b'"0"', b'"x"', b'"\\u00e9t\\u00e9"', '"\u00e9"'.encode(), b'"a\\nb"',
           b"1e400", b"-1E+400", b"7" * 400, b'"\\ud800"', b'"\xff"', b'"\xc3("',
           b'"datetime"', b'"password"', b'"json"', b'"alerts"', b'"workflows"']
# Bytes and fragments that a mutation puts in: JSON's syntax, broken words,
# bad escapes and bytes that are not UTF-8.
FRAGMENTS = [b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b" ", b"\n", b"\x00", b"\x1f",
             b"tru", b"nul", b"fals", b"\\q", b"\\u12", b"1:1", b"{1:1}", b"NaN", b"-", b"0.",
             b"1e", b"1e400", b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xef\xbb\xbf", b"[1,]",
             b'"\\ud800"', b"9" * 30]


def _key(rng, kind):
    if rng.random() < 0.8:
        return rng.choice(KEYS_READ[kind]).encode()
    name = rng.choice(OTHER_KEYS)
    return name.encode("latin-1") if "\xff" in name else name.encode()


def _string(text):
    return b'"' + text.encode() + b'"'


def _value(rng, depth=0):
    roll = rng.random()
    if depth > 2 or roll < 0.6:
        return rng.choice(SCALARS)
    items = [_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    if roll < 0.8:
        return b"[" + b",".join(items) + b"]"
    return b"{" + b",".join(_string(rng.choice(OTHER_KEYS[:6])) + b":" + item
                            for item in items) + b"}"


def _object(rng, kind, children):
    members = []
    for key in KEYS_READ[kind]:
        if rng.random() < 0.9:
            members.append((key.encode(), children.get(key, lambda: _value(rng))()))
    for _ in range(rng.randrange(3)):
        members.append((_key(rng, kind), _value(rng)))
    rng.shuffle(members)
    return b"{" + b",".join(b'"' + k + b'":' + v for k, v in members) + b"}"


def _array(rng, make, most):
    return b"[" + b",".join(make() for _ in range(rng.randrange(most + 1))) + b"]"


def export(rng):
    def attribute():
        return _object(rng, "attribute", {
            "name": lambda: _string(rng.choice(["apiSecret", "detectedOn", "body"])),
            "formType": lambda: rng.choice([b'"password"', b'"datetime"', b'"json"', b'"text"']),
            "encrypted": lambda: rng.choice([b"true", b"false"])})

    def member():
        return _object(rng, "member", {
            "type": lambda: _string(rng.choice(["alerts", "notes", "rules", "cases"])),
            "displayName": lambda: _string(rng.choice(["Alerts", "Notes"])),
            "attributes": lambda: _array(rng, attribute, 3),
            "trackable": lambda: rng.choice([b"true", b"false"])})

    return _object(rng, "export", {"hydra:totalItems": lambda: rng.choice([b"1", b"2", b"0"]),
                                   "hydra:member": lambda: _array(rng, member, 3)})


def mutated(rng, text):
    data = bytearray(text)
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(data) + 1)
        roll = rng.random()
        if roll < 0.4:
            data[at:at] = rng.choice(FRAGMENTS)
        elif roll < 0.7:
            del data[at:at + rng.randrange(1, 4)]
        else:
            data[at:at + 1] = rng.choice(FRAGMENTS)
    return bytes(data)


def cases(seed, count):
    rng = random.Random(seed)
    for index in range(count):
        text = export(rng)
        # A third as generated, two thirds with bytes changed.
        yield index, text if index % 3 == 0 else mutated(rng, text)


@pytest.fixture
def command(command_here, capsys):
    """run(*arguments, full=False): the command in this process (conftest);
    what its decode froze is let go when it ends."""
    def run(*arguments, full=False):
        outcome = command_here(capsys, *arguments, full=full)
        assert gc.get_freeze_count() == 0
        return outcome

    return run


def lenient(summary, full):
    """Whether the two outcomes differ only by the summary decode's
    leniency: the summary printed, the full decode refused in its words."""
    return summary[0] == 0 and full[0] == 1 and full[1] == "" and any(
        ("is not valid JSON: " + words) in full[2] for words in LENIENT)


def test_the_summary_decode_gives_the_full_decodes_outcome(command, tmp_path):
    path = tmp_path / "export.json"
    seen = {"same": 0, "lenient": 0, "refused": 0}
    for index, text in cases(SEED, CASES):
        path.write_bytes(text)
        summary = command(str(path), "--json")
        full = command(str(path), "--json", full=True)
        if summary == full:
            seen["same"] += 1
            seen["refused"] += summary[0] != 0
        else:
            assert lenient(summary, full), (SEED, index, text, summary, full)
            seen["lenient"] += 1
        assert summary[0] in (0, 1) and len(summary[2].splitlines()) <= 1 or summary[0] == 0
    # The cases reach both sides: summaries printed and texts refused.
    assert seen["refused"] > CASES // 10 and seen["same"] - seen["refused"] > CASES // 10, seen


# A skipped value, a skipped member's key, and a read value: each case
# refused in the full decode's words, or (LENIENT) summarised.
def _export(member_extra=b"", skipped=b"0", type_key=b'"type"'):
    return (b'{"@id":' + skipped + b',"hydra:totalItems":1,"hydra:member":[{' + type_key
            + b':"notes","x":' + skipped + member_extra
            + b',"displayName":"N","attributes":[{"name":"a","v":' + skipped + b"}]}]}")


@pytest.mark.parametrize("text, words", [
    (_export(skipped=b'"\\q"'), "invalid escape character in string (byte 10)"),
    (_export(skipped=b"tru"), "invalid character (byte 11)"),
    (_export(skipped=b"nul"), "invalid character (byte 11)"),
    (_export(skipped=b"{1:1}"), "object keys must be strings (byte 8)"),
    (_export(type_key=b'"typ\xff"'), "Invalid UTF-8 encoded string"),
    (_export(type_key=b'"displayName":"X","\xff"'), "Invalid UTF-8 encoded string"),
    (b"\xef\xbb\xbf", "empty: no JSON document"),
    (b"\xef\xbb\xbf \n", "empty: no JSON document"),
])
def test_a_refusal_is_in_the_full_decodes_words(command, tmp_path, text, words):
    path = tmp_path / "export.json"
    path.write_bytes(text)

    summary = command(str(path), "--json")

    assert summary == command(str(path), "--json", full=True)
    assert summary == (1, "", "orvane-mmd: error: %s is not valid JSON: %s%s\n" % (
        path, "JSON is malformed: " if "byte" in words else "", words))
