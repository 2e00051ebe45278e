"""Every way through the module's three functions, as a table of cases.

A case builds its data and host bindings once (`build(env)`) and returns a
callable that makes one call of the module; the call can be repeated and
behaves the same every time, so the same table drives the reference-leak,
allocation-failure and hostile-object tests.  Each case names what the call
gives: a result (or a check of it), or an exception with its text and the
traceback entries that the module adds (as the steps named in model.py).
The plain cases say at least which exception they end in; the hostile ones
say everything.  Every case watches the objects it hands the call, whose
reference counts the leak test compares, or says why it has none.
"""

import gc
from functools import partial

import pytest

from model import CLASSIFY, FETCH, IN_CLASSIFY, IN_FETCH, IN_SUMMARY
from objects import (
    BadEquality, BadEqualityResult, BadHash, BadText, BadTruth, Collides, EndOfItems, Failure,
    Hook, Hooked, Items, NoGet, Raising, Record, attr, keyed, module, module_entries,
)
from support import TOO_FEW, TOO_MANY, entry, run_to_recursion_limit, summary_of


class KeepLast(list):
    """A log that keeps only its last entry, so that repeated calls leave
    the host's records as they found them."""

    def append(self, item):
        self[:] = [item]


class Env:
    """What a case builds against: the module, the stand-in host, and the
    objects to watch for reference counts."""

    def __init__(self, helper, host, monkeypatch):
        self.helper = helper
        self.host = host
        self.monkeypatch = monkeypatch
        self.watched = []
        host.requests = KeepLast()
        host.config.calls = KeepLast()

    def watch(self, *objects):
        self.watched.extend(objects)
        return objects[0] if len(objects) == 1 else objects

    def set(self, name, value):
        self.monkeypatch.setattr(self.helper, name, value)

    def delete(self, name):
        self.monkeypatch.delattr(self.helper, name)

    def serve(self, members):
        self.watch(members)
        self.watch(self.host.serve(members))
        return members

    def answer(self, document):
        """Makes the host's request function return `document`."""
        self.host.document = self.watch(document)
        return document


# -- data the cases are made of (the objects themselves are in objects.py) --


def generate(items):
    # Not a generator expression: see "no function objects" below.
    for item in items:
        yield item


def names(prefix, count):
    """New (not interned) texts, so that their reference counts mean something."""
    return ["".join([prefix, str(i)]) for i in range(count)]


def worked_example():
    a, b, c, d, e = names("field", 5)
    return [
        attr(a, encrypted=True, formType="datetime"),
        attr(b, formType="datetime", type="object"),
        attr(c, type="object"),
        attr(d, type="text", formType="object"),
        attr(e, formType="text"),
        {"formType": "datetime"},
    ]


# -- the table ----------------------------------------------------------------


class Case:
    def __init__(self, build, raises=None, message=None, args=None, entries=None,
                 result=None, check=None, repeat=1.0, nothing_to_watch=None):
        self.build = build
        self.id = build.__name__
        self.raises = raises
        self.message = message   # str(exception)
        self.args = args         # exception.args
        self.entries = entries   # [model.Entry], outermost first, or a predicate
        self.result = result     # expected result
        self.check = check       # check(result, env) for results not given as a value
        self.repeat = repeat     # share of the usual repetitions (expensive cases)
        # Why the call is handed no object whose reference count can be
        # watched (`env.watch`); None for the cases that watch some.
        self.nothing_to_watch = nothing_to_watch

    def verify(self, outcome, env):
        """Asserts that `outcome` (("result", value) or ("raised", exc)) is
        what this case says."""
        kind, value = outcome
        if self.raises is None:
            assert kind == "result", "raised %r" % (value,)
            if self.check is not None:
                self.check(value, env)
            elif self.result is not None:
                assert value == self.result
            return
        assert kind == "raised", "returned %r" % (value,)
        assert type(value) is self.raises, repr(value)
        if self.message is not None:
            assert str(value) == self.message
        if self.args is not None:
            assert value.args == self.args
        if self.entries is not None:
            got = module_entries(value)
            if callable(self.entries):
                assert self.entries(got), got
            else:
                assert got == list(self.entries)


PLAIN = []     # the functions' ordinary results and failures
HOSTILE = []   # objects that fight back, with everything that the call gives


def plain(raises=None, **kw):
    def register(build):
        PLAIN.append(Case(build, raises, **kw))
        return build
    return register


def hostile(raises=None, **kw):
    def register(build):
        HOSTILE.append(Case(build, raises, **kw))
        return build
    return register


def params(cases):
    return [pytest.param(case, id=case.id) for case in cases]


def watching(cases):
    """The cases that hand the call objects to watch."""
    return [case for case in cases if case.nothing_to_watch is None]


