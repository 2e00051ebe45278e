#!/usr/bin/env python3
"""Benchmark: orvane.helpers.helper against the plain Python it replaces.

    python benchmarks/bench.py            # full run, about a minute
    python benchmarks/bench.py --quick    # a few rounds, for CI

Run it with the interpreter of a virtual environment where the package is
installed.  It builds a realistic model-metadata document (about 200 modules
of 40 attribute records each), passes it through json.dumps and json.loads as
the host's request function would, and times each scenario against a
plain-Python version of the same function written below.  The two are timed
interleaved in one process (module, plain, module, plain, ...) and each line
reports the median over the rounds of the ratio

    plain Python time / module time

so "2.50x faster" means the module took 40% of the time that plain Python
took.  Bare times are never reported: they say more about the machine than
about the code.  Nothing is asserted; the targets are printed next to the
figures for the reader.
"""

import argparse
import collections
import gc
import itertools
import json
import platform
import random
import statistics
import sys
import time
import types

# ---------------------------------------------------------------------------
# Loading the module: it imports its host's modules when it loads.


def load_helper():
    constants = types.ModuleType("constants")
    constants.API_PREFIX = "/api/v1/"
    constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("hidden",)
    util = types.ModuleType("util")
    util.__path__ = []
    config_module = types.ModuleType("util.config")
    config_module.config = None
    communicator = types.ModuleType("util.communicator")
    communicator._make_request = None
    util.config = config_module
    util.communicator = communicator
    for module in (constants, util, config_module, communicator):
        sys.modules.setdefault(module.__name__, module)
    import orvane.helpers.helper as helper

    return helper


# ---------------------------------------------------------------------------
# The plain-Python equivalents, as a host team would write them.  They read
# `config`, `API_PREFIX` and `_make_request` from this module's globals, as
# the module reads them from its own namespace.

API_PREFIX = "/api/v1/"
config = None
_make_request = None


def get_nuvalo_mmd():
    host = config.get("dravix", "host")
    url = (
        "https://"
        + host
        + API_PREFIX
        + "model_metadatas"
        + "?$export=true&$limit=2147483647&$orderby=type&$relationships=true"
    )
    headers = {"Content-Type": "application/json"}
    api_data = _make_request("get", url, body=None, headers=headers, allow_503=False)
    if api_data.get("hydra:totalItems"):
        return api_data.get("hydra:member")
    return []


def get_encrypted_searchable_fields(attribute):
    encrypted_fields = []
    datetime_fields = []
    json_field = []
    for attr in attribute:
        if attr.get("encrypted"):
            encrypted_fields.append(attr.get("name"))
        elif attr.get("formType") == "datetime":
            datetime_fields.append(attr.get("name"))
        elif attr.get("type") == "object" or attr.get("formType") == "object":
            json_field.append(attr.get("name"))
    return encrypted_fields, datetime_fields, json_field


def get_mmd_meta():
    system_module_meta = {
        "display_name": "{{ name }}",
        "datetime_fields": ["modifyDate", "createDate"],
    }
    nuvalo_mmd = get_nuvalo_mmd()
    modules_mmd = {}
    for module in nuvalo_mmd:
        fields_list, datetime_list, json_list = get_encrypted_searchable_fields(
            module["attributes"]
        )
        peer_replicable = module.get("peerReplicable", False)
        if module.get("trackable"):
            datetime_list.append("modifyDate")
            datetime_list.append("createDate")
        mod = {
            "display_name": module["displayName"],
            "encrypted_fields": fields_list,
            "datetime_fields": datetime_list,
            "peer_replicable": peer_replicable,
            "json_field": json_list,
        }
        modules_mmd[module["type"]] = mod
    modules_mmd["workflows"] = system_module_meta
    modules_mmd["rules"] = system_module_meta
    modules_mmd["workflow_collections"] = system_module_meta
    modules_mmd["rule_collections"] = system_module_meta
    return modules_mmd


# ---------------------------------------------------------------------------
# The document.

MODULES = 200
ATTRIBUTES = 40

# (type, formType, share): the attribute kinds of a typical platform.
ATTRIBUTE_KINDS = [
    ("string", "text", 0.34),
    ("string", "textarea", 0.08),
    ("string", "select", 0.10),
    ("integer", "number", 0.08),
    ("number", "number", 0.05),
    ("boolean", "checkbox", 0.08),
    ("string", "datetime", 0.08),
    ("string", "date", 0.04),
    ("object", "json", 0.03),
    ("array", "object", 0.02),
    ("string", "hidden", 0.05),
    ("array", "multiselect", 0.05),
]
ENCRYPTED_SHARE = 0.03
TRACKABLE_SHARE = 0.85


