"""Records and sequences of every kind give the same results, exceptions and
traceback lines: exact dicts, lists and tuples are read in place, anything
else through its own protocol (get, subscription, iteration)."""

import gc
import sys

import pytest

from model import IN_CLASSIFY, IN_SUMMARY
from objects import BadEquality, BadTruth, Failure, Items, Record, Text, Truthy
from support import (SYSTEM_NAMES, described, entry, example_records, interpreter_error,
                     summary_of)


class RecordDict(dict):
    pass


RECORD_KINDS = {"dict": dict, "dict-subclass": RecordDict, "mapping": Record}


class RecordList(list):
    pass


class RecordTuple(tuple):
    pass


SEQUENCE_KINDS = {
    "list": list,
    "tuple": tuple,
    "list-subclass": RecordList,
    "tuple-subclass": RecordTuple,
    "generator": lambda items: (item for item in items),
    "iterable": Items,
}


def attributes_of(kind, records):
    return [RECORD_KINDS[kind](record) for record in records]


CLASSIFICATIONS = [
    (
        [
            *example_records(),
            {"name": "f", "encrypted": "no", "extra": 1},
            {"name": "g", "encrypted": 0, "formType": "Datetime", "type": "Object"},
        ],
        ("result", (["a", "f"], ["b", None], ["c", "d"])),
    ),
    ([], ("result", ([], [], []))),
    ([{"name": "a", "encrypted": 1}, {"name": "b", "encrypted": BadTruth()}],
     ("raised", Failure, "truth", [IN_CLASSIFY.IF_ENCRYPTED])),
    ([{"name": "a", "encrypted": 1}, {"name": "b", "formType": BadEquality()}],
     ("raised", Failure, str(Failure("eq", "datetime")), [IN_CLASSIFY.IF_DATETIME])),
    ([{"name": "b", "type": BadEquality()}],
     ("raised", Failure, str(Failure("eq", "object")), [IN_CLASSIFY.IF_JSON])),
]


@pytest.mark.parametrize("kind", RECORD_KINDS)
@pytest.mark.parametrize("records, expected", CLASSIFICATIONS)
def test_classification_of_every_record_kind(helper, kind, records, expected):
    got = described(helper.get_encrypted_searchable_fields, attributes_of(kind, records))
    assert got == expected


@pytest.mark.parametrize("sequence", SEQUENCE_KINDS)
@pytest.mark.parametrize("records, expected", CLASSIFICATIONS)
def test_classification_of_every_sequence_kind(helper, sequence, records, expected):
    got = described(helper.get_encrypted_searchable_fields, SEQUENCE_KINDS[sequence](records))
    assert got == expected


FINE = {"type": "fine", "displayName": "Fine", "attributes": []}

SUMMARIES = [
    (
        [
            {"type": "lead", "displayName": "Lead", "peerReplicable": True, "trackable": 1,
             "attributes": [{"name": "s", "encrypted": True},
                            {"name": "due", "formType": "datetime"},
                            {"name": "j", "formType": "object"}]},
            {"type": "note", "displayName": "Note", "peerReplicable": None, "trackable": "",
             "attributes": [{"name": "t", "type": "object"}]},
            {"type": "rules", "displayName": "Rules", "attributes": []},
            {"type": "lead", "displayName": "Lead again", "trackable": False, "attributes": []},
        ],
        ("result", summary_of([
            ("lead", entry("Lead again")),
            ("note", entry("Note", peer_replicable=None, json_field=["t"])),
            ("rules", None),
        ])),
    ),
    (
        [{"type": "lead", "displayName": "Lead", "trackable": True,
          "attributes": [{"name": "modifyDate", "formType": "datetime"}]}],
        ("result", summary_of({"lead": entry(
            "Lead", datetime=["modifyDate", "modifyDate", "createDate"])})),
    ),
    ([], ("result", summary_of({}))),
    ([FINE, {"type": "x", "displayName": "X"}],
     ("raised", KeyError, "'attributes'", [IN_SUMMARY.CLASSIFY])),
    ([FINE, {"attributes": []}],
     ("raised", KeyError, "'displayName'", [IN_SUMMARY.ENTRY])),
    ([FINE, {"displayName": "X", "attributes": []}],
     ("raised", KeyError, "'type'", [IN_SUMMARY.STORE])),
    ([FINE, {"type": "x", "displayName": "X", "trackable": BadTruth(), "attributes": []}],
     ("raised", Failure, "truth", [IN_SUMMARY.IF_TRACKABLE])),
    ([FINE, {"type": ["x"], "displayName": "X", "attributes": []}],
     ("raised", *interpreter_error(lambda: {}.__setitem__(["x"], None)), [IN_SUMMARY.STORE])),
    ([FINE, {"type": "x", "displayName": "X", "attributes": [{"encrypted": BadTruth()}]}],
     ("raised", Failure, "truth", [IN_SUMMARY.CLASSIFY, IN_CLASSIFY.IF_ENCRYPTED])),
]


def modules_of(kind, records):
    converted = []
    for record in records:
        record = dict(record)
        if "attributes" in record:
            record["attributes"] = attributes_of(kind, record["attributes"])
        converted.append(RECORD_KINDS[kind](record))
    return converted


@pytest.mark.parametrize("kind", RECORD_KINDS)
@pytest.mark.parametrize("records, expected", SUMMARIES)
def test_summary_of_every_record_kind(helper, host, monkeypatch, kind, records, expected):
    fetched = modules_of(kind, records)
    monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: fetched)
    got = described(helper.get_mmd_meta)
    assert got == expected
    if got[0] == "result":
        assert list(got[1]) == list(expected[1])


