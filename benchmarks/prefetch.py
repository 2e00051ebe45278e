#!/usr/bin/env python3
"""Benchmark: the loops' prefetch of the key table of the record two ahead.

    pip wheel --no-deps . -w /tmp/without \\
        --config-settings=setup-args=-Dcpp_args=-DHELPER_NO_KEY_PREFETCH
    unzip -o -d /tmp/without /tmp/without/*.whl
    python benchmarks/prefetch.py --without /tmp/without/orvane/helpers/helper*.so

Loads the installed module and, beside it under another name, a build of the
same source without the key-table prefetch, and times both interleaved in
one process (with, without, with, ...) over documents of 200, 2,000 and
20,000 modules of each shape, decoded with json.loads as a host's request
function gives them.  Each line is the median over the rounds of

    time with the prefetch / time without it

so 0.70 means the prefetch saved 30%.  Bare times are never reported.  The
20,000-module documents take about 3 GB each.
"""

import argparse
import gc
import glob
import importlib.util
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (beside this script)
import workloads  # noqa: E402


def load_copy(path):
    spec = importlib.util.spec_from_file_location("without_prefetch.helper", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--without", required=True,
                        help="the extension built with HELPER_NO_KEY_PREFETCH (a glob)")
    parser.add_argument("--modules", type=int, action="append",
                        help="modules per document (default 200, 2000 and 20000)")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    paths = glob.glob(args.without)
    if len(paths) != 1:
        parser.error("--without must name one file, not %d" % len(paths))
    with_it = bench.load_helper()
    without = load_copy(paths[0])
    print("Python %s; time with the key-table prefetch / time without, median of %d rounds"
          % (sys.version.split()[0], args.rounds))
    for modules in args.modules or [200, 2000, 20000]:
        for shape in sorted(workloads.SHAPES):
            document = json.loads(json.dumps(workloads.make(shape, workloads.SEED, modules)))
            members = document["hydra:member"]
            # The same request function for both: the document as decoded.
            for helper in (with_it, without):
                helper._make_request = bench.request_function(document)

            def classify(helper):
                classify = helper.get_encrypted_searchable_fields
                return lambda: [classify(member["attributes"]) for member in members]

            def summary(helper):
                return helper.get_mmd_meta

            for title, make in (("classification", classify), ("summary", summary)):
                runs = (make(with_it), make(without))
                # Small documents are timed in batches long enough to measure.
                repeat = max(1, 20000 // modules)
                ratios = []
                gc.disable()
                try:
                    for _ in range(args.rounds):
                        times = [timed(lambda run=run: [run() for _ in range(repeat)])
                                 for run in runs]
                        ratios.append(times[0] / times[1])
                finally:
                    gc.enable()
                print("%6d modules, %-6s %-14s %.2f (%.2f-%.2f)" % (
                    modules, shape, title, statistics.median(ratios), min(ratios), max(ratios)))
            del document, members


if __name__ == "__main__":
    main()
