"""`orvane-mmd diff OLD NEW`, run as the installed console script: pairs of
summaries (saved exports, summaries saved with --json, a live platform) and
what it reports for them."""

import copy
import json

import pytest

from command import orvane_mmd
from https_platform import EXPECTED, EXPORT, HYDRA_ERROR, live_fetch_only
from support import QUERY, decoder_words

EXPORT_DOCUMENT = json.loads(EXPORT.read_text())
NO_DIFFERENCE = {"reindex": [], "added": [], "removed": [], "changed": []}


def member(document, kind):
    return next(m for m in document["hydra:member"] if m["type"] == kind)


def attribute(document, kind, name):
    return next(a for a in member(document, kind)["attributes"] if a["name"] == name)


def edited(*edits):
    """The bundled export after `edits`, each a function of the document."""
    document = copy.deepcopy(EXPORT_DOCUMENT)
    for edit in edits:
        edit(document)
    document["hydra:totalItems"] = len(document["hydra:member"])
    return document


def encrypt_detected_on(document):
    attribute(document, "alerts", "detectedOn")["encrypted"] = True


def add_cases(document):
    document["hydra:member"].append({"type": "cases", "displayName": "Cases", "attributes": [
        {"name": "openedOn", "formType": "datetime", "type": "datetime"}]})


def remove_tasks(document):
    document["hydra:member"].remove(member(document, "tasks"))


def rename_people(document):
    member(document, "people")["displayName"] = "Persons"


def alerts_change(**lists):
    change = {"type": "alerts", "reindex": any(v["entered"] for v in lists.values())}
    change.update(lists)
    return change


def moved(entered=(), left=()):
    return {"entered": list(entered), "left": list(left)}


PAIRS = [
    pytest.param(EXPORT_DOCUMENT, EXPORT_DOCUMENT, NO_DIFFERENCE, id="identical exports"),
    pytest.param(EXPORT_DOCUMENT, EXPECTED, NO_DIFFERENCE, id="an export and its summary"),
    pytest.param(EXPECTED, EXPECTED, NO_DIFFERENCE, id="identical summaries"),
    pytest.param(EXPORT_DOCUMENT, edited(encrypt_detected_on), {
        "reindex": ["alerts"], "added": [], "removed": [],
        "changed": [alerts_change(encrypted_fields=moved(entered=["detectedOn"]),
                                  datetime_fields=moved(left=["detectedOn"]))],
    }, id="a date-time field becomes encrypted"),
    pytest.param(EXPORT_DOCUMENT, edited(lambda d: attribute(d, "alerts", "sourceData")
                                         .update(formType="datetime", type="datetime")), {
        "reindex": ["alerts"], "added": [], "removed": [],
        "changed": [alerts_change(datetime_fields=moved(entered=["sourceData"]),
                                  json_field=moved(left=["sourceData"]))],
    }, id="a JSON field moves to date-time"),
    pytest.param(EXPORT_DOCUMENT, edited(lambda d: attribute(d, "alerts", "sourceCredential")
                                         .update(encrypted=False)), {
        "reindex": [], "added": [], "removed": [],
        "changed": [alerts_change(encrypted_fields=moved(left=["sourceCredential"]))],
    }, id="a field is no longer encrypted"),
    pytest.param(EXPORT_DOCUMENT, edited(lambda d: member(d, "attachments")
                                         .update(trackable=True, peerReplicable=True)), {
        "reindex": ["attachments"], "added": [], "removed": [],
        "changed": [{"type": "attachments", "reindex": True,
                     "datetime_fields": moved(entered=["modifyDate", "createDate"]),
                     "peer_replicable": {"old": False, "new": True}}],
    }, id="a module becomes trackable and replicated"),
    pytest.param(EXPORT_DOCUMENT, edited(add_cases), {
        "reindex": [], "added": ["cases"], "removed": [], "changed": []},
        id="a module is added"),
    pytest.param(EXPORT_DOCUMENT, edited(remove_tasks), {
        "reindex": [], "added": [], "removed": ["tasks"], "changed": []},
        id="a module is removed"),
    pytest.param(EXPORT_DOCUMENT, edited(rename_people), {
        "reindex": [], "added": [], "removed": [],
        "changed": [{"type": "people", "reindex": False,
                     "display_name": {"old": "People", "new": "Persons"}}]},
        id="a display name changes"),
    pytest.param(EXPORT_DOCUMENT, edited(lambda d: member(d, "alerts").update(displayName="Alarms"),
                                         lambda d: attribute(d, "tasks", "dueBy")
                                         .update(encrypted=True)), {
        "reindex": ["tasks"], "added": [], "removed": [],
        "changed": [{"type": "tasks", "reindex": True,
                     "encrypted_fields": moved(entered=["dueBy"]),
                     "datetime_fields": moved(left=["dueBy"])},
                    {"type": "alerts", "reindex": False,
                     "display_name": {"old": "Alerts", "new": "Alarms"}}]},
        id="the modules to re-index come first"),
]


