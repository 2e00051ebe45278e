"""get_nuvalo_mmd(): the one request for the model metadata and what it
returns of the answer."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import raises_at
from model import IN_FETCH
from support import QUERY, examples


def test_request(helper, host):
    class StrictConfig:
        def __init__(self):
            self.calls = []

        def get(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            return "platform.example"

    helper.config = config = StrictConfig()
    helper.get_nuvalo_mmd()

    assert config.calls == [(("dravix", "host"), {})]
    [(args, kwargs)] = host.requests
    assert args == ("get", "https://platform.example/api/v1/model_metadatas" + QUERY)
    assert list(kwargs.items()) == [
        ("body", None),
        ("headers", {"Content-Type": "application/json"}),
        ("allow_503", False),
    ]
    assert kwargs["allow_503"] is False


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=examples(50),
          deadline=None)
@given(configured_host=st.text(), prefix=st.text())
def test_url_joins_host_and_prefix_as_they_are(helper, host, configured_host, prefix):
    host.config.host = configured_host
    helper.API_PREFIX = prefix
    del host.requests[:]
    helper.get_nuvalo_mmd()
    url = host.requests[0][0][1]
    assert url == "https://" + configured_host + prefix + "model_metadatas" + QUERY


class Text:
    """A host or prefix that is no str but joins one through `__radd__`."""

    def __init__(self, text):
        self.text = text

    def __radd__(self, other):
        return other + self.text


def test_url_operands_take_part_through_their_own_addition(helper, host):
    host.config.host = Text("reflected.example")
    helper.API_PREFIX = Text("/p/")
    helper.get_nuvalo_mmd()
    assert host.requests[0][0][1] == "https://reflected.example/p/model_metadatas" + QUERY


MEMBERS_RETURNED = [1, 3, "0", True, [0], 0.5]
NOTHING_RETURNED = [0, False, None, "", [], 0.0]


@pytest.mark.parametrize("total", MEMBERS_RETURNED)
def test_true_total_returns_the_documents_own_member_list(helper, host, total):
    members = [{"type": "lead"}]
    host.document = {"hydra:totalItems": total, "hydra:member": members, "other": 1}
    assert helper.get_nuvalo_mmd() is members


@pytest.mark.parametrize("total", NOTHING_RETURNED)
def test_false_total_returns_a_new_empty_list(helper, host, total):
    members = [{"type": "lead"}]
    host.document = {"hydra:totalItems": total, "hydra:member": members}
    first = helper.get_nuvalo_mmd()
    second = helper.get_nuvalo_mmd()
    assert first == [] and type(first) is list
    assert first is not second and first is not members
    assert members == [{"type": "lead"}]


def test_documents_without_one_of_the_entries(helper, host):
    host.document = {"hydra:member": [{"type": "lead"}]}
    assert helper.get_nuvalo_mmd() == []
    host.document = {"hydra:totalItems": 4}
    assert helper.get_nuvalo_mmd() is None
    host.document = {}
    assert helper.get_nuvalo_mmd() == []


def test_member_value_is_returned_whatever_it_is(helper, host):
    member = object()
    host.document = {"hydra:totalItems": 1, "hydra:member": member}
    assert helper.get_nuvalo_mmd() is member


class Document:
    """A decoded answer that is no dict: counts the look-ups of `get` and
    records the keys it is asked for."""

    def __init__(self, values):
        self.values = values
        self.lookups = 0
        self.keys = []

    def __getattr__(self, name):
        if name != "get":
            raise AttributeError(name)
        self.lookups += 1

        def get(*args):
            self.keys.append(args)
            return self.values.get(*args)

        return get


def test_document_is_read_through_its_own_get(helper, host):
    members = ["m"]
    host.document = document = Document({"hydra:totalItems": 1, "hydra:member": members})
    assert helper.get_nuvalo_mmd() is members
    assert document.keys == [("hydra:totalItems",), ("hydra:member",)]
    assert document.lookups == 2

    host.document = document = Document({"hydra:member": members})
    assert helper.get_nuvalo_mmd() == []
    assert document.keys == [("hydra:totalItems",)]
    assert document.lookups == 1


def test_each_call_makes_its_own_request_with_new_headers(helper, host):
    received = []

    def request(method, url, body, headers, allow_503):
        received.append((headers, dict(headers)))
        headers["Content-Type"] = "text/plain"
        headers["X-Added"] = "1"
        return {"hydra:totalItems": 1, "hydra:member": ["same"]}

    helper._make_request = request
    assert helper.get_nuvalo_mmd() == helper.get_nuvalo_mmd() == ["same"]
    assert [copy for _, copy in received] == [{"Content-Type": "application/json"}] * 2
    assert received[0][0] is not received[1][0]


# Each failing step, with the entry of its line: the rows fetch_* of
# call_table.py, and the hostile rows document_*.


def test_host_that_is_none_fails_before_the_prefix_and_the_request(helper, host, monkeypatch):
    host.config.host = None
    monkeypatch.delattr(helper, "API_PREFIX")
    monkeypatch.delattr(helper, "_make_request")
    exc, entries = raises_at(TypeError, helper.get_nuvalo_mmd)
    assert entries == [IN_FETCH.HOST]
    assert host.config.calls == [("dravix", "host")]
    assert host.requests == []


def test_configuration_error_passes_unchanged(helper, host):
    missing = KeyError("dravix")

    def get(section, key):
        raise missing

    host.config.get = get
    exc, entries = raises_at(KeyError, helper.get_nuvalo_mmd)
    assert exc is missing
    assert host.requests == []
