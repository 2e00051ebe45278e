"""Properties over random documents: the three functions agree with a small
model written in plain Python (results, the objects they are built from,
exceptions, and the traceback entries with their lines), and the same data
given as exact dicts, JSON-decoded dicts, dict subclasses and mappings that
are not dicts gives the same outcome."""

import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import plain as plain_statement
from model import model_classify, model_fetch, model_summary
from objects import Items, Record, module_entries
from support import outcome, examples

# -- comparing outcomes -------------------------------------------------------


def reachable(obj, found=None):
    """The ids of every object in `obj`, itself included."""
    found = set() if found is None else found
    if id(obj) in found:
        return found
    found.add(id(obj))
    if isinstance(obj, (dict, Record)):
        for key, value in (obj._data if isinstance(obj, Record) else obj).items():
            reachable(key, found)
            reachable(value, found)
    elif isinstance(obj, (list, tuple)):
        for item in obj:
            reachable(item, found)
    return found


def assert_same_result(real, model, given):
    """The same structure; every object taken from `given` the very same
    object; the new containers shared exactly where the model shares them."""
    from_input = reachable(given)
    pairs, reverse = {}, {}

    def same(r, m):
        if id(m) in from_input or id(r) in from_input:
            assert r is m
            return
        assert type(r) is type(m)
        if isinstance(m, (dict, list, tuple)):
            assert pairs.setdefault(id(m), r) is r, "shared in the model only"
            assert reverse.setdefault(id(r), m) is m, "shared in the result only"
            assert len(r) == len(m)
            if isinstance(m, dict):
                for (rk, rv), (mk, mv) in zip(r.items(), m.items()):
                    same(rk, mk)
                    same(rv, mv)
            else:
                for ri, mi in zip(r, m):
                    same(ri, mi)
        else:
            assert r == m

    same(real, model)


def assert_agree(real, model, given):
    assert real[0] == model[0], (real, model)
    if real[0] == "result":
        assert_same_result(real[1], model[1], given)
    else:
        r, m = real[1], model[1]
        assert type(r) is type(m) and r.args == m.args, (r, m)
        assert module_entries(r) == m.model_entries


def plain(value):
    if isinstance(value, (dict, Record)):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(plain(item) for item in value)
    return value


def shape(result):
    """What an outcome is, whatever kind of mapping the data came in."""
    kind, value = result
    if kind == "raised":
        return (type(value), str(value), tuple(module_entries(value)))
    return repr(plain(value))


# -- the data -----------------------------------------------------------------


class SubDict(dict):
    pass


class PyGetDict(dict):
    """A dict whose reads go through Python code."""

    def get(self, key, default=None):
        return super().get(key, default)

    def __getitem__(self, key):
        return super().__getitem__(key)


def as_kind(data, kind):
    """`data` with every dict in it made into a mapping of `kind`; all
    other objects stay the same objects."""
    if kind == "json":
        return json.loads(json.dumps(data))
    if isinstance(data, dict):
        converted = {key: as_kind(value, kind) for key, value in data.items()}
        return {"dict": dict, "subclass": SubDict, "python get": PyGetDict,
                "mapping": Record}[kind](converted)
    if isinstance(data, list):
        return [as_kind(item, kind) for item in data]
    if isinstance(data, tuple):
        return tuple(as_kind(item, kind) for item in data)
    return data


KINDS = ("dict", "json", "subclass", "python get", "mapping")


def mostly(usual, rare, weight):
    """`usual` about `weight` times as often as `rare`.  (Drawn by index,
    so that the repr that hypothesis makes of a strategy does not hold
    `usual`'s `weight` times.)"""
    return st.sampled_from(range(weight + 1)).flatmap(
        lambda index: rare if index == weight else usual)


TEXTS = st.sampled_from(["", "x", "datetime", "object", "Datetime", "object ", "OBJECT",
                         "0", "lead", "rules"])
VALUES = st.one_of(st.none(), st.booleans(), st.integers(-2, 2), TEXTS,
                   st.sampled_from([0.0, 1.5]), st.lists(st.integers(0, 1), max_size=1))
# The keys that the classification compares hold one of its texts more often.
COMPARED = mostly(TEXTS, VALUES, 2)
ATTRIBUTE = st.fixed_dictionaries({}, optional={"encrypted": VALUES, "formType": COMPARED,
                                                "type": COMPARED, "name": VALUES,
                                                "other": VALUES})
NOT_A_RECORD = st.sampled_from([None, "text", 3])


ATTRIBUTES = mostly(st.one_of(st.lists(mostly(ATTRIBUTE, NOT_A_RECORD, 30), max_size=6),
                              st.lists(ATTRIBUTE, max_size=3).map(tuple)),
                    st.sampled_from([None, 7]), 15)
TYPES = mostly(st.sampled_from(["lead", "deal", "rules", "workflows", "rule_collections",
                                1, True, None, ""]),
               st.just([]), 30)


@st.composite
def modules(draw, complete=False):
    record = {"type": draw(TYPES), "displayName": draw(VALUES),
              "attributes": draw(ATTRIBUTES)}
    for key in ("peerReplicable", "trackable"):
        if draw(st.booleans()):
            record[key] = draw(VALUES)
    if not complete:
        # Now and then without one of the keys that must be there.
        dropped = draw(st.sampled_from([None] * 30 + ["type", "displayName", "attributes"]))
        record.pop(dropped, None)
    return record