@pytest.mark.parametrize("old, new, difference", PAIRS)
def test_pairs(tmp_path, old, new, difference):
    (tmp_path / "old.json").write_text(json.dumps(old))
    (tmp_path / "new.json").write_text(json.dumps(new))

    status, out, err = orvane_mmd(tmp_path, "diff", "old.json", "new.json", "--json")

    assert (status, err) == (0 if difference == NO_DIFFERENCE else 1, "")
    assert json.loads(out) == difference
    # Key order too: a reader of the JSON sees the same order as the table.
    assert list(json.loads(out)) == list(difference)


def test_table(tmp_path):
    (tmp_path / "new.json").write_text(
        json.dumps(edited(encrypt_detected_on, add_cases, remove_tasks, rename_people)))

    status, out, err = orvane_mmd(tmp_path, "diff", EXPORT, "new.json")

    assert (status, err) == (1, "")
    assert out == """\
MODULE TYPE  CHANGE    FIELD             DETAIL
-----------  --------  ----------------  ---------------------
alerts       re-index  encrypted_fields  + detectedOn
alerts       re-index  datetime_fields   - detectedOn
cases        added
tasks        removed
people       changed   display_name      "People" -> "Persons"

1 module type to re-index; 1 added, 1 removed, 1 changed otherwise
"""


def test_no_differences_in_the_table(tmp_path):
    status, out, err = orvane_mmd(tmp_path, "diff", EXPORT, EXPORT)

    assert (status, out, err) == (0, "no differences\n", "")


@pytest.mark.parametrize("side", ["OLD", "NEW"])
def test_standard_input_on_one_side(tmp_path, side):
    stdin = json.dumps(edited(remove_tasks)).encode()
    args = ["-", EXPORT] if side == "OLD" else [EXPORT, "-"]

    status, out, err = orvane_mmd(tmp_path, "diff", *args, "--json", stdin=stdin)

    assert (status, err) == (1, "")
    expected = {"added": ["tasks"], "removed": []} if side == "OLD" else {
        "added": [], "removed": ["tasks"]}
    assert json.loads(out) == dict(NO_DIFFERENCE, **expected)


@pytest.mark.parametrize("old, status, removed", [
    (EXPECTED, 0, []),
    (edited(add_cases), 1, ["cases"]),
])
def test_live_platform_as_new(tmp_path, platform, ca_file, old, status, removed):
    (tmp_path / "old.json").write_text(json.dumps(old))

    code, out, err = orvane_mmd(tmp_path, "diff", "old.json", "--host", platform.host,
                                "--ca-file", ca_file, "--json", "-q")

    assert (code, err) == (status, "")
    assert json.loads(out) == dict(NO_DIFFERENCE, removed=removed)
    [request] = platform.received
    assert "?" + request["query"] == QUERY


NEITHER = ("{tmp}/new.json is neither a model-metadata export (an object with 'hydra:member')"
           " nor a summary saved with 'orvane-mmd --json' (an object of module entries)")


