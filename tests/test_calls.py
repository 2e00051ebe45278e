"""The function objects: their attributes, how wrong calls are refused, how
they read global names, and the traceback entries they add to exceptions."""

import builtins
import traceback

import pytest

from conftest import raises_at
from model import CLASSIFY, FETCH, IN_CLASSIFY, IN_FETCH, IN_SUMMARY, SUMMARY
from objects import HELPER_FILE, Config
from support import QUERY, run_to_recursion_limit

FUNCTIONS = [FETCH, CLASSIFY, SUMMARY]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(helper, name):
    function = getattr(helper, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "orvane.helpers.helper"
    assert function.__doc__ is None
    assert function.__globals__ is vars(helper)
    for attribute in ("__defaults__", "__kwdefaults__", "__closure__"):
        assert getattr(function, attribute, None) is None
    assert not getattr(function, "__annotations__", None)


class Probe:
    """An argument that records whether the function body touched it."""

    touched = False

    def __iter__(self):
        self.touched = True
        return iter(())


def call_inline(function, args, kwargs):
    """Calls `function` with a call written out in source (positional and
    keyword arguments passed the way compiled code passes them)."""
    names = {"f": function}
    parts = []
    for i, value in enumerate(args):
        names["a%d" % i] = value
        parts.append("a%d" % i)
    for key, value in kwargs.items():
        names["k_" + key] = value
        parts.append("%s=k_%s" % (key, key))
    return eval("f(%s)" % ", ".join(parts), names)


def call_unpacked(function, args, kwargs):
    return function(*args, **kwargs)


WRONG_CALLS = [
    # positional arguments to the functions that take none
    ("get_nuvalo_mmd", 1, {}, "get_nuvalo_mmd() takes no arguments (1 given)"),
    ("get_nuvalo_mmd", 3, {}, "get_nuvalo_mmd() takes no arguments (3 given)"),
    ("get_mmd_meta", 1, {}, "get_mmd_meta() takes no arguments (1 given)"),
    ("get_mmd_meta", 2, {}, "get_mmd_meta() takes no arguments (2 given)"),
    # a count other than one for the one-argument function
    ("get_encrypted_searchable_fields", 0, {},
     "get_encrypted_searchable_fields() takes exactly one argument (0 given)"),
    ("get_encrypted_searchable_fields", 2, {},
     "get_encrypted_searchable_fields() takes exactly one argument (2 given)"),
    ("get_encrypted_searchable_fields", 5, {},
     "get_encrypted_searchable_fields() takes exactly one argument (5 given)"),
    # keywords are reported first, whatever the positional count
    ("get_nuvalo_mmd", 0, {"x": 1}, "get_nuvalo_mmd() takes no keyword arguments"),
    ("get_nuvalo_mmd", 2, {"x": 1}, "get_nuvalo_mmd() takes no keyword arguments"),
    ("get_mmd_meta", 0, {"x": 1}, "get_mmd_meta() takes no keyword arguments"),
    ("get_mmd_meta", 1, {"x": 1, "y": 2}, "get_mmd_meta() takes no keyword arguments"),
    ("get_encrypted_searchable_fields", 0, {"attribute": []},
     "get_encrypted_searchable_fields() takes no keyword arguments"),
    ("get_encrypted_searchable_fields", 1, {"attribute": []},
     "get_encrypted_searchable_fields() takes no keyword arguments"),
    ("get_encrypted_searchable_fields", 3, {"x": 1},
     "get_encrypted_searchable_fields() takes no keyword arguments"),
]


@pytest.mark.parametrize("call", [call_inline, call_unpacked], ids=["inline", "unpacked"])
@pytest.mark.parametrize("name, count, kwargs, message", WRONG_CALLS)
def test_wrong_call_is_refused_before_any_work(helper, host, call, name, count, kwargs, message):
    probes = [Probe() for _ in range(count)]
    exc, entries = raises_at(TypeError, call, getattr(helper, name), probes, kwargs)
    assert str(exc) == message
    assert type(exc) is TypeError
    assert entries == []
    assert not any(probe.touched for probe in probes)
    assert host.config.calls == []
    assert host.requests == []


# An empty keyword mapping counts as none: the rows *_with_empty_keywords of
# call_table.py.


class Recorder:
    """A host request function that records its calls."""

    def __init__(self, document):
        self.document = document
        self.urls = []

    def __call__(self, method, url, **kwargs):
        self.urls.append(url)
        return self.document


def test_host_names_rebound_after_load_are_used_by_the_next_call(helper, host, monkeypatch):
    helper.get_nuvalo_mmd()
    other_config = Config("other.example")
    other_request = Recorder({"hydra:totalItems": 1, "hydra:member": ["m"]})
    monkeypatch.setattr(helper, "config", other_config)
    monkeypatch.setattr(helper, "API_PREFIX", "/v2/")
    monkeypatch.setattr(helper, "_make_request", other_request)

    assert helper.get_nuvalo_mmd() == ["m"]
    assert other_config.calls == [("dravix", "host")]
    assert other_request.urls == ["https://other.example/v2/model_metadatas" + QUERY]
    assert len(host.requests) == 1
    assert host.config.calls == [("dravix", "host")]


def test_names_rebound_during_a_call_are_seen_by_the_later_steps(helper, host, monkeypatch):
    """`API_PREFIX` and `_make_request` are read after the configuration call,
    so a configuration that rebinds them (as host code may) takes effect at once."""
    replacement = Recorder({"hydra:totalItems": 0})

    class RebindingConfig:
        def get(self, section, key):
            helper.API_PREFIX = "/rebound/"
            helper._make_request = replacement
            return "platform.example"

    monkeypatch.setattr(helper, "config", RebindingConfig())
    assert helper.get_nuvalo_mmd() == []
    assert replacement.urls == ["https://platform.example/rebound/model_metadatas" + QUERY]
    assert host.requests == []


@pytest.mark.parametrize(
    "name, step, config_read",
    [("config", IN_FETCH.HOST, False), ("API_PREFIX", IN_FETCH.PREFIX, True),
     ("_make_request", IN_FETCH.REQUEST, True)],
)
def test_missing_host_name_raises_name_error_when_its_step_is_reached(
        helper, host, monkeypatch, name, step, config_read):
    monkeypatch.delattr(helper, name)
    exc, entries = raises_at(NameError, helper.get_nuvalo_mmd)
    assert str(exc) == "name '%s' is not defined" % name
    assert entries == [step]
    assert host.config.calls == ([("dravix", "host")] if config_read else [])
    assert host.requests == []


def test_missing_global_falls_back_to_builtins(helper, host, monkeypatch):
    from_builtins = Config("builtin.example")
    monkeypatch.delattr(helper, "config")
    monkeypatch.setattr(builtins, "config", from_builtins, raising=False)
    helper.get_nuvalo_mmd()
    assert from_builtins.calls == [("dravix", "host")]
    assert host.requests[-1][0][1].startswith("https://builtin.example/")

    # A binding in the namespace, made later, shadows the builtin again.
    monkeypatch.setattr(helper, "config", host.config, raising=False)
    helper.get_nuvalo_mmd()
    assert host.config.calls == [("dravix", "host")]
    assert len(from_builtins.calls) == 1


def test_name_deleted_and_restored_between_calls(helper, host, monkeypatch):
    """No look-up outlives a change of the namespace: a name that goes away
    is missed at the next call, and found again once rebound."""
    helper.get_nuvalo_mmd()
    monkeypatch.delattr(helper, "_make_request")
    raises_at(NameError, helper.get_nuvalo_mmd)
    monkeypatch.setattr(helper, "_make_request", host.make_request, raising=False)
    helper.get_nuvalo_mmd()
    assert len(host.requests) == 2


class HostFailure(Exception):
    pass


def test_exception_passes_unchanged_with_one_entry_per_function(helper, host, monkeypatch):
    failure = HostFailure("connection refused", 7)

    def failing_request(*args, **kwargs):
        raise failure

    monkeypatch.setattr(helper, "_make_request", failing_request)
    for function, expected in [
        (helper.get_nuvalo_mmd, [IN_FETCH.REQUEST]),
        (helper.get_mmd_meta, [IN_SUMMARY.FETCH, IN_FETCH.REQUEST]),
    ]:
        failure.__traceback__ = None
        exc, entries = raises_at(HostFailure, function)
        assert exc is failure
        assert exc.args == ("connection refused", 7)
        assert exc.__context__ is None and exc.__cause__ is None
        assert entries == expected


def test_traceback_entry_names_file_line_and_module_globals(helper, host, monkeypatch):
    def failing_request(*args, **kwargs):
        raise HostFailure("down")

    monkeypatch.setattr(helper, "_make_request", failing_request)
    with pytest.raises(HostFailure) as info:
        helper.get_mmd_meta()

    tb = info.value.__traceback__
    frames = []
    while tb is not None:
        frames.append(tb)
        tb = tb.tb_next
    names = [t.tb_frame.f_code.co_name for t in frames]
    steps = [IN_SUMMARY.FETCH, IN_FETCH.REQUEST]
    # caller, then the module's two entries, then the host's function
    assert names[1:] == [step.function for step in steps] + ["failing_request"]
    for entry in frames[1:3]:
        assert entry.tb_frame.f_code.co_filename == HELPER_FILE
        assert entry.tb_frame.f_globals is vars(helper)
    assert [t.tb_lineno for t in frames[1:3]] == [step.line for step in steps]

    text = "".join(traceback.format_exception(HostFailure, info.value, info.value.__traceback__))
    for step in steps:
        line = '  File "orvane/helpers/helper", line %d, in %s\n' % (step.line, step.function)
        assert line in text


def test_classification_entry_inside_summary(helper, host):
    host.serve([{"type": "lead", "displayName": "Lead", "attributes": [None]}])
    exc, entries = raises_at(AttributeError, helper.get_mmd_meta)
    assert entries == [IN_SUMMARY.CLASSIFY, IN_CLASSIFY.IF_ENCRYPTED]


def test_host_code_calling_back_into_the_module_ends_in_recursion_error(helper, host,
                                                                        monkeypatch):
    def reentrant_request(*args, **kwargs):
        return helper.get_nuvalo_mmd()

    monkeypatch.setattr(helper, "_make_request", reentrant_request)
    exc, entries = raises_at(RecursionError, run_to_recursion_limit, helper.get_nuvalo_mmd)
    assert entries[0] == IN_FETCH.REQUEST
