"""The command's decode of an export into what the summary reads
(jsontext.loads_summary through document.read_json) against the full
decode: for every text, the same summary, warnings and error messages.

Documents of every shape: exports with wrong types at every level, missing,
extra and repeated keys, records that are not objects, numbers out of range
and bytes that are not UTF-8 in keys that the summary skips, and summaries
saved with --json.  The command runs in this process, on a FILE and as both
sides of `diff`, once as installed and once with loads_summary replaced by
the full decode.
"""

import gc
import json
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvane.helpers.helper as helper
from orvane_mmd import cli, document, jsontext
from support import HAVE_MSGSPEC, examples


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
def command(monkeypatch):
    """run(*arguments) -> (status, stdout, stderr) of orvane-mmd run here.
    The host modules and the module's bindings that the command installs are
    put back afterwards."""
    for name in ("constants", "util", "util.config", "util.communicator"):
        monkeypatch.setitem(sys.modules, name, sys.modules.get(name))
    for name in ("API_PREFIX", "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", "config",
                 "_make_request"):
        monkeypatch.setattr(helper, name, getattr(helper, name))
    monkeypatch.setattr(cli, "_reconfigure_streams", lambda: None)

    def run(capsys, *arguments):
        capsys.readouterr()
        try:
            status = cli.main(list(arguments))
        except SystemExit as exc:
            status = exc.code
        out, err = capsys.readouterr()
        return status, out, err

    return run


def outcomes(command, capsys, monkeypatch, arguments):
    """The command's outcome with the summary decode, then with the full
    decode in its place."""
    schema = command(capsys, *arguments)
    with monkeypatch.context() as m:
        m.setattr(jsontext, "loads_summary", jsontext.loads)
        full = command(capsys, *arguments)
    return schema, full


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
        assert schema == full
        assert full[0] is not None and "Traceback" not in full[2]


@settings(max_examples=examples(500), deadline=None)
@given(text=TEXTS)
def test_summary_decode_refuses_what_the_full_decode_refuses(text):
    def outcome(decode):
        try:
            value = decode(text)
        except jsontext.JSONTextError as exc:
            return "refused", str(exc)
        return "ok", document.kind_of(value)

    assert outcome(jsontext.loads_summary) == outcome(jsontext.loads)


# -- what the summary decode gives ----------------------------------------------------

@pytest.mark.skipif(not HAVE_MSGSPEC, reason="msgspec is not installed")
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
        assert document.decode(b"[1]") == [1]
        assert gc.isenabled() is enabled
        with pytest.raises(jsontext.JSONTextError):
            document.decode(b"[1,]")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert seen == [False, False]


# -- the check of the values that the schema skips ------------------------------

def export_with(*values):
    """An export of one record whose skipped key "x" holds `values`."""
    return obj([("hydra:totalItems", b"1"), ("hydra:member", array([obj([
        ("type", b'"notes"'), ("x", array(list(values))), ("attributes", b"[]")])]))])


def outcome(decode, text):
    try:
        value = decode(text)
    except jsontext.JSONTextError as exc:
        return "refused", str(exc)
    return "ok", document.kind_of(value)


# Near misses and matches of the check's needles, several in one text, so
# that one that fits does not hide one out of range before or after it.
CHECKED = [
    export_with(b"1e400"),
    export_with(b"1e-05", b"1e400"),
    export_with(b"1e400", b"1e-05"),
    export_with(b'"3e345f"', b"-1E+400", b'"e-123"'),
    export_with(b"-123", b"1e-400", b"1E+300", b"1e0300", b"-1.5e-05"),
    export_with(b"1e0400"),
    export_with(b"2.5e+400"),
    export_with(b'"x 1e400 y"', b'"1e400"'),
    export_with(b"1" * 199 + b"e99"),
    export_with(b"1" * 211 + b"e99"),
    export_with(b"-" + b"9" * 250),
    export_with(b"1e400", b'"\xff"'),
    b"1e400",
    b"[1e400]",
    b"1e-400",
]


@pytest.mark.skipif(not HAVE_MSGSPEC, reason="msgspec is not installed")
@pytest.mark.parametrize("text", CHECKED)
@pytest.mark.parametrize("kind", [bytes, bytearray, lambda t: b"\xef\xbb\xbf" + t,
                                  lambda t: t.decode("utf-8", "surrogateescape")])
def test_the_check_of_skipped_values_refuses_what_the_full_decode_refuses(text, kind):
    data = kind(text)
    assert outcome(jsontext.loads_summary, data) == outcome(jsontext.loads, data)


# Numbers near a float's limits, as JSON writes them or almost: any integer
# part (long ones among them), a fraction or none, an exponent of any sign
# and length or none; some glued to letters or inside strings.
NUMBERS = st.builds(
    lambda sign, integer, fraction, exponent: sign + integer + fraction + exponent,
    st.sampled_from([b"", b"-"]),
    st.sampled_from([b"0", b"1", b"9", b"17"]) | st.integers(1, 330).map(lambda n: b"9" * n),
    st.sampled_from([b"", b".5", b"." + b"0" * 20 + b"1"]),
    st.builds(lambda e, sign, digits: e + sign + digits, st.sampled_from([b"e", b"E"]),
              st.sampled_from([b"", b"+", b"-"]),
              st.sampled_from([b"5", b"99", b"100", b"307", b"308", b"309", b"400", b"0400"]))
    | st.just(b""))
SKIPPED_VALUES = (NUMBERS | NUMBERS.map(lambda n: b'"x' + n + b'"') | NUMBERS.map(lambda n: b"x" + n)
                  | st.sampled_from([b'"xe400"', b'"E+999"', b'"-e0400"']))


@pytest.mark.skipif(not HAVE_MSGSPEC, reason="msgspec is not installed")
@settings(max_examples=examples(300), deadline=None)
@given(values=st.lists(SKIPPED_VALUES, min_size=1, max_size=4))
def test_numbers_in_skipped_values_are_refused_as_the_full_decode_refuses(values):
    text = export_with(*values)
    assert outcome(jsontext.loads_summary, text) == outcome(jsontext.loads, text)


def test_a_run_of_exponents_is_looked_at_once(monkeypatch):
    """The check before the schema decode looks closer at each run of the
    bytes a number is made of once, however many exponents it holds: a
    string of "e000" repeated costs one look, not one per match (which made
    the check quadratic)."""
    looks = []
    real = jsontext._number_fits
    monkeypatch.setattr(jsontext, "_number_fits", lambda *a: looks.append(a) or real(*a))
    text = b'{"hydra:member": [], "y": 1e400, "x": "' + b"e000" * 5000 + b'"}'

    with pytest.raises(jsontext.JSONTextError):
        jsontext.loads_summary(text)
    assert len(looks) == 2
