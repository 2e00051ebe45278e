"""get_encrypted_searchable_fields(attribute): which attribute names land in
the encrypted, date-time and JSON-object lists."""

import copy
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import raises_at
from model import IN_CLASSIFY, model_classify
from objects import (
    BadEquality, BadEqualityResult, BadTruth, EndOfItems, Failure, Items, Text, Truthy,
)
from support import example_records, examples


@pytest.fixture
def classify(helper):
    return helper.get_encrypted_searchable_fields


def test_worked_example(classify):
    records = example_records()
    snapshot = copy.deepcopy(records)
    result = classify(records)
    assert type(result) is tuple
    assert result == (["a"], ["b", None], ["c", "d"])
    assert all(type(names) is list for names in result)
    assert records == snapshot


class Equal:
    """A value that says it equals anything."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class EqualsTruthy:
    def __eq__(self, other):
        return Truthy()

    __hash__ = object.__hash__


ENCRYPTED, DATETIME, JSON, NOWHERE = 0, 1, 2, None

PLACES = [
    # the first test that holds decides
    ({"encrypted": True, "formType": "datetime", "type": "object"}, ENCRYPTED),
    ({"formType": "datetime", "type": "object"}, DATETIME),
    ({"type": "object", "formType": "text"}, JSON),
    ({"type": "text", "formType": "object"}, JSON),
    ({"type": "object", "formType": "object"}, JSON),
    ({"type": "object"}, JSON),
    ({"formType": "object"}, JSON),
    ({"type": "text", "formType": "text"}, NOWHERE),
    ({}, NOWHERE),
    # "encrypted" by its truth value
    ({"encrypted": "false"}, ENCRYPTED),
    ({"encrypted": "0"}, ENCRYPTED),
    ({"encrypted": 2}, ENCRYPTED),
    ({"encrypted": -1.5}, ENCRYPTED),
    ({"encrypted": [0]}, ENCRYPTED),
    ({"encrypted": Truthy()}, ENCRYPTED),
    ({"encrypted": False, "formType": "datetime"}, DATETIME),
    ({"encrypted": 0, "formType": "datetime"}, DATETIME),
    ({"encrypted": "", "type": "object"}, JSON),
    ({"encrypted": None}, NOWHERE),
    ({"encrypted": 0.0}, NOWHERE),
    ({"encrypted": []}, NOWHERE),
    ({"encrypted": {}}, NOWHERE),
    # texts match exactly, by ==
    ({"formType": "DateTime"}, NOWHERE),
    ({"formType": "Datetime"}, NOWHERE),
    ({"formType": "datetime "}, NOWHERE),
    ({"formType": " datetime"}, NOWHERE),
    ({"formType": "date-time"}, NOWHERE),
    ({"formType": "datetimes"}, NOWHERE),
    ({"formType": "datetim"}, NOWHERE),
    ({"formType": "dateti\u00e9e"}, NOWHERE),
    ({"formType": "d\u0101tetime"}, NOWHERE),
    ({"type": "Object"}, NOWHERE),
    ({"type": "object\n"}, NOWHERE),
    ({"formType": "OBJECT"}, NOWHERE),
    ({"formType": b"datetime"}, NOWHERE),
    ({"type": b"object"}, NOWHERE),
    ({"formType": ["datetime"]}, NOWHERE),
    ({"formType": 1, "type": True}, NOWHERE),
    ({"formType": None, "type": None}, NOWHERE),
    ({"formType": "".join(["date", "time"])}, DATETIME),  # equal, not the same object
    ({"formType": Text("datetime")}, DATETIME),
    ({"type": Text("object")}, JSON),
    ({"formType": Text("object ")}, NOWHERE),
    # a value's own equality decides
    ({"formType": Equal()}, DATETIME),
    ({"type": Equal()}, JSON),
    ({"formType": EqualsTruthy()}, DATETIME),
]


@pytest.mark.parametrize("fields, place", PLACES)
def test_where_one_record_lands(classify, fields, place):
    name = Text("field")
    result = classify([dict(fields, name=name)])
    expected = ([], [], [])
    if place is not None:
        expected[place].append(name)
        assert result[place][0] is name
    assert result == expected


class Record:
    """An attribute record that is no dict: records the keys asked for."""

    def __init__(self, **values):
        self.values = values
        self.asked = []

    def get(self, key):
        self.asked.append(key)
        return self.values.get(key)


@pytest.mark.parametrize(
    "values, asked",
    [
        ({"encrypted": True, "formType": "datetime", "name": "a"}, ["encrypted", "name"]),
        ({"formType": "datetime", "type": "object", "name": "b"},
         ["encrypted", "formType", "name"]),
        ({"type": "object", "formType": "object", "name": "c"},
         ["encrypted", "formType", "type", "name"]),
        ({"formType": "object", "name": "d"},
         ["encrypted", "formType", "type", "formType", "name"]),
        ({"name": "e", "formType": "text"}, ["encrypted", "formType", "type", "formType"]),
    ],
    ids=["encrypted", "datetime", "json-by-type", "json-by-formType", "passed-over"],
)
def test_keys_read_for_each_outcome(classify, values, asked):
    record = Record(**values)
    classify([record])
    assert record.asked == asked


def test_get_is_looked_up_for_every_read(classify):
    calls = []

    class Swapping:
        def get(self, key):
            calls.append(("class", key))
            # every later read must find this instance attribute
            self.get = lambda key: calls.append(("instance", key)) or "object"
            return None

    assert classify([Swapping()]) == ([], [], ["object"])
    assert calls == [("class", "encrypted"), ("instance", "formType"), ("instance", "type"),
                     ("instance", "name")]


def test_names_are_the_records_own_objects_in_iteration_order(classify):
    first, second = Text("dup"), Text("dup")
    other = object()
    result = classify([
        {"name": first, "encrypted": 1},
        {"name": other, "type": "object"},
        {"name": second, "encrypted": 1},
        {"encrypted": 1},
        {"name": 42, "formType": "datetime"},
    ])
    assert result == ([first, second, None], [42], [other])
    assert result[0][0] is first and result[0][1] is second
    assert result[2][0] is other


def test_iterables_of_every_kind(classify):
    records = [{"name": "a", "encrypted": 1}, {"name": "b", "formType": "datetime"}]
    expected = (["a"], ["b"], [])
    assert classify(tuple(records)) == expected
    assert classify(iter(records)) == expected
    generator = (record for record in records)
    assert classify(generator) == expected
    assert list(generator) == []
    assert classify([]) == classify(()) == classify(iter([])) == ([], [], [])
    assert classify({}) == ([], [], [])


def test_stop_iteration_subclass_ends_the_records(classify):
    records = Items([{"name": "a", "encrypted": 1}], end=EndOfItems)
    assert classify(records) == (["a"], [], [])


def test_results_are_new_on_every_call(classify):
    records = [{"name": "a", "encrypted": 1}]
    first = classify(records)
    first[0].append("extra")
    first[1].append("extra")
    second = classify(records)
    assert second == (["a"], [], [])
    assert not {id(names) for names in first} & {id(names) for names in second}
    assert len({id(names) for names in classify([])}) == 3


class FailingRecord:
    """A record whose get raises at the `at`-th read of `key`."""

    def __init__(self, values, key, at=1):
        self.values, self.key, self.at = values, key, at

    def get(self, key):
        if key == self.key:
            self.at -= 1
            if self.at == 0:
                raise Failure(key)
        return self.values.get(key)


@pytest.mark.parametrize(
    "record, step",
    [
        ({"encrypted": BadTruth()}, IN_CLASSIFY.IF_ENCRYPTED),
        (FailingRecord({}, "encrypted"), IN_CLASSIFY.IF_ENCRYPTED),
        (FailingRecord({"encrypted": 1}, "name"), IN_CLASSIFY.ADD_ENCRYPTED),
        ({"formType": BadEquality()}, IN_CLASSIFY.IF_DATETIME),
        ({"formType": BadEqualityResult()}, IN_CLASSIFY.IF_DATETIME),
        (FailingRecord({}, "formType"), IN_CLASSIFY.IF_DATETIME),
        (FailingRecord({"formType": "datetime"}, "name"), IN_CLASSIFY.ADD_DATETIME),
        ({"type": BadEquality()}, IN_CLASSIFY.IF_JSON),
        ({"type": BadEqualityResult()}, IN_CLASSIFY.IF_JSON),
        ({"formType": BadEquality("object")}, IN_CLASSIFY.IF_JSON),
        (FailingRecord({}, "type"), IN_CLASSIFY.IF_JSON),
        (FailingRecord({}, "formType", at=2), IN_CLASSIFY.IF_JSON),
        (FailingRecord({"type": "object"}, "name"), IN_CLASSIFY.ADD_JSON),
        (FailingRecord({"formType": "object"}, "name"), IN_CLASSIFY.ADD_JSON),
    ],
)
def test_failures_carry_the_line_of_their_step(classify, record, step):
    exc, entries = raises_at(Failure, classify, [{"name": "ok", "encrypted": 1}, record])
    assert entries == [step]


@pytest.mark.parametrize("record", ["abc", "", 5, [1], None, ("name",)])
def test_record_without_get_raises_attribute_error(classify, record):
    exc, entries = raises_at(AttributeError, classify, [{"name": "ok"}, record])
    assert entries == [IN_CLASSIFY.IF_ENCRYPTED]


def test_dict_of_records_is_iterated_over_its_keys(classify):
    exc, entries = raises_at(AttributeError, classify, {"a": {"name": "a"}})
    assert entries == [IN_CLASSIFY.IF_ENCRYPTED]


@pytest.mark.parametrize("attribute", [None, 5, object()])
def test_argument_that_cannot_be_iterated(classify, attribute):
    exc, entries = raises_at(TypeError, classify, attribute)
    assert entries == [IN_CLASSIFY.ITERATE]


def test_iterator_failure_passes_unchanged(classify):
    failure = Failure("iteration")
    seen = []

    def records():
        yield Record(name="a", encrypted=1)
        seen.append("after first")
        raise failure

    exc, entries = raises_at(Failure, classify, records())
    assert exc is failure
    assert entries == [IN_CLASSIFY.ITERATE]
    assert seen == ["after first"]


def test_failure_in_iter_itself(classify):
    exc, entries = raises_at(Failure, classify, Items([], iter_fails=True))
    assert entries == [IN_CLASSIFY.ITERATE]


VALUES = st.sampled_from(
    [None, True, False, 0, 1, 0.0, "", "x", "datetime", "object", "Object", "datetime ",
     "encrypted", "name", [], [1], {}])
RECORDS = st.lists(st.dictionaries(
    st.sampled_from(["encrypted", "formType", "type", "name", "Name", "other", "typ"]),
    VALUES))


@settings(max_examples=examples(300), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(records=RECORDS)
def test_decoded_records_classify_as_their_values_say(helper, records):
    """Records as a JSON decoder makes them (sharing one key object per text
    across records) or built one by one, in any mix of keys."""
    decoded = json.loads(json.dumps(records))
    expected = model_classify(records)
    assert helper.get_encrypted_searchable_fields(decoded) == expected
    assert helper.get_encrypted_searchable_fields(records) == expected


def _in_place(record):
    record["formType"] = "datetime"


def _moved(record):
    del record["formType"]
    record["formType"] = "datetime"


def _removed(record):
    del record["formType"]


def _rebuilt(record):
    data = dict(record)
    record.clear()
    record.update(reversed(list(data.items())))
    record["formType"] = "datetime"
    record["name"] = "renamed"


class _Rearranges:
    """An "encrypted" value whose truth test (false) first changes the record."""

    def __init__(self, change):
        self.change = change
        self.record = None

    def __bool__(self):
        self.change(self.record)
        return False


@pytest.mark.parametrize("change, expected", [
    (_in_place, ([], ["c"], [])),
    (_moved, ([], ["c"], [])),
    (_removed, ([], [], [])),
    (_rebuilt, ([], ["renamed"], [])),
], ids=["value replaced", "key moved to the end", "key removed", "record rebuilt"])
def test_decoded_record_changed_while_it_is_read(classify, change, expected):
    """Records that share their key objects are read in place; a record that
    changes under the reads is read as it is now."""
    records = json.loads(json.dumps([
        {"name": n, "encrypted": False, "formType": "text", "type": "text"}
        for n in "abcd"]))
    hook = _Rearranges(change)
    hook.record = records[2]
    records[2]["encrypted"] = hook
    assert classify(records) == expected