def attribute_record(rnd, module_index, index):
    kinds = [(t, f) for t, f, _ in ATTRIBUTE_KINDS]
    weights = [w for _, _, w in ATTRIBUTE_KINDS]
    type_, form_type = rnd.choices(kinds, weights)[0]
    name = "f%d_%s_%d" % (module_index, form_type, index)
    return {  # 13 keys
        "name": name,
        "displayName": name.replace("_", " ").title(),
        "type": type_,
        "formType": form_type,
        "encrypted": rnd.random() < ENCRYPTED_SHARE,
        "required": rnd.random() < 0.2,
        "unique": rnd.random() < 0.05,
        "searchable": rnd.random() < 0.6,
        "readOnly": rnd.random() < 0.1,
        "position": index,
        "length": rnd.choice([None, 64, 255, 4000]),
        "defaultValue": rnd.choice([None, None, None, "", "0"]),
        "description": "The %s of module %d." % (name, module_index),
    }


def module_record(rnd, index):
    type_ = "module_%03d" % index
    record = {  # 14 keys, or 13 without "peerReplicable"
        "@id": "/api/v1/model_metadatas/%d" % index,
        "@type": "ModelMetadata",
        "id": index,
        "type": type_,
        "displayName": type_.replace("_", " ").title(),
        "description": "Records of type %s." % type_,
        "trackable": rnd.random() < TRACKABLE_SHARE,
        "peerReplicable": rnd.random() < 0.3,
        "version": rnd.randint(1, 40),
        "createdAt": "2024-01-%02dT08:00:00+00:00" % (index % 28 + 1),
        "updatedAt": "2024-06-%02dT17:30:00+00:00" % (index % 28 + 1),
        "relationships": [
            {"name": "owner", "type": "users"},
            {"name": "parent", "type": "module_%03d" % ((index + 1) % MODULES)},
        ],
        "attributes": [attribute_record(rnd, index, i) for i in range(ATTRIBUTES)],
    }
    if index % 5 == 0:
        del record["peerReplicable"]  # the key is optional
    return record


def document(members):
    """A Hydra collection holding `members`, as the decoded JSON answer."""
    doc = {
        "@context": "/api/v1/contexts/ModelMetadata",
        "@id": "/api/v1/model_metadatas",
        "@type": "hydra:Collection",
        "hydra:totalItems": len(members),
        "hydra:member": members,
    }
    # As the host's request function hands it over: decoded JSON, whose keys
    # are not interned.
    return json.loads(json.dumps(doc))


class Config:
    def get(self, section, key):
        return "platform.example"


def request_function(answer):
    def make_request(method, url, body=None, headers=None, allow_503=True):
        return answer

    return make_request


# ---------------------------------------------------------------------------
# The scenarios.


class Scenario:
    """One comparison: `make(f)` turns the module's or the plain function
    into a workload that takes a repeat count; `result(f)` is what one use
    gives, compared between the two before timing; `setup` binds the host
    names of both sides."""

    def __init__(self, title, target, function, make, result, setup=None):
        self.title = title
        self.target = target
        self.function = function
        self.make = make
        self.result = result
        self.setup = setup or (lambda: None)


def drain(iterable, _deque=collections.deque):
    _deque(iterable, 0)


