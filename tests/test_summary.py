"""get_mmd_meta(): the module metadata summary built from the fetched module
records and the entry shared by the four system modules."""

import pytest

from conftest import raises_at
from model import IN_CLASSIFY, IN_SUMMARY
from objects import BadTruth, EndOfItems, Failure, Items, NoGet, module
from support import SYSTEM_ENTRY, SYSTEM_NAMES, TOO_FEW, TOO_MANY


class Classifier:
    """A stand-in classification that records its arguments and answers
    with the given results, one per call."""

    def __init__(self, *results):
        self.results = list(results)
        self.arguments = []

    def __call__(self, attribute):
        self.arguments.append(attribute)
        return self.results.pop(0)


def test_no_module_records(helper, host):
    summary = helper.get_mmd_meta()
    assert type(summary) is dict
    assert list(summary) == list(SYSTEM_NAMES)
    assert all(type(name) is str for name in summary)
    entry = summary["workflows"]
    assert all(summary[name] is entry for name in SYSTEM_NAMES)
    assert type(entry) is dict
    assert list(entry.items()) == list(SYSTEM_ENTRY.items())
    assert type(entry["datetime_fields"]) is list
    assert all(type(text) is str for text in [*entry, entry["display_name"],
                                              *entry["datetime_fields"]])
    assert len(host.requests) == 1


def test_system_entry_is_shared_within_a_call_and_new_for_every_call(helper, host):
    first = helper.get_mmd_meta()
    first["workflows"]["datetime_fields"].append("extra")
    first["rules"]["added"] = 1
    assert first["rule_collections"]["datetime_fields"] == ["modifyDate", "createDate", "extra"]
    assert first["workflow_collections"]["added"] == 1

    second = helper.get_mmd_meta()
    assert second["workflows"] == SYSTEM_ENTRY
    assert second["workflows"] is not first["workflows"]
    assert second["workflows"]["datetime_fields"] is not first["workflows"]["datetime_fields"]
    assert len(host.requests) == 2


def test_module_entries(helper, host):
    display_name = "Lead record"
    attributes = [
        {"name": "secret", "encrypted": True},
        {"name": "due", "formType": "datetime"},
        {"name": "payload", "type": "object"},
        {"name": "title", "type": "text"},
    ]
    members = [
        module("lead", display_name, attributes, peerReplicable=True, trackable=True),
        module("note", "Note"),
    ]
    host.serve(members)
    summary = helper.get_mmd_meta()
    assert list(summary) == ["lead", "note", *SYSTEM_NAMES]
    lead = summary["lead"]
    assert list(lead.items()) == [
        ("display_name", "Lead record"),
        ("encrypted_fields", ["secret"]),
        ("datetime_fields", ["due", "modifyDate", "createDate"]),
        ("peer_replicable", True),
        ("json_field", ["payload"]),
    ]
    assert lead["display_name"] is display_name
    assert summary["note"] == {"display_name": "Note", "encrypted_fields": [],
                               "datetime_fields": [], "peer_replicable": False,
                               "json_field": []}
    assert summary["lead"] is not summary["note"]
    assert all(summary[name] == SYSTEM_ENTRY for name in SYSTEM_NAMES)
    assert members == [
        module("lead", display_name, attributes, peerReplicable=True, trackable=True),
        module("note", "Note"),
    ]


def test_entries_hold_the_classification_lists_themselves(helper, host, monkeypatch):
    lists = [(["e1"], ["d1"], ["j1"]), (["e2"], ["d2"], ["j2"])]
    classifier = Classifier(*lists)
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", classifier)
    members = [module("a", trackable=1), module("b")]
    host.serve(members)
    summary = helper.get_mmd_meta()
    for name, (encrypted, datetime, json_field) in zip("ab", lists):
        assert summary[name]["encrypted_fields"] is encrypted
        assert summary[name]["datetime_fields"] is datetime
        assert summary[name]["json_field"] is json_field
    assert lists[0][1] == ["d1", "modifyDate", "createDate"]
    assert lists[1][1] == ["d2"]
    assert [id(a) for a in classifier.arguments] == [id(m["attributes"]) for m in members]


