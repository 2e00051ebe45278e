"""The command's decode of an export into what the summary reads
(jsontext.loads_summary through document.read_json) against the full
decode: for every text, the same summary, warnings and error messages,
except that a value the summary does not read is only skipped, its syntax
checked: a number there beyond a float's range or a string there that is
not UTF-8 does not refuse the export, as it does the full decode.

Documents of every shape: exports with wrong types at every level, missing,
extra and repeated keys, records that are not objects, numbers out of range
and bytes that are not UTF-8 anywhere, and summaries saved with --json.  The
command runs in this process, on a FILE and as both sides of `diff`, once as
installed and once with loads_summary replaced by the full decode.
"""

import gc
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvane_mmd import document, jsontext
from support import examples

# What the full decode refuses in a value that the summary's decode skips.
SKIPPED_REFUSALS = ("Number out of range", "Integer value out of range",
                    "Invalid UTF-8 encoded string")


def one_line(words):
    return bool(words) and "\n" not in words


def skipped_refusal(words):
    return any(words.startswith(w) or ": " + w in words for w in SKIPPED_REFUSALS)


# -- texts ----------------------------------------------------------------------

def string(text):
    return json.dumps(text).encode()


# Scalars as a platform may write them, and some that no decoder takes.
SCALARS = st.sampled_from([
    b"true", b"false", b"null", b"0", b"1", b"2", b"-1.5", b"1e-400", b"1E+30",
    b'""', b'"0"', b'"x"', b'"\\u00e9t\\u00e9"', '"\u00e9"'.encode(), b'"3e345f"',
    b"1e400", b"-1E+400", b"7" * 4301, b"1" * 310 + b".5", b'"\\ud800"', b'"\xff"',
    b"NaN", b"[1,]",
])
NAMES = st.sampled_from([string(n) for n in (
    "apiSecret", "detectedOn", "sourceData", "body", "createDate")]) | SCALARS
FORM_TYPES = st.sampled_from([string(n) for n in (
    "password", "datetime", "json", "text", "hidden", "file")]) | SCALARS
TYPES = st.sampled_from([string(n) for n in (
    "alerts", "notes", "workflows", "string", "datetime", "object")]) | SCALARS
OTHER_KEYS = st.sampled_from(["@id", "x", "validation", "display_name", "hydra:view",
                              "\u00e9", "encrypted_fields"])


def anything(depth=2):
    """Any value: scalars, lists and objects of any keys."""
    return st.recursive(
        SCALARS,
        lambda children: st.one_of(
            st.lists(children, max_size=3).map(array),
            st.lists(st.tuples(OTHER_KEYS | st.sampled_from(["type", "name"]), children),
                     max_size=3).map(obj)),
        max_leaves=6)


def array(items):
    return b"[" + b",".join(items) + b"]"


def obj(members):
    return b"{" + b",".join(string(k) + b":" + v for k, v in members) + b"}"


def records(keys):
    """Objects of the given {key: values} (each key maybe missing, repeated,
    or with any value), with extra keys among them; or, now and then,
    something that is not an object."""
    def member(key):
        return st.tuples(st.just(key), keys[key] | anything())

    picks = st.lists(st.sampled_from(sorted(keys)).flatmap(member)
                     | st.tuples(OTHER_KEYS, anything()), max_size=8)
    # Mostly every key once, in a shuffled order, then some changes.
    whole = st.permutations(sorted(keys)).flatmap(
        lambda order: st.tuples(*[member(k) for k in order])).map(list)
    return st.one_of(
        st.tuples(whole, picks).map(lambda t: obj(t[0] + t[1])),
        whole.map(obj),
        picks.map(obj),
        anything())


ATTRIBUTE = records({"encrypted": st.sampled_from([b"true", b"false"]),
                     "formType": FORM_TYPES, "type": TYPES, "name": NAMES})
MEMBER = records({"type": TYPES, "displayName": TYPES,
                  "attributes": st.lists(ATTRIBUTE, max_size=3).map(array),
                  "peerReplicable": st.sampled_from([b"true", b"false"]),
                  "trackable": st.sampled_from([b"true", b"false", b"0"])})
EXPORT = records({"hydra:totalItems": st.sampled_from([b"0", b"1", b"2", b'"0"', b"null"]),
                  "hydra:member": st.lists(MEMBER, max_size=4).map(array)})
SUMMARY_ENTRY = records({"display_name": TYPES,
                         "encrypted_fields": st.lists(NAMES, max_size=2).map(array),
                         "datetime_fields": st.lists(NAMES, max_size=2).map(array),
                         "json_field": st.lists(NAMES, max_size=2).map(array),
                         "peer_replicable": st.sampled_from([b"true", b"false"])})
SUMMARY = st.lists(st.tuples(st.sampled_from(["alerts", "notes", "workflows", "x"]),
                             SUMMARY_ENTRY), max_size=3).map(obj)
TEXTS = st.one_of(EXPORT, EXPORT, SUMMARY, anything()).flatmap(
    lambda text: st.sampled_from([text, b"\xef\xbb\xbf" + text, b" " + text + b"\n"]))


# -- the command, in this process ---------------------------------------------------

@pytest.fixture
def command(command_here):
    return command_here


def outcomes(command, capsys, monkeypatch, arguments):
    """The command's outcome with the summary decode, then with the full
    decode in its place."""
    return command(capsys, *arguments), command(capsys, *arguments, full=True)


SMALL = obj([("hydra:totalItems", b"1"), ("hydra:member", array([obj([
    ("type", b'"notes"'), ("displayName", b'"Notes"'), ("attributes", b"[]")])]))])