# The calls make no function objects of their own (no lambda, no nested def,
# no generator expression run in the call): CPython 3.12 and 3.13.0 crash
# when making a function runs out of memory.


# ---- get_nuvalo_mmd: results


@plain()
def fetch_members(env):
    env.serve(env.watch([module("lead"), module("deal")]))
    return env.helper.get_nuvalo_mmd


@plain()
def fetch_zero_total(env):
    env.answer({"hydra:totalItems": 0, "hydra:member": env.watch([module("lead")])})
    return env.helper.get_nuvalo_mmd


@plain()
def fetch_no_total(env):
    env.answer({"hydra:member": env.watch([module("lead")])})
    return env.helper.get_nuvalo_mmd


@plain()
def fetch_no_member(env):
    env.answer({"hydra:totalItems": "0"})
    return env.helper.get_nuvalo_mmd


@plain()
def fetch_mapping_document(env):
    env.answer(Record({"hydra:totalItems": 2, "hydra:member": env.watch([module("a")])}))
    return env.helper.get_nuvalo_mmd


# ---- get_nuvalo_mmd: failures


@plain(TypeError)
def fetch_given_an_argument(env):
    argument = env.watch([])
    return lambda: env.helper.get_nuvalo_mmd(argument)


@plain(TypeError)
def fetch_given_a_keyword(env):
    argument = env.watch([])
    return lambda: env.helper.get_nuvalo_mmd(x=argument)


@plain(NameError, message="name 'config' is not defined", entries=[IN_FETCH.HOST],
       nothing_to_watch="it fails at its first read, of the missing config")
def fetch_without_config(env):
    env.delete("config")
    return env.helper.get_nuvalo_mmd


@plain(Failure, args=("get", "dravix"), entries=[IN_FETCH.HOST])
def fetch_config_raises(env):
    env.set("config", env.watch(Raising({}, get_fails=("dravix",))))
    return env.helper.get_nuvalo_mmd


@plain(AttributeError, entries=[IN_FETCH.HOST])
def fetch_config_without_get(env):
    env.set("config", env.watch(object()))
    return env.helper.get_nuvalo_mmd


def _host_not_text(name, host):
    def build(env):
        env.host.config.host = host
        env.watch(env.host.config)
        return env.helper.get_nuvalo_mmd
    build.__name__ = name
    PLAIN.append(Case(build, TypeError, entries=[IN_FETCH.HOST]))


_host_not_text("fetch_host_none", None)
_host_not_text("fetch_host_a_number", 5)


@plain(NameError, message="name 'API_PREFIX' is not defined", entries=[IN_FETCH.PREFIX])
def fetch_without_prefix(env):
    env.watch(env.host.config)
    env.delete("API_PREFIX")
    return env.helper.get_nuvalo_mmd


def _prefix_not_text(name, make_prefix):
    # Its addition to the host is part of the first statement.
    def build(env):
        env.watch(env.host.config)
        env.set("API_PREFIX", env.watch(make_prefix()))
        return env.helper.get_nuvalo_mmd
    build.__name__ = name
    PLAIN.append(Case(build, TypeError, entries=[IN_FETCH.HOST]))


_prefix_not_text("fetch_prefix_a_list", list)
_prefix_not_text("fetch_prefix_bytes", lambda: b"/api/")
_prefix_not_text("fetch_prefix_none", lambda: None)


@plain(NameError, message="name '_make_request' is not defined", entries=[IN_FETCH.REQUEST])
def fetch_without_request(env):
    env.watch(env.host.config)
    env.delete("_make_request")
    return env.helper.get_nuvalo_mmd


@plain(ConnectionError, entries=[IN_FETCH.REQUEST])
def fetch_request_raises(env):
    def refuse(*args, **kwargs):
        raise ConnectionError("refused")
    env.set("_make_request", env.watch(refuse))
    return env.helper.get_nuvalo_mmd


@plain(TypeError, entries=[IN_FETCH.REQUEST])
def fetch_request_not_callable(env):
    env.watch(env.host.config)
    env.set("_make_request", None)
    return env.helper.get_nuvalo_mmd


@plain(AttributeError, entries=[IN_FETCH.TOTAL])
def fetch_document_none(env):
    env.watch(env.host.config)
    env.host.document = None
    return env.helper.get_nuvalo_mmd


@plain(AttributeError, entries=[IN_FETCH.TOTAL])
def fetch_document_a_list(env):
    env.answer([1])
    return env.helper.get_nuvalo_mmd


# ---- an empty keyword mapping counts as none