@pytest.mark.parametrize(
    "optional, expected",
    [({}, False), ({"peerReplicable": None}, None), ({"peerReplicable": False}, False),
     ({"peerReplicable": 0}, 0), ({"peerReplicable": "yes"}, "yes"),
     ({"peerReplicable": True}, True)],
)
def test_peer_replicable_is_taken_as_it_is(helper, host, optional, expected):
    record = module("lead", **optional)
    host.serve([record])
    value = helper.get_mmd_meta()["lead"]["peer_replicable"]
    assert value == expected and type(value) is type(expected)
    if optional:
        assert value is record["peerReplicable"]


@pytest.mark.parametrize(
    "optional, appended",
    [({}, False), ({"trackable": None}, False), ({"trackable": False}, False),
     ({"trackable": 0}, False), ({"trackable": ""}, False), ({"trackable": []}, False),
     ({"trackable": True}, True), ({"trackable": 1}, True), ({"trackable": "no"}, True),
     ({"trackable": [0]}, True)],
)
def test_trackable_adds_the_two_dates_last(helper, host, optional, appended):
    attributes = [{"name": "modifyDate", "formType": "datetime"},
                  {"name": "due", "formType": "datetime"}]
    host.serve([module("lead", attributes=attributes, **optional)])
    datetime_fields = helper.get_mmd_meta()["lead"]["datetime_fields"]
    tail = ["modifyDate", "createDate"] if appended else []
    assert datetime_fields == ["modifyDate", "due"] + tail


def test_system_module_names_take_over_records_of_those_types(helper, host):
    host.serve([module("lead"), module("rules"), module("note"), module("workflows")])
    summary = helper.get_mmd_meta()
    assert list(summary) == ["lead", "rules", "note", "workflows",
                             "workflow_collections", "rule_collections"]
    assert summary["rules"] == SYSTEM_ENTRY
    assert all(summary[name] is summary["rules"] for name in SYSTEM_NAMES)


def test_later_record_of_a_type_wins_at_the_first_position(helper, host):
    host.serve([module("lead", "First"), module("note"), module("lead", "Second")])
    summary = helper.get_mmd_meta()
    assert list(summary) == ["lead", "note", *SYSTEM_NAMES]
    assert summary["lead"]["display_name"] == "Second"


def test_types_are_used_as_they_are(helper, host):
    key = (1, "tuple type")
    host.serve([module("lead"), dict(module("x"), type=key), dict(module("y"), type=None)])
    summary = helper.get_mmd_meta()
    assert list(summary) == ["lead", key, None, *SYSTEM_NAMES]


class MappingRecord:
    """A module record that is no dict: logs subscripts and get calls."""

    def __init__(self, values):
        self.values = values
        self.log = []

    def __getitem__(self, key):
        self.log.append(("[]", key))
        return self.values[key]

    def get(self, *args):
        self.log.append(("get",) + args)
        return self.values.get(*args)


def test_reads_of_a_module_record(helper, host):
    record = MappingRecord(module("lead", trackable=True))
    host.serve([record])
    assert helper.get_mmd_meta()["lead"]["datetime_fields"] == ["modifyDate", "createDate"]
    assert record.log == [
        ("[]", "attributes"),
        ("get", "peerReplicable", False),
        ("get", "trackable"),
        ("[]", "displayName"),
        ("[]", "type"),
    ]


def test_fetch_and_classification_are_looked_up_at_every_use(helper, host, monkeypatch):
    fetched = [module("a"), module("b"), module("c")]
    calls = []

    def first(attribute):
        calls.append("first")
        monkeypatch.setattr(helper, "get_encrypted_searchable_fields", second)
        return [], [], []

    def second(attribute):
        calls.append("second")
        return [], [], []

    monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: fetched)
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", first)
    assert list(helper.get_mmd_meta()) == ["a", "b", "c", *SYSTEM_NAMES]
    assert calls == ["first", "second", "second"]
    assert host.requests == []


def test_fetch_is_called_once_with_no_arguments(helper, host, monkeypatch):
    calls = []

    def fetch(*args, **kwargs):
        calls.append((args, kwargs))
        return []

    monkeypatch.setattr(helper, "get_nuvalo_mmd", fetch)
    helper.get_mmd_meta()
    assert calls == [((), {})]