def traceback_entries(exc):
    """(name, line) of every traceback entry, as a handler that reports the
    error would read them."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def scenarios(helper, plain):
    rnd = random.Random(20240611)
    doc = document([module_record(rnd, i) for i in range(MODULES)])
    members = doc["hydra:member"]
    attribute_lists = [m["attributes"] for m in members]
    user_dict_lists = [[collections.UserDict(a) for a in attrs] for attrs in attribute_lists]
    # One record of the most common kind: a text field, passed over.
    one_record = [next(a for a in attribute_lists[0] if a["formType"] == "text")]
    # A module record without "displayName": the summary fails on it after
    # its (empty) classification, so that the failure is what is timed.
    failing_member = dict(members[1])
    del failing_member["displayName"]
    failing_member["attributes"] = []
    failing_doc = document([failing_member])

    host_config = Config()

    def serve(answer):
        make_request = request_function(answer)

        def setup():
            for namespace in (helper, plain):
                namespace.config = host_config
                namespace._make_request = make_request

        return setup

    def each(lists):
        return (lambda f: lambda n: [drain(map(f, lists)) for _ in range(n)],
                lambda f: [f(a) for a in lists])

    def repeated(f):
        def run(n):
            for _ in range(n):
                f()

        return run

    def failing(f):
        def run(n):
            for _ in range(n):
                try:
                    f()
                except KeyError as e:
                    traceback_entries(e)

        return run

    def failure_of(f):
        try:
            f()
        except KeyError as e:
            # The names differ (the module's say "orvane.helpers.helper."):
            # compare the error and the number of entries.
            return repr(e), len(traceback_entries(e))
        return None

    classify = "get_encrypted_searchable_fields"
    records = MODULES * ATTRIBUTES
    return [
        Scenario("%s, %d dict records" % (classify, records), "fast", classify,
                 *each(attribute_lists)),
        Scenario("get_mmd_meta(), %d modules" % MODULES, "fast", "get_mmd_meta",
                 repeated, lambda f: f(), serve(doc)),
        Scenario("%s, %d UserDict records" % (classify, records), "generic", classify,
                 *each(user_dict_lists)),
        Scenario("%s, one record" % classify, "one", classify,
                 lambda f: lambda n: drain(map(f, itertools.repeat(one_record, n))),
                 lambda f: f(one_record)),
        Scenario("get_mmd_meta() raising KeyError, 2 traceback entries", "failing",
                 "get_mmd_meta", failing, failure_of, serve(failing_doc)),
    ]


# ---------------------------------------------------------------------------
# Timing.


def timed(run, n):
    # As timeit does: the collector's passes over the heap are not the cost
    # of either function (both allocate the same containers), and they would
    # add the same time to both sides at random points.
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        run(n)
        return time.perf_counter() - start
    finally:
        gc.enable()


def calibrate(run, batch_seconds):
    """A repeat count for which `run` takes about `batch_seconds`."""
    n = 1
    while True:
        t = timed(run, n)
        if t >= batch_seconds / 4:
            return max(1, int(n * batch_seconds / t))
        n *= 4


def ratios(module_run, plain_run, rounds, batch_seconds):
    """plain time / module time, per round, the two interleaved."""
    module_run(1)  # warm up both: caches, free lists, specialisation
    plain_run(1)
    n = calibrate(module_run, batch_seconds)
    result = []
    for _ in range(rounds):
        module_time = timed(module_run, n)
        plain_time = timed(plain_run, n)
        result.append(plain_time / module_time)
    return result


def targets(version):
    """(text, least ratio) per target; a ratio is plain time / module time."""
    fast = 2.0 if version >= (3, 11) else 4.0
    return {
        "fast": (">= %.2fx faster" % fast, fast),
        "generic": (">= 1.00x (not slower)", 1.0),
        "one": (">= 1.50x faster", 1.5),
        "failing": ("<= 1.50x slower", 1 / 1.5),
    }


def describe(ratio):
    if ratio >= 1:
        return "%.2fx faster" % ratio
    return "%.2fx slower" % (1 / ratio)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few short rounds (CI): figures only")
    parser.add_argument("--rounds", type=int, help="rounds per scenario")
    parser.add_argument("--batch", type=float, help="seconds per timed batch")
    args = parser.parse_args()
    rounds = args.rounds or (5 if args.quick else 21)
    batch_seconds = args.batch or (0.02 if args.quick else 0.1)

    helper = load_helper()
    plain = sys.modules[__name__]
    print("orvane.helpers.helper benchmark%s" % (" (quick)" if args.quick else ""))
    print("interpreter: %s %s (%s)" % (platform.python_implementation(),
                                       platform.python_version(), sys.executable))
    print("document: %d modules x %d attribute records of 13 keys, through json.loads"
          % (MODULES, ATTRIBUTES))
    print("figures: plain Python time / module time, median of %d interleaved rounds"
          " [quartiles]" % rounds)
    print()
    goals = targets(sys.version_info)
    rows = []
    for scenario in scenarios(helper, plain):
        scenario.setup()
        module_f = getattr(helper, scenario.function)
        plain_f = getattr(plain, scenario.function)
        if scenario.result(module_f) != scenario.result(plain_f):
            sys.exit("%s: the module and plain Python disagree" % scenario.title)
        r = ratios(scenario.make(module_f), scenario.make(plain_f), rounds, batch_seconds)
        median = statistics.median(r)
        q1, _, q3 = statistics.quantiles(r, n=4) if len(r) > 1 else r * 3
        goal_text, goal = goals[scenario.target]
        rows.append((scenario.title, describe(median), "[%.2f-%.2f]" % (q1, q3),
                     "target " + goal_text, "met" if median >= goal else "MISSED"))
    header = ("scenario", "median", "quartiles", "", "")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    if args.quick:
        print("\n(quick mode: few short rounds; the figures are indicative only)")


if __name__ == "__main__":
    main()