def _one_call_logged(env, call):
    """`call` with the host's request log emptied first: afterwards the log
    holds the requests of that one call."""
    requests = env.host.requests = []

    def run():
        del requests[:]
        return call()
    return run


def _as_without_keywords(requests):
    """The result is `env.expected`, and the call made `requests` requests."""
    def check(result, env):
        assert result == env.expected
        assert len(env.host.requests) == requests
    return check


@plain(check=_as_without_keywords(1))
def fetch_with_empty_keywords(env):
    env.expected = env.serve([module("lead", "Lead")])
    return _one_call_logged(env, lambda: env.helper.get_nuvalo_mmd(**{}))


@plain(check=_as_without_keywords(0))
def classify_with_empty_keywords(env):
    records = env.watch([attr("a", encrypted=1)])
    env.expected = (["a"], [], [])
    return _one_call_logged(env, lambda: env.helper.get_encrypted_searchable_fields(records, **{}))


@plain(check=_as_without_keywords(1))
def summary_with_empty_keywords(env):
    env.serve([module("lead", "Lead")])
    env.expected = summary_of({"lead": entry("Lead")})
    return _one_call_logged(env, lambda: env.helper.get_mmd_meta(**{}))


# ---- get_encrypted_searchable_fields: results


@plain()
def classify_dicts(env):
    records = env.watch(worked_example())
    env.watch(*records)
    env.watch(*[r["name"] for r in records if "name" in r])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain()
def classify_decoded_dicts(env):
    import json
    records = env.watch(json.loads(json.dumps(worked_example() * 3)))
    env.watch(*records[1])  # the records share these key objects
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain()
def classify_mappings(env):
    records = env.watch([Record(r) for r in worked_example()])
    env.watch(*records)
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain()
def classify_tuple(env):
    records = env.watch(tuple(worked_example()))
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain()
def classify_generator(env):
    records = env.watch(worked_example())
    return lambda: env.helper.get_encrypted_searchable_fields(generate(records))


@plain()
def classify_empty(env):
    records = env.watch([])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain()
def classify_odd_values(env):
    class Equal:
        def __eq__(self, other):
            return other == "object"
    records = env.watch([
        attr("a", encrypted="no"), attr("b", encrypted=0, formType="Datetime"),
        attr("c", formType=Equal()), attr("d", type=1.5, formType=None), {}])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


# ---- get_encrypted_searchable_fields: failures


@plain(TypeError, nothing_to_watch="it is given no argument")
def classify_given_nothing(env):
    return env.helper.get_encrypted_searchable_fields


@plain(TypeError)
def classify_given_two(env):
    records = env.watch([])
    return lambda: env.helper.get_encrypted_searchable_fields(records, records)


@plain(TypeError)
def classify_given_a_keyword(env):
    records = env.watch([])
    return lambda: env.helper.get_encrypted_searchable_fields(records, key=records)


@plain(TypeError, nothing_to_watch="its one argument is None")
def classify_none(env):
    return lambda: env.helper.get_encrypted_searchable_fields(None)


@plain(AttributeError)
def classify_record_without_get(env):
    records = env.watch([attr("a"), "text"])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@plain(AttributeError)
def classify_dict_of_records(env):
    records = env.watch({"a": attr("a")})
    return lambda: env.helper.get_encrypted_searchable_fields(records)


# ---- get_mmd_meta: results


@plain()
def summary_modules(env):
    env.serve([
        module("lead", "Lead", worked_example(), peerReplicable=True, trackable=True),
        module("deal", "Deal", [attr("x", formType="datetime")], peerReplicable=None),
        module("rules", "Rules"),
        module("lead", "Lead again", trackable="yes"),
    ])
    return env.helper.get_mmd_meta


@plain()
def summary_mapping_modules(env):
    env.serve([Record(module("lead", "Lead", [Record(r) for r in worked_example()],
                             trackable=1)),
               Record(module("deal"))])
    return env.helper.get_mmd_meta


@plain()
def summary_tuple_and_generator(env):
    members = env.watch((module("lead"), module("deal", trackable=True)))
    env.watch(*members)
    env.set("get_nuvalo_mmd", lambda: generate(members))
    return env.helper.get_mmd_meta


@plain()
def summary_empty(env):
    env.serve([])
    return env.helper.get_mmd_meta


@plain()
def summary_datetime_list_with_own_append(env):
    class Dates(list):
        pass
    env.serve([module("lead", trackable=True)])
    env.set(CLASSIFY, lambda attribute: ([], Dates(), []))
    return env.helper.get_mmd_meta


# ---- get_mmd_meta: failures


@plain(TypeError)
def summary_given_an_argument(env):
    argument = env.watch([])
    return lambda: env.helper.get_mmd_meta(argument)