MEMBERS = mostly(st.one_of(st.lists(mostly(modules(), NOT_A_RECORD, 30), max_size=5),
                           st.lists(modules(), max_size=3).map(tuple)),
                 st.sampled_from([None, 5]), 15)


@st.composite
def documents(draw):
    document = {}
    if draw(st.integers(0, 19)):
        document["hydra:totalItems"] = draw(mostly(st.integers(1, 3), VALUES, 3))
    if draw(st.integers(0, 19)):
        document["hydra:member"] = draw(MEMBERS)
    if draw(st.booleans()):
        document["other"] = draw(VALUES)
    return document


HOSTS = mostly(st.just("platform.example"), st.sampled_from([None, 5, "a/"]), 20)

properties = settings(max_examples=examples(150), deadline=None,
                      suppress_health_check=[HealthCheck.function_scoped_fixture,
                                             HealthCheck.too_slow])


def in_every_kind(data, run):
    """Runs `run(data as kind)` for every kind; checks each against the
    model inside `run` and that all kinds end alike."""
    shapes = {}
    for kind in KINDS:
        if kind == "json" and not json_safe(data):
            continue
        shapes[kind] = shape(run(as_kind(data, kind)))
    assert len(set(shapes.values())) == 1, shapes


def json_safe(data):
    try:
        return json.loads(json.dumps(data)) == data
    except (TypeError, ValueError):
        return False


# -- the properties -----------------------------------------------------------


@properties
@given(attribute=ATTRIBUTES)
def test_classification_agrees_with_the_model(helper, attribute):
    def run(given):
        real = outcome(lambda: helper.get_encrypted_searchable_fields(given))
        assert_agree(real, outcome(lambda: model_classify(given)), given)
        return real
    in_every_kind(attribute, run)


@properties
@given(document=documents(), configured_host=HOSTS)
def test_fetch_agrees_with_the_model(helper, host, document, configured_host):
    host.config.host = configured_host

    def run(given):
        host.document = given
        real = outcome(helper.get_nuvalo_mmd)
        assert_agree(real, outcome(lambda: model_fetch(vars(helper))), given)
        return real
    in_every_kind(document, run)


@properties
@given(document=documents())
def test_summary_agrees_with_the_model(helper, host, document):
    def run(given):
        host.document = given
        real = outcome(helper.get_mmd_meta)
        assert_agree(real, outcome(lambda: model_summary(vars(helper))), given)
        return real
    in_every_kind(document, run)


@properties
@given(attribute=ATTRIBUTES, document=documents(), configured_host=HOSTS)
def test_the_model_and_the_module_agree_with_the_plain_statement(
        helper, host, monkeypatch, attribute, document, configured_host):
    """plain.py's functions, the rule as a host team writes it, end as the
    step-by-step model and the module do, and the summary makes the same
    requests: the same result, its objects shared alike, or the same
    exception with the same words (those of plain Python, which the
    module's are on these inputs)."""
    host.config.host = configured_host
    for name in ("config", "API_PREFIX", "_make_request"):
        monkeypatch.setattr(plain_statement, name, getattr(helper, name))

    def requested(call):
        del host.requests[:]
        return outcome(call), list(host.requests)

    def assert_same(other, written, given):
        assert other[0] == written[0], (other, written)
        if written[0] == "result":
            assert_same_result(other[1], written[1], given)
        else:
            assert (type(other[1]), other[1].args) == (type(written[1]), written[1].args)

    def classify(given):
        written = outcome(plain_statement.get_encrypted_searchable_fields, given)
        assert_same(outcome(model_classify, given), written, given)
        real = outcome(helper.get_encrypted_searchable_fields, given)
        assert_same(real, written, given)
        return real
    in_every_kind(attribute, classify)

    def run(given):
        host.document = given
        written, requests = requested(plain_statement.get_mmd_meta)
        model, model_requests = requested(lambda: model_summary(vars(helper)))
        real, real_requests = requested(helper.get_mmd_meta)
        assert model_requests == real_requests == requests
        assert_same(model, written, given)
        assert_same(real, written, given)
        return real
    in_every_kind(document, run)


CONTAINERS = {
    "tuple": tuple,
    "list": list,
    "iterator": iter,
    "iterable": Items,
    "failing iterable": lambda items: Items(items, end=LookupError),
}


@properties
@given(members=st.lists(modules(complete=True), min_size=1, max_size=3),
       container=st.sampled_from(sorted(CONTAINERS)),
       size=st.integers(0, 5), item_kind=st.sampled_from([list, tuple]))
def test_unpacking_a_substituted_classification_agrees_with_the_model(
        helper, host, monkeypatch, members, container, size, item_kind):
    def classify(attribute):
        return CONTAINERS[container]([item_kind() for _ in range(size)])

    monkeypatch.setattr(helper, "get_encrypted_searchable_fields", classify)
    host.serve(members)
    real = outcome(helper.get_mmd_meta)
    model = outcome(lambda: model_summary(vars(helper), classify))
    assert_agree(real, model, members)