@pytest.mark.parametrize("new, message", [
    (None, "cannot read {tmp}/new.json: No such file or directory"),
    ('{"alerts": ', "{tmp}/new.json is not valid JSON: {words}"),
    ([], NEITHER),
    ({}, NEITHER),
    ({"alerts": 1}, NEITHER),
    ({"hydra:totalItems": 1, "hydra:member": [5]},
     "{tmp}/new.json: the model metadata is malformed: hydra:member[0] is the number 5, not an"
     " object (a module record)"),
    ({"alerts": {"display_name": "Alerts", "encrypted_fields": "apiKey"}},
     """{tmp}/new.json: the summary entry "alerts" has 'encrypted_fields' that is the string"""
     """ "apiKey", not a list"""),
    ({"alerts": {"display_name": "Alerts", "encrypted_fields": ["apiKey", None]}},
     """{tmp}/new.json: the summary entry "alerts": 'encrypted_fields' holds null, which"""
     " cannot name a field"),
    ({"alerts": {"display_name": "Alerts"}, "rules": [1]},
     """{tmp}/new.json: the summary entry "rules" is a list, not an object with a"""
     " 'display_name'"),
])
def test_unreadable_input(tmp_path, new, message):
    if new is not None:
        (tmp_path / "new.json").write_text(new if isinstance(new, str) else json.dumps(new))

    status, out, err = orvane_mmd(tmp_path, "diff", EXPORT, tmp_path / "new.json")

    assert (status, out) == (2, "")
    words = decoder_words(new) if isinstance(new, str) else ""
    assert err.splitlines() == ["orvane-mmd: error: " + message.format(tmp=tmp_path, words=words)]


def test_unreadable_platform(tmp_path, platform, ca_file):
    platform.answer(500, HYDRA_ERROR)

    status, out, err = orvane_mmd(tmp_path, "diff", EXPORT, "--host", platform.host,
                                  "--ca-file", ca_file)

    assert (status, out) == (2, "")
    assert err.splitlines()[-1] == (
        "orvane-mmd: error: GET %s%s answered 500 Internal Server Error: database unavailable"
        % (platform.url(), QUERY))


@pytest.mark.parametrize("args, env, message", [
    (["-", "-"], {}, "'-' (standard input) can stand on one side only"),
    ([EXPORT], {}, "give one NEW side: NEW, --host HOST or --config INI"),
    ([EXPORT, EXPORT, "--host", "h.example"], {},
     "give one NEW side: NEW, --host HOST or --config INI"),
    ([EXPORT, "--host", "h.example", "--config", "x.ini"], {},
     "give one NEW side: NEW, --host HOST or --config INI"),
    ([EXPORT, "--host", "h.example/api"], {},
     "--host takes a host name, with :PORT if needed, without https:// or a path"),
    ([], {}, "the following arguments are required: OLD"),
])
def test_usage_errors(tmp_path, args, env, message):
    if env:  # a live fetch's setting, read where there is a live fetch
        live_fetch_only()
    status, out, err = orvane_mmd(tmp_path, "diff", *args, **env)

    assert (status, out) == (2, "")
    assert err.startswith("usage: orvane-mmd diff [options] OLD [NEW | --host HOST |")
    assert err.splitlines()[-1] == "orvane-mmd: error: " + message


class Name(str):
    """A field name that counts the comparisons made with it."""

    comparisons = 0

    def __eq__(self, other):
        Name.comparisons += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_compare_is_linear_in_the_names():
    from orvane_mmd import diff

    count = 2000

    def entry(names):
        return {"display_name": "A", "encrypted_fields": [Name(n) for n in names],
                "datetime_fields": [], "json_field": [], "peer_replicable": False}

    old = {"alerts": entry("f%d" % i for i in range(count))}
    new = {"alerts": entry("f%d" % i for i in range(1, count + 1))}
    Name.comparisons = 0

    difference = diff.compare(old, new)

    assert difference["changed"][0]["encrypted_fields"] == {"entered": ["f%d" % count],
                                                            "left": ["f0"]}
    assert Name.comparisons <= 4 * count  # a list search would make about count**2 / 2