@plain(TypeError)
def summary_given_both(env):
    argument = env.watch([])
    return lambda: env.helper.get_mmd_meta(argument, key=argument)


@plain(NameError, nothing_to_watch="it fails at its look-up of the missing fetch")
def summary_without_fetch(env):
    env.delete(FETCH)
    return env.helper.get_mmd_meta


@plain(NameError)
def summary_without_classify(env):
    env.serve([module("lead")])
    env.delete(CLASSIFY)
    return env.helper.get_mmd_meta


@plain(ConnectionError)
def summary_fetch_fails(env):
    def refuse(*args, **kwargs):
        raise ConnectionError("refused")
    env.set("_make_request", env.watch(refuse))
    return env.helper.get_mmd_meta


@plain(TypeError)
def summary_members_none(env):
    env.answer({"hydra:totalItems": 1})
    return env.helper.get_mmd_meta


@plain(KeyError)
def summary_without_attributes(env):
    record = module("lead")
    del record["attributes"]
    env.serve([module("deal"), record])
    return env.helper.get_mmd_meta


@plain(KeyError)
def summary_without_display_name(env):
    record = module("lead")
    del record["displayName"]
    del record["type"]
    env.serve([record])
    return env.helper.get_mmd_meta


@plain(KeyError)
def summary_without_type(env):
    record = Record(module("lead"))
    del record._data["type"]
    env.serve([record])
    return env.helper.get_mmd_meta


@plain(TypeError)
def summary_record_not_subscriptable(env):
    env.serve([5])
    return env.helper.get_mmd_meta


@plain(AttributeError)
def summary_record_without_get(env):
    env.serve([NoGet(module("lead"))])
    return env.helper.get_mmd_meta


@plain(AttributeError)
def summary_classification_fails(env):
    env.serve([module("lead", attributes=[None])])
    return env.helper.get_mmd_meta


@plain(TypeError)
def summary_unhashable_type(env):
    env.serve([module(["lead"])])
    return env.helper.get_mmd_meta


@plain(AttributeError)
def summary_datetime_list_without_append(env):
    env.serve([module("lead", trackable=True)])
    env.set(CLASSIFY, lambda attribute: ([], (), []))
    return env.helper.get_mmd_meta


def _unpacking(name, result, raises, message=None):
    """A substituted classification whose result is `result()`."""
    def build(env):
        env.serve([module("lead")])
        env.set(CLASSIFY, lambda attribute: result())
        return env.helper.get_mmd_meta
    build.__name__ = name
    PLAIN.append(Case(build, raises, message=message, entries=[IN_SUMMARY.CLASSIFY]))


_unpacking("unpack_tuple_of_two", lambda: ([], []), ValueError, TOO_FEW % (2, "s"))
_unpacking("unpack_list_of_one", lambda: [[]], ValueError, TOO_FEW % (1, ""))
_unpacking("unpack_empty_tuple", lambda: (), ValueError, TOO_FEW % (0, "s"))
_unpacking("unpack_tuple_of_four", lambda: ([],) * 4, ValueError, TOO_MANY)
_unpacking("unpack_list_of_four", lambda: [[]] * 4, ValueError, TOO_MANY)
_unpacking("unpack_iterator_of_two", lambda: iter([[], []]), ValueError, TOO_FEW % (2, "s"))
_unpacking("unpack_iterator_of_four", lambda: iter([[]] * 4), ValueError, TOO_MANY)
_unpacking("unpack_iterator_of_three", lambda: iter([[]] * 3), None)
_unpacking("unpack_none", lambda: None, TypeError)
_unpacking("unpack_iterator_raises", lambda: iter(Items([[]], end=Failure)), Failure)
_unpacking("unpack_iterator_raises_after_three", lambda: iter(Items([[]] * 3, end=Failure)),
           Failure)
_unpacking("unpack_iterator_ends_in_subclass", lambda: iter(Items([[]] * 3, EndOfItems)),
           None)


# ---- hostile: protocols that raise


@hostile(Failure, args=("get", "hydra:totalItems"), entries=[IN_SUMMARY.FETCH, IN_FETCH.TOTAL])
def document_get_raises(env):
    env.answer(Raising({"hydra:totalItems": 1}, get_fails=("hydra:totalItems",)))
    return env.helper.get_mmd_meta


@hostile(Failure, args=("truth",), entries=[IN_FETCH.TOTAL])
def document_total_truth_raises(env):
    env.answer({"hydra:totalItems": BadTruth(), "hydra:member": []})
    return env.helper.get_nuvalo_mmd


@hostile(Failure, args=("get", "hydra:member"), entries=[IN_FETCH.MEMBER])
def document_member_get_raises(env):
    env.answer(Raising({"hydra:totalItems": 1}, get_fails=("hydra:member",)))
    return env.helper.get_nuvalo_mmd


