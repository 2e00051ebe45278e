#!/usr/bin/env python3
"""Benchmark: where one refresh of a host's model-metadata summary goes.

    python benchmarks/refresh.py            # full run, a few minutes
    python benchmarks/refresh.py --quick    # a few rounds, a quick look

A refresh is what a host's call of get_mmd_meta() does:

- reading: the GET over HTTPS with gzip from a platform on 127.0.0.1 (a
  server in a process of its own, loopback.py), the body read as a stream of
  64 KiB and gunzipped, as orvane_mmd.request reads it; with --read
  memory (or where urllib3 or trustme is missing), only the gunzip of the
  compressed body held in memory;
- decoding: json.loads ("json", the baseline), orvane_mmd.jsontext.loads,
  msgspec's strict decode ("msgspec"), or jsontext.loads_summary, msgspec's
  typed decode of only the keys the summary reads ("schema"); "schema" with
  the collector paused is the command's own decode (document.decode);
- summary: orvane.helpers.helper.get_mmd_meta() over the decoded document,
  which the host's request function hands over;
- freeing: the decoded document dropped, and the previous summary with it.

Measured on two documents (workloads.py's nested shape, 200 and 2,000
modules: about 2.9 MB and 29 MB), with the collector on, for json, msgspec
and schema, and for schema with the collector paused (gc.disable()) during
the decode, as the command line does, and paused and then frozen
(gc.freeze(), undone once the document is freed), which the command line
does not.  The configurations alternate within
each round, and every ratio is to json with the collector on.  Printed: each phase's
share of the refresh (from the median phase times over the rounds), and
ratios between configurations (the median of the per-round ratios).  Bare
times are never printed.

The collector's counts carry over from one refresh to the next, as in a
running host, so that a full collection falls wherever they reach its
threshold; with --collect-first, a gc.collect() before each refresh makes
each start from the same counts.
"""

import argparse
import gc
import gzip
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads  # noqa: E402  (beside this script)

CHUNK_BYTES = 64 * 1024
SIZES = (200, 2000)
PHASES = ("reading", "decoding", "summary", "freeing")
CONFIGURATIONS = (("json", "on"), ("msgspec", "on"), ("schema", "on"), ("schema", "paused"),
                  ("schema", "frozen"))
BASELINE = ("json", "on")


# ---------------------------------------------------------------------------
# Reading.


class MemoryReader:
    """The gunzip of the compressed body, held in memory."""

    how = "gunzip of the body held in memory"

    def __init__(self, compressed):
        self.compressed = compressed

    def read(self):
        z = zlib.decompressobj(16 + zlib.MAX_WBITS)
        view = memoryview(self.compressed)
        parts = [z.decompress(view[i:i + CHUNK_BYTES])
                 for i in range(0, len(view), CHUNK_BYTES)]
        parts.append(z.flush())
        return b"".join(parts)

    def close(self):
        pass


