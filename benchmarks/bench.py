#!/usr/bin/env python3
"""Benchmark: orvane.helpers.helper against the plain Python it replaces.

    python benchmarks/bench.py            # full run, about a minute
    python benchmarks/bench.py --quick    # a few rounds, a quick look

Run it with the interpreter of a virtual environment where the package is
installed.  It builds two realistic model-metadata documents of 200 modules
each (workloads.py: flat records of 40 attributes per module, and nested
records of a varied number of attributes), passes them through json.dumps and
json.loads as the host's request function would, and times each scenario on
each against a plain-Python version of the same function (tests/plain.py,
the one the tests compare the module with).  The two are timed interleaved
in one process (module, plain, module, plain, ...) and each line reports the
median over the rounds of the ratio

    plain Python time / module time

so "2.50x" means the module took 40% of the time that plain Python took, and
"0.95x" that it took about 5% longer.  Bare times are never reported: they say more about the machine than
about the code.  Nothing is asserted; the targets are printed next to the
figures for the reader.
"""

import argparse
import collections
import gc
import itertools
import os
import platform
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The plain-Python functions (plain.py) are the tests'.
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "tests"))
import workloads  # noqa: E402  (beside this script)

# ---------------------------------------------------------------------------
# Loading the module: it imports its host's modules when it loads, which the
# package's own stand-ins provide.


def load_helper():
    from orvane_mmd import host

    host.install(Config(), request_function({}), api_prefix=API_PREFIX)
    import orvane.helpers.helper as helper

    return helper


# The plain-Python equivalents, as a host team would write them, are the
# tests' (tests/plain.py).  They read `config`, `API_PREFIX` and
# `_make_request` from their module's globals, as the module reads them from
# its own namespace: the scenarios bind them there.

API_PREFIX = "/api/v1/"


def load_plain():
    import plain

    plain.API_PREFIX = API_PREFIX
    return plain


# ---------------------------------------------------------------------------
# The host's configuration and request function.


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


def scenarios(helper, plain, shape, modules, seed, with_failing):
    doc = workloads.make(shape, seed, modules)
    members = doc["hydra:member"]
    attribute_lists = [m["attributes"] for m in members]
    user_dict_lists = [[collections.UserDict(a) for a in attrs] for attrs in attribute_lists]
    # One record of the most common kind: a text field, passed over.
    one_record = [next(a for attrs in attribute_lists for a in attrs
                       if a["formType"] == "text" and not a["encrypted"])]
    # A module record without "displayName": the summary fails on it after
    # its (empty) classification, so that the failure is what is timed.
    failing_member = dict(members[1])
    del failing_member["displayName"]
    failing_member["attributes"] = []
    failing_doc = workloads.document([failing_member])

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
    records = sum(map(len, attribute_lists))
    found = [
        Scenario("%s: classification, %d dict records" % (shape, records), "fast",
                 classify, *each(attribute_lists)),
        Scenario("%s: get_mmd_meta(), %d modules" % (shape, len(members)), "fast",
                 "get_mmd_meta", repeated, lambda f: f(), serve(doc)),
        Scenario("%s: classification, %d UserDict records" % (shape, records), "generic",
                 classify, *each(user_dict_lists)),
        Scenario("%s: classification, one record" % shape, "one", classify,
                 lambda f: lambda n: drain(map(f, itertools.repeat(one_record, n))),
                 lambda f: f(one_record)),
    ]
    if with_failing:
        found.append(
            Scenario("get_mmd_meta() raising KeyError, 2 traceback entries", "failing",
                     "get_mmd_meta", failing, failure_of, serve(failing_doc)))
    return found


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


def targets():
    """(text, least ratio) per target; a ratio is plain time / module time."""
    return {
        "fast": (">= 2.00x", 2.0),
        "generic": (">= 0.95x", 0.95),
        "one": (">= 1.50x", 1.5),
        "failing": (">= 0.67x", 1 / 1.5),
    }


def describe(ratio):
    return "%.2fx" % ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a few short rounds (CI): figures only")
    parser.add_argument("--rounds", type=int, help="rounds per scenario")
    parser.add_argument("--batch", type=float, help="seconds per timed batch")
    parser.add_argument("--shape", choices=sorted(workloads.SHAPES), action="append",
                        help="workload to run (repeatable; default: all)")
    parser.add_argument("--modules", type=int, default=workloads.MODULES,
                        help="modules per document (default %(default)s)")
    parser.add_argument("--seed", type=int, default=workloads.SEED,
                        help="seed of the documents (default %(default)s)")
    args = parser.parse_args()
    shapes = args.shape or list(workloads.SHAPES)
    rounds = args.rounds or (5 if args.quick else 21)
    batch_seconds = args.batch or (0.02 if args.quick else 0.1)

    helper = load_helper()
    plain = load_plain()
    print("orvane.helpers.helper benchmark%s" % (" (quick)" if args.quick else ""))
    print("interpreter: %s %s (%s)" % (platform.python_implementation(),
                                       platform.python_version(), sys.executable))
    print("documents: %s, %d modules each, seed %d, through json.loads"
          % (" and ".join(shapes), args.modules, args.seed))
    print("figures: plain Python time / module time, median of %d interleaved rounds"
          " [quartiles]" % rounds)
    print()
    goals = targets()
    rows = []
    every = [scenario for n, shape in enumerate(shapes)
             for scenario in scenarios(helper, plain, shape, args.modules, args.seed,
                                       with_failing=n == len(shapes) - 1)]
    for scenario in every:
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
    header = ("scenario", "plain/module", "quartiles", "", "")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    if args.quick:
        print("\n(quick mode: few short rounds; the figures are indicative only)")


if __name__ == "__main__":
    main()