@hostile(Failure, args=("key eq", "hydra:member"), entries=[IN_FETCH.MEMBER])
def document_key_eq_raises(env):
    env.answer(keyed("hydra:member",
                     {"hydra:totalItems": 1, "hydra:member": []}))
    return env.helper.get_nuvalo_mmd


@hostile(Failure, args=("get", "encrypted"), entries=[IN_CLASSIFY.IF_ENCRYPTED])
def attribute_get_raises(env):
    records = env.watch([attr("a"), Raising(attr("b"), get_fails=("encrypted",))])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("truth",), entries=[IN_CLASSIFY.IF_ENCRYPTED])
def attribute_encrypted_truth_raises(env):
    records = env.watch([attr("a", encrypted=BadTruth())])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("get", "name"), entries=[IN_CLASSIFY.ADD_ENCRYPTED])
def attribute_name_raises_when_encrypted(env):
    records = env.watch([Raising(attr("a", encrypted=1), get_fails=("name",))])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("eq", "datetime"), entries=[IN_CLASSIFY.IF_DATETIME])
def attribute_form_type_eq_raises(env):
    records = env.watch([attr("a", formType=BadEquality())])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("text eq", "datetime"), entries=[IN_CLASSIFY.IF_DATETIME])
def attribute_form_type_text_eq_raises(env):
    records = env.watch([Record(attr("a", formType=BadText("datetime")))])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("truth",), entries=[IN_CLASSIFY.IF_DATETIME])
def attribute_eq_result_truth_raises(env):
    records = env.watch([attr("a", formType=BadEqualityResult())])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("get", "name"), entries=[IN_CLASSIFY.ADD_DATETIME])
def attribute_name_raises_when_datetime(env):
    records = env.watch([Raising(attr("a", formType="datetime"), get_fails=("name",))])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("eq", "object"), entries=[IN_CLASSIFY.IF_JSON])
def attribute_type_eq_raises(env):
    records = env.watch([attr("a", type=BadEquality())])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("eq", "object"), entries=[IN_CLASSIFY.IF_JSON])
def attribute_second_form_type_eq_raises(env):
    # formType passes the "datetime" test, then raises against "object".
    records = env.watch([attr("a", formType=BadEquality("object"), type="text")])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("get", "name"), entries=[IN_CLASSIFY.ADD_JSON])
def attribute_name_raises_when_json(env):
    records = env.watch([Raising(attr("a", type="object"), get_fails=("name",))])
    return lambda: env.helper.get_encrypted_searchable_fields(records)


def _key_eq_raises(key, step):
    def build(env):
        records = env.watch([
            attr("plain", formType="text"),
            keyed(key, attr("a", encrypted=key == "name", formType="text"))])
        return lambda: env.helper.get_encrypted_searchable_fields(records)
    build.__name__ = "attribute_key_eq_raises_" + key
    HOSTILE.append(Case(build, Failure, args=("key eq", key), entries=[step]))


# A key of the record's own that hashes like the one read: the record's
# `__eq__` side of the look-up raises.
for _key, _step in [("encrypted", IN_CLASSIFY.IF_ENCRYPTED), ("formType", IN_CLASSIFY.IF_DATETIME),
                    ("type", IN_CLASSIFY.IF_JSON), ("name", IN_CLASSIFY.ADD_ENCRYPTED)]:
    _key_eq_raises(_key, _step)


@hostile(Failure, args=("iter",), entries=[IN_CLASSIFY.ITERATE])
def attributes_iter_raises(env):
    records = env.watch(Items([], iter_fails=True))
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("end",), entries=[IN_CLASSIFY.ITERATE])
def attributes_next_raises(env):
    records = env.watch(Items([attr("a", encrypted=1)], end=Failure))
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(result=(["a"], [], []))
def attributes_end_in_stop_iteration_subclass(env):
    records = env.watch(Items([attr("a", encrypted=1)], end=EndOfItems))
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(Failure, args=("iter",), entries=[IN_SUMMARY.ITERATE])
def members_iter_raises(env):
    members = env.watch(Items([], iter_fails=True))
    env.set(FETCH, lambda: members)
    return env.helper.get_mmd_meta


@hostile(Failure, args=("end",), entries=[IN_SUMMARY.ITERATE])
def members_next_raises(env):
    members = env.watch(Items([module("lead")], end=Failure))
    env.watch(*members.items)
    env.set(FETCH, lambda: members)
    return env.helper.get_mmd_meta