@settings(max_examples=examples(300), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(text=TEXTS)
def test_summary_decode_gives_the_full_decodes_outcome(command, capsys, monkeypatch,
                                                        tmp_path, text):
    path = tmp_path / "document.json"
    path.write_bytes(text)
    other = tmp_path / "small.json"
    other.write_bytes(SMALL)
    for arguments in ([str(path), "--json"], ["diff", str(other), str(path), "--json"]):
        schema, full = outcomes(command, capsys, monkeypatch, arguments)
        if schema != full:  # only where the summary's decode is lenient
            assert full[0] in (1, 2) and schema[0] in (0, 1), (schema, full)
            assert skipped_refusal(full[2].splitlines()[-1]), (schema, full)
        assert full[0] is not None and "Traceback" not in full[2] + schema[2]


@settings(max_examples=examples(500), deadline=None)
@given(text=TEXTS)
def test_summary_decode_refuses_what_the_full_decode_refuses(text):
    def outcome(decode):
        try:
            value = decode(text)
        except jsontext.JSONTextError as exc:
            return "refused", str(exc)
        return "ok", document.kind_of(value)

    summary, full = outcome(jsontext.loads_summary), outcome(jsontext.loads)
    if summary != full:  # only where the summary's decode is lenient
        assert full[0] == "refused" and skipped_refusal(full[1])
        assert summary[0] == "ok" and summary[1] == "export"


# -- what the summary decode gives ----------------------------------------------------

def test_an_export_keeps_only_what_the_summary_reads_as_exact_dicts():
    text = obj([("@id", b'"/x"'), ("hydra:member", array([obj([
        ("type", b'"a"'), ("x", b"[1e-400]"), ("displayName", b"1"), ("type", b'"b"'),
        ("attributes", array([obj([("name", b'"n"'), ("validation", b'{"a":1}')])]))])])),
        ("hydra:totalItems", b"1")])
    value = jsontext.loads_summary(text)
    assert value == {"hydra:member": [{"type": "b", "displayName": 1,
                                       "attributes": [{"name": "n"}]}],
                     "hydra:totalItems": 1}
    assert list(value) == ["hydra:member", "hydra:totalItems"]
    assert list(value["hydra:member"][0]) == ["type", "displayName", "attributes"]
    record = value["hydra:member"][0]["attributes"][0]
    assert type(value) is type(value["hydra:member"][0]) is type(record) is dict


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_paused_for_the_decode_and_restored(monkeypatch, enabled):
    seen = []
    monkeypatch.setattr(jsontext, "loads_summary",
                        lambda raw: seen.append(gc.isenabled()) or jsontext.loads(raw))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        frozen = gc.get_freeze_count()
        assert document.decode(b"[1]") == [1]
        assert gc.isenabled() is enabled
        # What a large decode made is out of the collector's passes, until
        # the command ends; a small one's is not.
        assert gc.get_freeze_count() == frozen
        assert len(document.decode(b"[" + b"1," * (1 << 20) + b"1]")) == (1 << 20) + 1
        assert gc.get_freeze_count() > frozen and gc.isenabled() is enabled
        gc.unfreeze()
        with pytest.raises(jsontext.JSONTextError):
            document.decode(b"[1,]")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert seen == [False, False, False]


# -- the values that the summary skips -------------------------------------------

def export_with(skipped=b"0", read=b'"notes"'):
    """An export whose skipped keys ("x" of the record and of an attribute,
    "@id" of the collection) hold `skipped`, and whose read key "type"
    holds `read`."""
    return obj([("@id", skipped), ("hydra:totalItems", b"1"), ("hydra:member", array([obj([
        ("type", read), ("x", skipped), ("displayName", b'"Notes"'),
        ("attributes", array([obj([("name", b'"a"'), ("validation", skipped)])]))])]))])


NOT_READ = [b'"\xff"', b'["\xc3("]', b"1e400", b"-1E+400", b"7" * 4301]


@pytest.mark.parametrize("value", NOT_READ)
def test_a_value_that_the_summary_does_not_read_does_not_refuse_the_export(
        command, capsys, tmp_path, value):
    path = tmp_path / "export.json"
    path.write_bytes(export_with(skipped=value))

    status, out, err = command(capsys, str(path), "--json")

    assert (status, err) == (0, "")
    assert json.loads(out)["notes"]["display_name"] == "Notes"
    with pytest.raises(jsontext.JSONTextError):
        jsontext.loads(path.read_bytes())


@pytest.mark.parametrize("value", NOT_READ + [b"NaN", b"[1,]", b"[" * 100_000])
def test_a_value_that_the_summary_reads_is_decoded_and_refused_in_full(
        command, capsys, tmp_path, value):
    path = tmp_path / "export.json"
    path.write_bytes(export_with(read=value))

    status, out, err = command(capsys, str(path), "--json")

    assert (status, out) == (1, "")
    [line] = err.splitlines()
    assert line.startswith("orvane-mmd: error: %s is not valid JSON: " % path)


@pytest.mark.parametrize("value", [b"NaN", b"[1,]", b"tru", b'"\x01"', b'"\\ud800"', b"[" * 100_000])
def test_the_syntax_of_a_skipped_value_is_checked(command, capsys, tmp_path, value):
    path = tmp_path / "export.json"
    path.write_bytes(export_with(skipped=value))

    status, out, err = command(capsys, str(path), "--json")

    assert (status, out) == (1, "")
    assert err.startswith("orvane-mmd: error: %s is not valid JSON: " % path)
