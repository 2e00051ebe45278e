#!/usr/bin/env python3
"""Benchmark: the start of ``orvane-mmd FILE``, as a ratio to ``python -c pass``.

    python benchmarks/startup.py            # 41 rounds, about half a minute
    python benchmarks/startup.py --quick    # 9 rounds, a quick look

Each round runs, one after the other in a new process each, ``python -c
pass``, the floor (the least command that parses its arguments, decodes the
file with msgspec into the summary's keys, summarises through the extension
and prints a table: ``FLOOR`` below) and the installed console script beside
this interpreter (``orvane-mmd``) on the bundled sample export: with ``-q``,
as a table and with ``--json``, the output going to the null device.  The runs of a round are
interleaved, so that a machine that slows down slows all of them alike.
Printed: for each command, the median over the rounds of its time divided by
the same round's ``python -c pass``, and ``orvane-mmd -q FILE``'s divided by
the same round's floor.  Bare times are never printed.

Also printed: the modules that the command's run over FILE holds at its end,
of those that only a live fetch needs (urllib3, ssl), of importlib.metadata,
of diff's module and of the standard json module; none is the expected
answer.  And whether typing_extensions is installed beside this interpreter:
msgspec imports it (and inspect with it) where it is, which a venv with the
test and type-checking tools has and a plain install of orvane-mmd has not.
"""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPORT = os.path.join(ROOT, "examples", "model_metadatas.json")
COMMAND = os.path.join(os.path.dirname(sys.executable), "orvane-mmd")
NOT_ON_THE_FILE_PATH = ("urllib3", "ssl", "importlib.metadata", "orvane_mmd.diff", "json")

# A run of the command's own main() in this interpreter, which prints, on
# stderr at exit, the modules of NOT_ON_THE_FILE_PATH that it loaded.
LOADED = (
    "import atexit, sys\n"
    "atexit.register(lambda: sys.stderr.write(' '.join(sorted(\n"
    "    m for m in %r if m in sys.modules))))\n"
    "from orvane_mmd.cli import main\n"
    "sys.exit(main(sys.argv[1:]))\n" % (NOT_ON_THE_FILE_PATH,)
)


# The floor: the least a command can do that parses its arguments, decodes
# the file with msgspec into the summary's keys, summarises through the
# extension with a stand-in host and prints a table.  Nothing of orvane_mmd.
FLOOR = r"""
import argparse, sys, types
from typing import Any, List, TypedDict
import msgspec

parser = argparse.ArgumentParser(prog="floor")
parser.add_argument("file")
parser.add_argument("-q", "--quiet", action="store_true")
args = parser.parse_args()
Attribute = TypedDict("Attribute", {
    "encrypted": Any, "formType": Any, "type": Any, "name": Any}, total=False)
Member = TypedDict("Member", {
    "type": Any, "displayName": Any, "attributes": List[Attribute], "peerReplicable": Any,
    "trackable": Any}, total=False)
Export = TypedDict("Export", {"hydra:totalItems": Any, "hydra:member": List[Member]},
                   total=False)
with open(args.file, "rb") as stream:
    document = msgspec.json.Decoder(Export).decode(stream.read())

class Config:
    def get(self, section, key):
        return "saved-export.invalid"

constants = types.ModuleType("constants")
constants.API_PREFIX = "/api/3/"
constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("file", "image", "richtext")
config = types.ModuleType("util.config")
config.config = Config()
communicator = types.ModuleType("util.communicator")
communicator._make_request = lambda *a, **k: document
util = types.ModuleType("util")
util.__path__ = []
util.config, util.communicator = config, communicator
sys.modules.update({"constants": constants, "util": util, "util.config": config,
                    "util.communicator": communicator})
from orvane.helpers import helper

summary = helper.get_mmd_meta()
rows = [[str(kind), str(entry.get("display_name")),
         ", ".join(entry.get("encrypted_fields") or []),
         ", ".join(entry.get("datetime_fields") or []),
         ", ".join(entry.get("json_field") or []),
         str(entry.get("peer_replicable", "-"))] for kind, entry in summary.items()]
widths = [max(len(row[i]) for row in rows) for i in range(6)]
sys.stdout.write("".join("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() + "\n"
                         for row in rows))
"""


def environment():
    """This process's environment without what changes the command's path:
    no terminal width, no settings of its own."""
    return {k: v for k, v in os.environ.items()
            if k != "COLUMNS" and not k.startswith("ORVANE_MMD_") and not k.startswith("PYTHON")}


def elapsed(argv, env):
    """The wall time of one run of `argv`, its output to the null device."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                   check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="9 rounds")
    parser.add_argument("--rounds", type=int, help="rounds (default 41, quick 9)")
    args = parser.parse_args()
    rounds = args.rounds or (9 if args.quick else 41)
    if not os.path.exists(COMMAND):
        sys.exit("startup.py: the console script is not installed beside %s" % sys.executable)
    env = environment()
    base = [sys.executable, "-c", "pass"]
    commands = {
        "the floor (-q FILE)": [sys.executable, "-c", FLOOR, EXPORT, "-q"],
        "orvane-mmd -q FILE": [COMMAND, "-q", EXPORT],
        "orvane-mmd FILE": [COMMAND, EXPORT],
        "orvane-mmd FILE --json": [COMMAND, EXPORT, "--json"],
    }
    # One run of each first, unmeasured: the files in the page cache, the
    # bytecode written.
    for argv in [base] + list(commands.values()):
        elapsed(argv, env)
    ratios = {name: [] for name in commands}
    for _ in range(rounds):
        reference = elapsed(base, env)
        for name, argv in commands.items():
            ratios[name].append(elapsed(argv, env) / reference)

    loaded = subprocess.run([sys.executable, "-c", LOADED, EXPORT], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    import importlib.util

    print("CPython %s on %s, %d rounds; typing_extensions %s" % (
        platform.python_version(), platform.machine(), rounds,
        "installed" if importlib.util.find_spec("typing_extensions") else "not installed"))
    for name, values in ratios.items():
        print("  %-24s %5.2f x python -c pass  (quartiles %.2f to %.2f)" % (
            name, statistics.median(values), *_quartiles(values)))
    floor = ratios["the floor (-q FILE)"]
    to_floor = [a / b for a, b in zip(ratios["orvane-mmd -q FILE"], floor)]
    print("  %-24s %5.2f x the floor  (quartiles %.2f to %.2f)" % (
        "orvane-mmd -q FILE", statistics.median(to_floor), *_quartiles(to_floor)))
    print("  loaded on the FILE path, of %s: %s" % (
        ", ".join(NOT_ON_THE_FILE_PATH), loaded.stderr.decode().strip() or "none"))


def _quartiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


if __name__ == "__main__":
    main()