class LoopbackReader:
    """GET over HTTPS from loopback.py in a child process, on one kept-alive
    connection, streamed and gunzipped."""

    how = "HTTPS with gzip from a server process on 127.0.0.1"

    def __init__(self, compressed, workdir):
        import ssl

        import trustme
        import urllib3

        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1")
        cert_file, key_file, ca_file, body_file = (
            os.path.join(workdir, name) for name in ("cert.pem", "key.pem", "ca.pem", "body.gz"))
        cert.cert_chain_pems[0].write_to_path(cert_file)
        for pem in cert.cert_chain_pems[1:]:
            pem.write_to_path(cert_file, append=True)
        cert.private_key_pem.write_to_path(key_file)
        ca.cert_pem.write_to_path(ca_file)
        with open(body_file, "wb") as f:
            f.write(compressed)
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "loopback.py")
        self.process = subprocess.Popen(
            [sys.executable, server, cert_file, key_file, body_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        port = int(self.process.stdout.readline())
        self.url = "https://127.0.0.1:%d/api/3/model_metadatas" % port
        self.pool = urllib3.PoolManager(ssl_context=ssl.create_default_context(cafile=ca_file))
        self.headers = {"Accept": "application/ld+json, application/json",
                        "Accept-Encoding": "gzip"}

    def read(self):
        response = self.pool.request("GET", self.url, headers=self.headers,
                                     preload_content=False, decode_content=False)
        try:
            if response.status != 200 or response.headers.get("Content-Encoding") != "gzip":
                raise RuntimeError("the loopback server answered %d" % response.status)
            z = zlib.decompressobj(16 + zlib.MAX_WBITS)
            parts = []
            while True:
                chunk = response.read1(CHUNK_BYTES, decode_content=False)
                if not chunk:
                    break
                parts.append(z.decompress(chunk))
            parts.append(z.flush())
            return b"".join(parts)
        finally:
            response.release_conn()

    def close(self):
        self.pool.clear()
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def make_reader(kind, compressed, workdir):
    if kind == "https":
        try:
            return LoopbackReader(compressed, workdir)
        except ImportError as exc:
            print("(reading from memory: %s)" % exc)
    return MemoryReader(compressed)


# ---------------------------------------------------------------------------
# The host and one refresh.


class Config:
    def get(self, section, key):
        return "platform.example"


class Refresh:
    """One host: the module bound to a request function that reads and
    decodes, timing each phase of each refresh."""

    def __init__(self, helper, jsontext, reader, collect_first=False):
        self.helper = helper
        self.jsontext = jsontext
        self.decode = json.loads
        self.reader = reader
        self.kept = None  # the document, kept so that its freeing is timed apart
        self.summary = None  # the previous refresh's summary, as a host keeps it
        helper.config = Config()
        helper._make_request = self.make_request
        self.gc_mode = "on"
        self.collect_first = collect_first
        self.times = {}

    def make_request(self, method, url, body=None, headers=None, allow_503=True):
        t0 = time.perf_counter()
        raw = self.reader.read()
        t1 = time.perf_counter()
        if self.gc_mode in ("paused", "frozen"):
            gc.disable()
            try:
                document = self.decode(raw)
                if self.gc_mode == "frozen":  # (out of the collector's passes)
                    gc.freeze()
            finally:
                gc.enable()
        else:
            document = self.decode(raw)
        t2 = time.perf_counter()
        del raw
        self.times["reading"] = t1 - t0
        self.times["decoding"] = t2 - t1
        self.kept = document
        self._summary_start = time.perf_counter()
        return document

    def run(self, decoder, gc_mode):
        """Phase times of one refresh."""
        self.decode = {"json": json.loads, "msgspec": self.jsontext.loads,
                       "schema": self.jsontext.loads_summary}[decoder]
        self.gc_mode = gc_mode
        if self.collect_first:
            gc.collect()
        summary = self.helper.get_mmd_meta()
        t3 = time.perf_counter()
        self.times["summary"] = t3 - self._summary_start
        self.kept = None
        self.summary = summary
        del summary
        if self.gc_mode == "frozen":
            gc.unfreeze()
        self.times["freeing"] = time.perf_counter() - t3
        return dict(self.times)

    def result(self, decoder):
        """The summary of one refresh with `decoder`, for comparison."""
        self.run(decoder, "on")
        return self.summary


# ---------------------------------------------------------------------------


def load_modules():
    from orvane_mmd import host, jsontext

    host.install(Config(), lambda *args, **kwargs: None, api_prefix="/api/3/")
    import orvane.helpers.helper as helper

    return helper, jsontext


def percent(part, whole):
    return "%.0f%%" % (100.0 * part / whole)


def measure(refresh, configurations, rounds):
    """{(decoder, gc mode): [phase times of each round]}, interleaved."""
    for configuration in configurations:  # warm up: caches, connection, free lists
        refresh.run(*configuration)
    found = {c: [] for c in configurations}
    for _ in range(rounds):
        for configuration in configurations:
            found[configuration].append(refresh.run(*configuration))
    return found


def report(found, modules, size_mb):
    print("\n%d modules, %.1f MB of JSON" % (modules, size_mb))

    def ratio(a, phase=None):
        """Median over the rounds of a's time / the baseline's time."""
        def t(run):
            return run[phase] if phase else sum(run[p] for p in PHASES)
        return statistics.median(t(x) / t(y) for x, y in zip(found[a], found[BASELINE]))

    rows = [("decoder", "collector", "refresh") + PHASES + ("shares: " + " / ".join(PHASES),)]
    for configuration in found:
        runs = found[configuration]
        median = {p: statistics.median(r[p] for r in runs) for p in PHASES}
        total = sum(median.values())
        rows.append(configuration + ("%.2f" % ratio(configuration),)
                    + tuple("%.2f" % ratio(configuration, p) for p in PHASES)
                    + (" / ".join(percent(median[p], total) for p in PHASES),))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    print("  ratios to json with the collector on (medians of the rounds' ratios):")
    for r in rows:
        print("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few rounds (CI)")
    parser.add_argument("--rounds", type=int, help="rounds per document (default 11, quick 3)")
    parser.add_argument("--read", choices=("https", "memory"), default="https",
                        help="how the body is read (default %(default)s)")
    parser.add_argument("--modules", type=int, action="append",
                        help="modules per document (repeatable; default 200 and 2000)")
    parser.add_argument("--seed", type=int, default=workloads.SEED)
    parser.add_argument("--collect-first", action="store_true",
                        help="gc.collect() before each refresh, so that each starts from"
                             " the same counts (default: they carry over, as in a running"
                             " host)")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 11)
    sizes = args.modules or list(SIZES)

    helper, jsontext = load_modules()
    configurations = list(CONFIGURATIONS)
    print("refresh benchmark%s" % (" (quick)" if args.quick else ""))
    print("interpreter: %s %s (%s)" % (platform.python_implementation(),
                                       platform.python_version(), sys.executable))
    print("documents: nested shape, seed %d; %d rounds, configurations interleaved, %s"
          % (args.seed, rounds, "gc.collect() before each refresh" if args.collect_first
             else "the collector's counts carried over"))
    with tempfile.TemporaryDirectory(prefix="orvane-refresh-") as workdir:
        for modules in sizes:
            raw = json.dumps(workloads.document(
                workloads.nested_members(args.seed, modules))).encode()
            compressed = gzip.compress(raw, compresslevel=6)
            reader = make_reader(args.read, compressed, workdir)
            try:
                if modules == sizes[0]:
                    print("reading: " + reader.how)
                refresh = Refresh(helper, jsontext, reader, args.collect_first)
                expected = refresh.result("json")
                if any(refresh.result(d) != expected for d, _ in configurations):
                    sys.exit("the summaries of the decoders' documents differ")
                found = measure(refresh, configurations, rounds)
                report(found, modules, len(raw) / 1e6)
                refresh.summary = refresh.kept = None
            finally:
                reader.close()
    if args.quick:
        print("\n(quick mode: few rounds; the figures are indicative only)")


if __name__ == "__main__":
    main()