def _module_raises(name, key, step, **kw):
    def build(env):
        env.serve([module("deal"), Raising(module("lead", trackable=True), **kw)])
        return env.helper.get_mmd_meta
    build.__name__ = name
    HOSTILE.append(Case(build, Failure, args=(name.split("_")[1], key),
                        entries=[step]))


_module_raises("module_getitem_raises_attributes", "attributes", IN_SUMMARY.CLASSIFY,
               item_fails=("attributes",))
_module_raises("module_get_raises_peerReplicable", "peerReplicable", IN_SUMMARY.PEER_REPLICABLE,
               get_fails=("peerReplicable",))
_module_raises("module_get_raises_trackable", "trackable", IN_SUMMARY.IF_TRACKABLE,
               get_fails=("trackable",))
_module_raises("module_getitem_raises_displayName", "displayName", IN_SUMMARY.ENTRY,
               item_fails=("displayName",))
_module_raises("module_getitem_raises_type", "type", IN_SUMMARY.STORE, item_fails=("type",))


@hostile(Failure, args=("truth",), entries=[IN_SUMMARY.IF_TRACKABLE])
def module_trackable_truth_raises(env):
    env.serve([module("lead", trackable=BadTruth())])
    return env.helper.get_mmd_meta


@hostile(Failure, args=("hash",), entries=[IN_SUMMARY.STORE])
def module_type_hash_raises(env):
    env.serve([module(BadHash())])
    return env.helper.get_mmd_meta


@hostile(Failure, entries=[IN_SUMMARY.STORE])
def module_type_eq_raises_against_earlier_type(env):
    env.serve([module(Collides("lead")), module("lead")])
    return env.helper.get_mmd_meta


def _system_name_collides(name):
    def build(env):
        env.serve([module(Collides(name))])
        return env.helper.get_mmd_meta
    build.__name__ = "module_type_collides_with_" + name
    HOSTILE.append(Case(build, Failure, args=("key eq", name),
                        entries=[IN_SUMMARY.STORE_SYSTEM[name]]))


# A module type that hashes like a system module name: storing the system
# entry compares it, at that name's line.
for _name in IN_SUMMARY.STORE_SYSTEM:
    _system_name_collides(_name)


@hostile(Failure, args=("key eq", "config"), entries=[IN_FETCH.HOST])
def namespace_key_eq_raises(env):
    # A key that hashes like "config" and sits where the look-up probes first.
    namespace = env.helper.__dict__
    config = env.watch(namespace.pop("config"))
    collider = env.watch(Collides("config", armed=False))
    env.monkeypatch.setitem(namespace, collider, None)
    namespace["config"] = config
    env.monkeypatch.setattr(collider, "armed", True)  # disarmed first at the test's end
    return env.helper.get_nuvalo_mmd


# ---- hostile: the list or the record changes while it is read

FRESH = "the call makes anew the records that it changes"


def _mutating_attributes(name, change, expected):
    """A record of a fresh list [a, b, c] runs `change(list)` from its
    `get("encrypted")`; the result is what a for loop gives."""
    def build(env):
        def call():
            a, b, c = [attr(n, encrypted=True) for n in "abc"]
            records = [a, b, c]
            records[0] = Hooked(a, encrypted=partial(change, records))
            return env.helper.get_encrypted_searchable_fields(records)
        return call
    build.__name__ = "attributes_" + name
    HOSTILE.append(Case(build, result=(expected, [], []), nothing_to_watch=FRESH))


def _grow(records):
    if len(records) == 3:
        records.append(attr("d", encrypted=1))


def _replace(records):
    records[1] = attr("x", encrypted=1)


_mutating_attributes("shrink", lambda records: records.pop(), ["a", "b"])
_mutating_attributes("grow", _grow, ["a", "b", "c", "d"])
_mutating_attributes("clear", lambda records: records.clear(), ["a"])
_mutating_attributes("replace", _replace, ["a", "x", "c"])
_mutating_attributes("drop_current", lambda records: records.pop(0), ["a", "c"])


@hostile(result=([None], [], []), nothing_to_watch=FRESH)
def attribute_record_cleared_by_its_value(env):
    def call():
        record = attr("a")
        record["encrypted"] = Hook(record.clear)
        return env.helper.get_encrypted_searchable_fields([record])
    return call


@hostile(result=([], [], ["b"]), nothing_to_watch=FRESH)
def attribute_record_rewritten_by_its_value(env):
    def call():
        record = attr("a", formType="text")
        record["encrypted"] = Hook(partial(record.update, name="b", formType="object"),
                                   truth=False)
        return env.helper.get_encrypted_searchable_fields([record])
    return call