@pytest.mark.parametrize("name, step", [("get_nuvalo_mmd", IN_SUMMARY.FETCH),
                                        ("get_encrypted_searchable_fields", IN_SUMMARY.CLASSIFY)])
def test_missing_function_raises_name_error(helper, host, monkeypatch, name, step):
    monkeypatch.delattr(helper, name)
    # the function is looked up before the record's "attributes" is read
    host.serve([{"type": "lead", "displayName": "Lead"}])
    exc, entries = raises_at(NameError, helper.get_mmd_meta)
    assert str(exc) == "name '%s' is not defined" % name
    assert entries == [step]


def test_classification_is_only_looked_up_for_a_record(helper, host, monkeypatch):
    monkeypatch.delattr(helper, "get_encrypted_searchable_fields")
    assert list(helper.get_mmd_meta()) == list(SYSTEM_NAMES)


@pytest.mark.parametrize(
    "missing, step",
    [("attributes", IN_SUMMARY.CLASSIFY), ("displayName", IN_SUMMARY.ENTRY),
     ("type", IN_SUMMARY.STORE)],
)
def test_missing_required_key(helper, host, monkeypatch, missing, step):
    classifier = Classifier(([], [], []), ([], [], []))
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", classifier)
    faulty = module("faulty")
    del faulty[missing]
    host.serve([module("fine"), faulty])
    exc, entries = raises_at(KeyError, helper.get_mmd_meta)
    assert exc.args == (missing,)
    assert entries == [step]
    classified = 1 if missing == "attributes" else 2
    assert len(classifier.arguments) == classified


def test_display_name_is_missed_before_type(helper, host):
    host.serve([{"attributes": []}])
    exc, entries = raises_at(KeyError, helper.get_mmd_meta)
    assert exc.args == ("displayName",)
    assert entries == [IN_SUMMARY.ENTRY]


@pytest.mark.parametrize(
    "result, exc_type, message",
    [
        (([], []), ValueError, TOO_FEW % (2, "s")),
        (([],), ValueError, TOO_FEW % (1, "")),
        ((), ValueError, TOO_FEW % (0, "s")),
        ([[], []], ValueError, TOO_FEW % (2, "s")),
        ([[]], ValueError, TOO_FEW % (1, "")),
        (([], [], [], []), ValueError, TOO_MANY),
        ([[], [], [], [], []], ValueError, TOO_MANY),
        (Items([[], []]), ValueError, TOO_FEW % (2, "s")),
        (Items([[]]), ValueError, TOO_FEW % (1, "")),
        (Items([]), ValueError, TOO_FEW % (0, "s")),
        (Items([[], [], [], []]), ValueError, TOO_MANY),
        (Items([[]], end=Failure("second")), Failure, "second"),
        (Items([[], [], []], end=Failure("fourth")), Failure, "fourth"),
        (None, TypeError, None),
        (5, TypeError, None),
    ],
)
def test_unpacking_a_classification_result(helper, host, monkeypatch, result, exc_type,
                                           message):
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", Classifier(result))
    host.serve([module("lead")])
    exc, entries = raises_at(exc_type, helper.get_mmd_meta)
    if message is not None:
        assert str(exc) == message
    assert entries == [IN_SUMMARY.CLASSIFY]


class Tuple3(tuple):
    pass


@pytest.mark.parametrize("kind", ["list", "tuple-subclass", "iterator", "iterator-subclass-end"])
def test_three_items_of_any_iterable_are_taken(helper, host, monkeypatch, kind):
    items = [["e"], ["d"], ["j"]]
    result = {
        "list": lambda: list(items),
        "tuple-subclass": lambda: Tuple3(items),
        "iterator": lambda: Items(items),
        "iterator-subclass-end": lambda: Items(items, end=EndOfItems),
    }[kind]()
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", Classifier(result))
    host.serve([module("lead")])
    entry = helper.get_mmd_meta()["lead"]
    assert [entry["encrypted_fields"], entry["datetime_fields"], entry["json_field"]] == items
    assert entry["datetime_fields"] is items[1]
    if isinstance(result, Items):
        assert result.asked == 4