@pytest.mark.parametrize("sequence", SEQUENCE_KINDS)
@pytest.mark.parametrize("records, expected", SUMMARIES)
def test_summary_of_every_sequence_kind(helper, host, monkeypatch, sequence, records, expected):
    monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: SEQUENCE_KINDS[sequence](records))
    got = described(helper.get_mmd_meta)
    assert got == expected
    if got[0] == "result":
        assert list(got[1]) == list(expected[1])


def test_dict_subclass_methods_are_used(helper, host):
    class Attribute(dict):
        def get(self, key, *default):
            return "datetime" if key == "formType" else dict.get(self, key, *default)

    class Module(dict):
        def __getitem__(self, key):
            return "Overridden" if key == "displayName" else dict.__getitem__(self, key)

        def get(self, key, *default):
            return True if key == "trackable" else dict.get(self, key, *default)

    attributes = [Attribute(name="a", type="object")]
    assert helper.get_encrypted_searchable_fields(attributes) == ([], ["a"], [])
    host.serve([Module(type="lead", displayName="Lead", attributes=attributes)])
    assert helper.get_mmd_meta()["lead"] == entry(
        "Overridden", datetime=["a", "modifyDate", "createDate"])


def test_value_that_empties_its_record_and_list_while_compared(helper):
    """A value's own comparison may drop the record that holds it and the
    list that holds the record; the reads that follow see the change."""
    attributes = []

    class Dropping:
        def __init__(self, result):
            self.result = result

        def __eq__(self, other):
            attributes[0].clear()
            del attributes[:]
            gc.collect()
            return self.result

        __hash__ = object.__hash__

    for result, expected in [(True, ([], [None], [])), (False, ([], [], []))]:
        # the list holds the only reference to the record, the record the only
        # one to the value
        attributes[:] = [{"name": "x" * 40, "formType": Dropping(result)},
                         {"name": "never read", "encrypted": 1}]
        assert helper.get_encrypted_searchable_fields(attributes) == expected


def test_records_added_while_the_loop_runs_are_classified(helper):
    attributes = []

    class Growing:
        def __bool__(self):
            attributes.append({"name": "added", "type": "object"})
            return False

    attributes.append({"name": "first", "encrypted": Growing()})
    assert helper.get_encrypted_searchable_fields(attributes) == ([], [], ["added"])
    assert len(attributes) == 2


def test_module_records_added_or_removed_while_the_loop_runs(helper, host, monkeypatch):
    fetched = []

    class Changing(dict):
        def get(self, key, *default):
            if key == "trackable":
                fetched.append({"type": "added", "displayName": "Added", "attributes": []})
                del fetched[1]  # the record that followed this one
            return dict.get(self, key, *default)

    fetched[:] = [Changing(type="a", displayName="A", attributes=[]),
                  {"type": "removed", "displayName": "Removed", "attributes": []}]
    monkeypatch.setattr(helper, "get_nuvalo_mmd", lambda: fetched)
    assert list(helper.get_mmd_meta()) == ["a", "added", *SYSTEM_NAMES]


def test_key_objects_of_records_dropped_during_the_call(helper):
    """Records made one by one have key objects of their own; once earlier
    records are gone, later records are still read by the same texts."""
    attributes = []

    def fresh(text):
        return "".join(list(text))  # an equal str, not the interned literal

    class Clearing:
        def __bool__(self):
            del attributes[:]
            gc.collect()
            # new texts of the same sizes, where the dropped keys were
            self.texts = [fresh("%0*d" % (size, n)) for n in range(2000) for size in (4, 8, 9)]
            # the loop goes on at the fourth place
            attributes.extend([None, None, None])
            attributes.append({fresh("name"): "late", fresh("formType"): "datetime"})
            return False

    for name in ("first", "second"):
        attributes.append({fresh("name"): name, fresh("encrypted"): 0,
                           fresh("formType"): "text", fresh("type"): "text"})
    attributes.append({"name": "third", "encrypted": Clearing(), "type": "object"})
    assert helper.get_encrypted_searchable_fields(attributes) == ([], ["late"], ["third"])


@pytest.mark.parametrize("kind", RECORD_KINDS)
def test_calls_keep_no_references_to_what_they_read(helper, host, kind):
    names = [Text("field%d" % i) for i in range(5)]
    values = [Text("datetime"), Text("object"), Text("object"), Text("text"), Truthy()]
    attributes = attributes_of(kind, [
        {"name": names[0], "encrypted": values[4]},
        {"name": names[1], "formType": values[0]},
        {"name": names[2], "type": values[1]},
        {"name": names[3], "formType": values[2]},
        {"name": names[4], "formType": values[3]},
    ])
    display_name, type_, flag = Text("Lead"), Text("lead"), Text("yes")
    good = RECORD_KINDS[kind]({"type": type_, "displayName": display_name,
                               "attributes": attributes, "peerReplicable": flag,
                               "trackable": values[4]})
    bad = RECORD_KINDS[kind]({"type": type_, "displayName": display_name,
                              "attributes": attributes, "trackable": BadTruth()})
    members = [good]
    failing = [good, bad]
    document = host.serve(members)
    tracked = [*names, *values, *attributes, attributes, display_name, type_, flag, good, bad,
               members, failing, document]

    def counts():
        gc.collect()
        return [sys.getrefcount(obj) for obj in tracked]

    before = counts()
    for _ in range(20):
        helper.get_mmd_meta()
        helper.get_encrypted_searchable_fields(attributes)
        helper.get_encrypted_searchable_fields(iter(attributes))
    host.document = {"hydra:totalItems": 2, "hydra:member": failing}
    for _ in range(20):
        try:
            helper.get_mmd_meta()
        except Failure:
            pass
    host.document = document
    assert counts() == before