def _mutating_members(name, change, expected):
    """A module record of a fresh list [a, b, c] runs `change(list)` from
    the truth test of its "trackable"; the summary is what a for loop gives."""
    def build(env):
        def fetch():
            members = [module("a"), module("b"), module("c")]
            members[0]["trackable"] = Hook(partial(change, members), truth=False)
            return members
        env.set(FETCH, fetch)
        return env.helper.get_mmd_meta
    build.__name__ = "members_" + name
    HOSTILE.append(Case(build, result=summary_of({t: entry() for t in expected}),
                        nothing_to_watch=FRESH))


def _grow_members(members):
    if len(members) == 3:
        members.append(module("d"))


def _replace_member(members):
    members[1] = module("x")


_mutating_members("shrink", lambda members: members.pop(), "ab")
_mutating_members("grow", _grow_members, "abcd")
_mutating_members("clear", lambda members: members.clear(), "a")
_mutating_members("replace", _replace_member, "axc")


@hostile(KeyError, args=("displayName",), entries=[IN_SUMMARY.ENTRY], nothing_to_watch=FRESH)
def module_record_loses_display_name_mid_read(env):
    def fetch():
        record = module("lead")
        record["trackable"] = Hook(partial(record.pop, "displayName"))
        return [record]
    env.set(FETCH, fetch)
    return env.helper.get_mmd_meta


@hostile(result=summary_of({"other": entry("Changed", datetime=["modifyDate", "createDate"])}),
         nothing_to_watch=FRESH)
def module_record_rewritten_mid_read(env):
    def fetch():
        record = module("lead")
        record["trackable"] = Hook(partial(record.update, displayName="Changed",
                                           type="other"))
        return [record]
    env.set(FETCH, fetch)
    return env.helper.get_mmd_meta


# ---- hostile: the module's globals change mid-call


class HostConfig:
    def __init__(self, get):
        self.get = get


def rebinding(env, call, **bindings):
    """`call` with `bindings` made afresh in the module before every call
    (the call itself changes them); the test's end restores them."""
    for name, value in bindings.items():
        env.set(name, value)

    def run():
        for name, value in bindings.items():
            setattr(env.helper, name, value)
        return call()
    return run


@hostile(NameError, message="name '_make_request' is not defined", entries=[IN_FETCH.REQUEST])
def request_deleted_by_config(env):
    def host_get(section, key):
        del env.helper._make_request
        return "platform.example"
    return rebinding(env, env.helper.get_nuvalo_mmd, config=env.watch(HostConfig(host_get)),
                     _make_request=env.host.make_request)


def _check_new_prefix(result, env):
    assert env.host.requests[-1][0][1].startswith("https://platform.example/v2/model_metadatas")


@hostile(check=_check_new_prefix)
def prefix_rebound_by_config(env):
    def host_get(section, key):
        env.helper.API_PREFIX = "/v2/"
        return "platform.example"
    env.serve([])
    return rebinding(env, env.helper.get_nuvalo_mmd, config=HostConfig(host_get),
                     API_PREFIX="/v1/")


@hostile(NameError, message="name 'get_encrypted_searchable_fields' is not defined",
         entries=[IN_SUMMARY.CLASSIFY])
def classify_deleted_mid_loop(env):
    def drop():
        del env.helper.get_encrypted_searchable_fields
    env.serve([module("a", trackable=Hook(drop)), module("b")])
    return rebinding(env, env.helper.get_mmd_meta,
                     get_encrypted_searchable_fields=env.helper.get_encrypted_searchable_fields)


@hostile(result=summary_of({"a": entry(), "b": entry(encrypted=["stub"])}))
def classify_rebound_mid_loop(env):
    def stub(attribute):
        return ["stub"], [], []

    def rebind():
        env.helper.get_encrypted_searchable_fields = stub
    env.serve([module("a", trackable=Hook(rebind, truth=False)), module("b")])
    return rebinding(env, env.helper.get_mmd_meta,
                     get_encrypted_searchable_fields=env.helper.get_encrypted_searchable_fields)


@hostile(result=summary_of({"a": entry()}))
def fetch_rebound_during_fetch(env):
    def other():
        return [module("other")]

    def request(*args, **kwargs):
        env.helper.get_nuvalo_mmd = other
        return {"hydra:totalItems": 1, "hydra:member": [module("a")]}
    return rebinding(env, env.helper.get_mmd_meta, _make_request=env.watch(request),
                     get_nuvalo_mmd=env.helper.get_nuvalo_mmd)


@hostile(NameError, message="name 'get_encrypted_searchable_fields' is not defined",
         entries=[IN_SUMMARY.CLASSIFY])