class Dates(list):
    """A date-time list with its own append."""

    def __init__(self, fail_on=None):
        super().__init__()
        self.fail_on = fail_on
        self.appended = []

    def append(self, item):
        self.appended.append(item)
        if item == self.fail_on:
            raise Failure(item)
        super().append(item)


def use_classification(result):
    """Classifies the first record ("fine") as usual, the second as `result`."""
    def setup(helper, monkeypatch):
        classifier = Classifier(([], [], []), result)
        monkeypatch.setattr(helper, "get_encrypted_searchable_fields", classifier)
    return setup


@pytest.mark.parametrize(
    "record, setup, exc_type, step",
    [
        (None, None, TypeError, IN_SUMMARY.CLASSIFY),
        ([], None, TypeError, IN_SUMMARY.CLASSIFY),
        ("lead", None, TypeError, IN_SUMMARY.CLASSIFY),
        (dict(module("lead"), attributes=None), None, TypeError, IN_SUMMARY.CLASSIFY),
        (dict(module("lead"), trackable=BadTruth()), None, Failure, IN_SUMMARY.IF_TRACKABLE),
        (dict(module("lead"), trackable=True), use_classification(([], (), [])),
         AttributeError, IN_SUMMARY.ADD_MODIFY_DATE),
        (dict(module("lead"), trackable=True), use_classification(([], Dates("modifyDate"), [])),
         Failure, IN_SUMMARY.ADD_MODIFY_DATE),
        (dict(module("lead"), trackable=True), use_classification(([], Dates("createDate"), [])),
         Failure, IN_SUMMARY.ADD_CREATE_DATE),
        (dict(module("lead"), type=["unhashable"]), None, TypeError, IN_SUMMARY.STORE),
        (dict(module("lead"), type={}), None, TypeError, IN_SUMMARY.STORE),
    ],
    ids=["none", "list", "str", "attributes-none", "trackable-truth", "dates-without-append",
         "modifyDate-append", "createDate-append", "type-list", "type-dict"],
)
def test_failures_carry_the_line_of_their_step(helper, host, monkeypatch, record, setup,
                                               exc_type, step):
    if setup is not None:
        setup(helper, monkeypatch)
    host.serve([module("fine"), record])
    exc, entries = raises_at(exc_type, helper.get_mmd_meta)
    assert entries[0] == step


def test_record_with_subscription_but_no_get(helper, host):
    host.serve([NoGet(module("lead"))])
    exc, entries = raises_at(AttributeError, helper.get_mmd_meta)
    assert entries == [IN_SUMMARY.PEER_REPLICABLE]


def test_dates_are_appended_through_the_lists_own_append(helper, host, monkeypatch):
    dates = Dates()
    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", Classifier(([], dates, [])))
    host.serve([module("lead", trackable=True)])
    assert helper.get_mmd_meta()["lead"]["datetime_fields"] is dates
    assert dates.appended == ["modifyDate", "createDate"]


def test_classification_failure_has_both_entries(helper, host):
    host.serve([module("lead"), dict(module("note"), attributes=5)])
    exc, entries = raises_at(TypeError, helper.get_mmd_meta)
    assert entries == [IN_SUMMARY.CLASSIFY, IN_CLASSIFY.ITERATE]


def test_fetched_records_that_cannot_be_iterated(helper, host):
    host.document = {"hydra:totalItems": 1}  # a true count and no member list: None
    exc, entries = raises_at(TypeError, helper.get_mmd_meta)
    assert entries == [IN_SUMMARY.ITERATE]


def test_failing_iteration_of_the_fetched_records(helper, host, monkeypatch):
    failure = Failure("iteration")
    monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: Items([module("a")], end=failure))
    exc, entries = raises_at(Failure, helper.get_mmd_meta)
    assert exc is failure
    assert entries == [IN_SUMMARY.ITERATE]


def test_fetch_failure_passes_unchanged(helper, host, monkeypatch):
    failure = Failure("fetch")

    def fetch():
        raise failure

    monkeypatch.setattr(helper, "get_nuvalo_mmd", fetch)
    exc, entries = raises_at(Failure, helper.get_mmd_meta)
    assert exc is failure
    assert entries == [IN_SUMMARY.FETCH]
