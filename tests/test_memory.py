"""Memory: a call allocates the objects that it returns and nothing else.

Measured with tracemalloc over one call on a realistic model-metadata
document (200 modules of 40 attribute records, decoded by json.loads):

- what is still allocated when the call returns is the result itself: its
  size, summed over the new dicts, lists and tuple it is built from, is what
  tracemalloc counts, within a small constant;
- the peak during the call exceeds that by no more than a small constant
  (the request's URL and headers, a classification tuple, the summary's own
  table while it grows);
- repeated calls, also failing ones, leave nothing allocated behind: less
  than one of the allocator's smallest blocks per call over many calls
  (what stays is the free lists' bounded churn).
"""

import gc
import json
import sys
import tracemalloc

import pytest

from objects import Config

MODULES = 200
ATTRIBUTES = 40

# (type, formType) of the attribute records, cycled; one in 25 is encrypted.
KINDS = [
    ("string", "text"), ("string", "datetime"), ("integer", "number"),
    ("string", "text"), ("object", "json"), ("string", "select"),
    ("boolean", "checkbox"), ("string", "text"), ("array", "object"),
    ("string", "textarea"), ("string", "datetime"), ("string", "text"),
]


def make_document(modules=MODULES, attributes=ATTRIBUTES):
    members = []
    for m in range(modules):
        records = []
        for a in range(attributes):
            type_, form_type = KINDS[(m + a) % len(KINDS)]
            name = "f%d_%d" % (m, a)
            records.append({
                "name": name, "displayName": name.upper(), "type": type_,
                "formType": form_type, "encrypted": (m * attributes + a) % 25 == 0,
                "required": a % 3 == 0, "unique": False, "searchable": True,
                "readOnly": False, "position": a, "length": 255,
                "defaultValue": None, "description": "Field %s." % name,
            })
        member = {
            "@id": "/api/v1/model_metadatas/%d" % m, "@type": "ModelMetadata",
            "id": m, "type": "module_%d" % m, "displayName": "Module %d" % m,
            "description": "", "trackable": m % 7 != 0, "version": 1,
            "createdAt": "2024-01-01T00:00:00+00:00",
            "updatedAt": "2024-06-01T00:00:00+00:00",
            "relationships": [], "attributes": records,
        }
        if m % 5:
            member["peerReplicable"] = m % 2 == 0
        members.append(member)
    doc = {"@context": "/api/v1/contexts/ModelMetadata", "@type": "hydra:Collection",
           "hydra:totalItems": len(members), "hydra:member": members}
    return json.loads(json.dumps(doc))


@pytest.fixture(scope="module")
def document():
    return make_document()


@pytest.fixture
def serve(helper, monkeypatch):
    """Binds a configuration and a request function that answers with the
    given document; neither keeps anything of a call."""

    def serve(answer):
        def make_request(method, url, body=None, headers=None, allow_503=True):
            return answer

        monkeypatch.setattr(helper, "config", Config(record=False))
        monkeypatch.setattr(helper, "_make_request", make_request)

    return serve


def size_of_new(result, old):
    """Bytes of the containers in `result` that are not in `old` (the
    document), each counted once; str, bool and None are never new here."""
    seen = set(id(o) for o in old)
    total = 0
    stack = [result]
    while stack:
        obj = stack.pop()
        if not isinstance(obj, (dict, list, tuple)) or id(obj) in seen:
            continue
        seen.add(id(obj))
        total += sys.getsizeof(obj)
        stack.extend(obj.values() if isinstance(obj, dict) else obj)
    return total


def containers(doc):
    """Every dict and list of the document."""
    found = []
    stack = [doc]
    while stack:
        obj = stack.pop()
        if isinstance(obj, (dict, list)):
            found.append(obj)
            stack.extend(obj.values() if isinstance(obj, dict) else obj)
    return found


def traced(call):
    """(result, bytes allocated by the call and still held, peak bytes)."""
    gc.collect()  # a full collection empties the free lists: new objects are traced
    tracemalloc.start()
    try:
        result = call()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return result, current, peak


CALLS = 64
BLOCK = 16  # the allocator's smallest block
FRAMES = 64  # traced per allocation, enough to reach the call's own frame


def left_behind(call, exc_type=None):
    """Bytes that CALLS calls of `call` leave allocated, their results or
    exceptions dropped, after a first call has filled the free lists.  Free
    lists churn by a bounded amount; a leak grows with every call."""

    def once():
        try:
            call()
        except Exception as e:
            if exc_type is None or not isinstance(e, exc_type):
                raise

    # Only what was allocated below a frame of this file counts: an xdist
    # worker's channel thread allocates meanwhile too.
    tracemalloc.start(FRAMES)
    try:
        once()
        tracemalloc.clear_traces()
        for _ in range(CALLS):
            once()
        snapshot = tracemalloc.take_snapshot().filter_traces(
            [tracemalloc.Filter(True, __file__, all_frames=True)])
        return sum(trace.size for trace in snapshot.traces)
    finally:
        tracemalloc.stop()


# Bytes: allocator rounding and headers over a few hundred objects, and the
# transient objects of one call (URL, headers dict, one tuple).
SLACK = 2048


def one_module(helper, doc):
    attributes = doc["hydra:member"][0]["attributes"]
    return lambda: helper.get_encrypted_searchable_fields(attributes)


def all_records(helper, doc):
    records = [a for m in doc["hydra:member"] for a in m["attributes"]]
    return lambda: helper.get_encrypted_searchable_fields(records)


# name: the call, made from the module and the document being served.
CALLS_OF = {
    "classification, one module": one_module,
    "classification, all records": all_records,
    "fetch": lambda helper, doc: helper.get_nuvalo_mmd,
    "summary": lambda helper, doc: helper.get_mmd_meta,
}


@pytest.mark.parametrize("name", list(CALLS_OF))
def test_a_call_allocates_its_result_only(helper, serve, document, name):
    serve(document)
    call = CALLS_OF[name](helper, document)
    call()  # first-use work (the interpreter's caches) is not the call's
    old = containers(document)
    result, current, peak = traced(call)
    size = size_of_new(result, old)
    assert abs(current - size) <= SLACK, (current, size)
    assert peak - size <= SLACK, (peak, size)
    if name == "fetch":
        assert result is document["hydra:member"]


@pytest.mark.parametrize("name", ["classification, one module", "fetch", "summary"])
def test_repeated_calls_leave_nothing(helper, serve, document, name):
    serve(document)
    call = CALLS_OF[name](helper, document)
    call()
    assert left_behind(call) < CALLS * BLOCK


def test_repeated_failures_leave_nothing(helper, serve, document):
    broken = dict(document["hydra:member"][3])
    del broken["displayName"]
    serve({"hydra:totalItems": 2, "hydra:member": [document["hydra:member"][0], broken]})
    with pytest.raises(KeyError):
        helper.get_mmd_meta()  # the first failure makes the cached traceback entries
    assert left_behind(helper.get_mmd_meta, KeyError) < CALLS * BLOCK