def namespace_cleared_during_fetch(env):
    namespace = env.helper.__dict__
    saved = dict(namespace)

    def request(*args, **kwargs):
        namespace.clear()
        return {"hydra:totalItems": 1, "hydra:member": [module("a")]}
    env.set("_make_request", env.watch(request))
    saved["_make_request"] = request

    def call():
        namespace.update(saved)  # also after a restore that ran out of memory
        try:
            return env.helper.get_mmd_meta()
        finally:
            namespace.update(saved)
    return call


# ---- hostile: the garbage collector runs mid-call


def _collect():
    gc.collect(0)  # the young objects: those the call is making


@hostile(result=summary_of({"lead": entry(encrypted=["field0"], datetime=["field1", None],
                                          json_field=["field2", "field3"]),
                            "deal": entry(datetime=["modifyDate", "createDate"])}),
         repeat=0.01)
def collector_runs_from_every_host_call(env):
    def request(*args, **kwargs):
        gc.collect()
        cycle = []
        cycle.append(cycle)
        return {"hydra:totalItems": 1, "hydra:member": [
            module("lead", attributes=[Hooked(r, encrypted=_collect, name=_collect)
                                       for r in worked_example()]),
            Hooked(module("deal", trackable=True), trackable=_collect,
                   peerReplicable=_collect)]}
    env.set("_make_request", env.watch(request))
    return env.helper.get_mmd_meta


@hostile(result=summary_of({"lead": entry(datetime=["modifyDate", "createDate"])}),
         repeat=0.1)
def collector_runs_at_every_allocation(env):
    env.serve([module("lead", attributes=worked_example()[4:5], trackable=True)])

    def call():
        threshold = gc.get_threshold()
        gc.set_threshold(1)
        try:
            return env.helper.get_mmd_meta()
        finally:
            gc.set_threshold(*threshold)
    return call


# ---- hostile: host code calls back into the module


def _check_reentrant(result, env):
    assert result == summary_of({"outer": entry()})
    assert env.inner == summary_of({"inner": entry()})


@hostile(check=_check_reentrant)
def request_calls_back_into_the_module(env):
    env.inside = False  # set and reset with no allocation

    def request(*args, **kwargs):
        if env.inside:
            return {"hydra:totalItems": 1, "hydra:member": [module("inner")]}
        env.inside = True
        try:
            env.inner = env.helper.get_mmd_meta()
            assert env.helper.get_encrypted_searchable_fields(worked_example()[:1]) == (
                ["field0"], [], [])
        finally:
            env.inside = False
        return {"hydra:totalItems": 1, "hydra:member": [module("outer")]}
    env.set("_make_request", env.watch(request))
    return env.helper.get_mmd_meta


def _alternating(*pattern):
    """Entries that repeat `pattern` from the outermost one on, many times
    over; the innermost two are where the depth ran out, wherever that was."""
    def check(entries):
        return (len(entries) >= 10 * len(pattern) and
                all(e == pattern[i % len(pattern)] for i, e in enumerate(entries[:-2])))
    return check


def _recursion_limited(build):
    """Runs the call with a low recursion limit: deep enough to show the
    pattern, cheap enough to repeat."""
    def limited(env):
        call = build(env)

        return partial(run_to_recursion_limit, call, extra=120)
    limited.__name__ = build.__name__
    return limited


@hostile(RecursionError, entries=_alternating(IN_SUMMARY.FETCH, IN_FETCH.REQUEST), repeat=0.02)
@_recursion_limited
def request_recurses_into_summary(env):
    env.set("_make_request", env.watch(lambda *args, **kwargs: env.helper.get_mmd_meta()))
    return env.helper.get_mmd_meta


@hostile(RecursionError, entries=_alternating(IN_CLASSIFY.IF_ENCRYPTED), repeat=0.02)
@_recursion_limited
def attribute_get_recurses_into_classify(env):
    records = env.watch([])
    records.append(env.watch(Hooked(attr("a"), encrypted=lambda: (
        env.helper.get_encrypted_searchable_fields(records)))))
    return lambda: env.helper.get_encrypted_searchable_fields(records)


@hostile(RecursionError, entries=_alternating(IN_SUMMARY.CLASSIFY), repeat=0.02)
@_recursion_limited
def module_recurses_into_summary(env):
    class Again(Record):
        def __getitem__(self, key):
            return env.helper.get_mmd_meta()
    env.serve([Again(module("lead"))])
    return env.helper.get_mmd_meta


@hostile(RecursionError, entries=_alternating(IN_SUMMARY.FETCH), repeat=0.02)
@_recursion_limited
def summary_bound_as_its_own_fetch(env):
    # The module's functions calling each other alone, with no Python frame
    # between: only the module's own depth check stops this.
    env.set(FETCH, env.watch(env.helper.get_mmd_meta))
    return env.helper.get_mmd_meta


ALL = PLAIN + HOSTILE
