"""Many threads calling all three functions at once.  The host's request
function releases the interpreter lock, as a real one does while it waits
for the answer (at the first request all threads wait there together, each
inside a call), and records read through Python code give the interpreter
more places to switch threads; every thread still gets only its own
results and its own exceptions, and every call its own system entry."""

import sys
import threading
import time

import pytest

from model import IN_CLASSIFY, IN_SUMMARY
from objects import Failure, Record, attr, module, module_entries
from support import QUERY, SYSTEM_NAMES, entry, summary_of

THREADS = 8
ROUNDS = 150


class ThreadHost:
    """Configuration and request function shared by all threads, answering
    each thread from its own data."""

    def __init__(self):
        self.local = threading.local()
        self.mixups = []
        # A guard against a hang, not a measure.
        self.first_request = threading.Barrier(THREADS, timeout=60)

    def get(self, section, key):
        return self.local.host

    def make_request(self, method, url, body=None, headers=None, allow_503=True):
        expected = "https://%s/api/v1/model_metadatas%s" % (self.local.host, QUERY)
        if (method, url, body, headers, allow_503) != (
                "get", expected, None, {"Content-Type": "application/json"}, False):
            self.mixups.append((threading.get_ident(), method, url))
        if not getattr(self.local, "waited", False):
            self.local.waited = True
            self.first_request.wait()  # every thread inside a call at once
        time.sleep(0)  # lets the other threads run, as waiting for the answer would
        return self.local.document


class Worker:
    """One thread's data and what each call must give for it."""

    def __init__(self, number):
        self.number = number
        self.host = "t%d.example" % number
        self.names = ["t%d-field%d" % (number, i) for i in range(4)]
        self.attributes = [
            attr(self.names[0], encrypted=True),
            Record(attr(self.names[1], formType="datetime")),
            attr(self.names[2], type="object"),
            Record(attr(self.names[3], formType="object")),
        ]
        self.classified = ([self.names[0]], [self.names[1]], [self.names[2], self.names[3]])
        self.types = ["t%d-lead" % number, "t%d-deal" % number]
        self.members = [
            module(self.types[0], "Lead %d" % number, self.attributes, trackable=True,
                   peerReplicable=number),
            Record(module(self.types[1], "Deal %d" % number, self.attributes[1:2])),
        ]
        self.document = {"hydra:totalItems": 2, "hydra:member": self.members}
        self.summary = summary_of({
            self.types[0]: entry("Lead %d" % number, *self.classified[:1],
                                 datetime=self.classified[1] + ["modifyDate", "createDate"],
                                 peer_replicable=number, json_field=self.classified[2]),
            self.types[1]: entry("Deal %d" % number, datetime=self.classified[1]),
        })
        # A document whose second record fails while it is classified.
        self.failing = {"hydra:totalItems": 1, "hydra:member": [
            self.members[0],
            module(self.types[1], attributes=[attr("x", encrypted=BadThreadBool(number))]),
        ]}


class BadThreadBool:
    def __init__(self, number):
        self.number = number

    def __bool__(self):
        raise Failure("thread", self.number)


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def run(worker, shared, helper, start, problems):
    local = shared.local
    local.host = worker.host
    start.wait()
    try:
        for i in range(ROUNDS):
            local.document = worker.document
            step = i % 4
            if i == 0:
                worker.first = helper.get_mmd_meta()  # made while all threads are inside
                assert worker.first == worker.summary
            elif step == 0:
                assert helper.get_mmd_meta() == worker.summary
            elif step == 1:
                assert helper.get_nuvalo_mmd() is worker.members
            elif step == 2:
                assert helper.get_encrypted_searchable_fields(worker.attributes) == (
                    worker.classified)
            else:
                local.document = worker.failing
                try:
                    helper.get_mmd_meta()
                except Failure as exc:
                    assert exc.args == ("thread", worker.number)
                    assert module_entries(exc) == [IN_SUMMARY.CLASSIFY, IN_CLASSIFY.IF_ENCRYPTED]
                else:
                    raise AssertionError("no exception")
    except BaseException as exc:  # reported by the main thread
        problems.append((worker.number, exc))


def test_threads_see_only_their_own_results(helper, monkeypatch, fast_switching):
    shared = ThreadHost()
    monkeypatch.setattr(helper, "config", shared)
    monkeypatch.setattr(helper, "_make_request", shared.make_request)
    workers = [Worker(n) for n in range(THREADS)]
    start = threading.Barrier(THREADS)
    problems = []
    threads = [threading.Thread(target=run, args=(w, shared, helper, start, problems))
               for w in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)
    assert problems == []
    assert shared.mixups == []
    # One system entry per call, shared by the call's four names only.
    for worker in workers:
        assert all(worker.first[name] is worker.first["workflows"] for name in SYSTEM_NAMES)
    assert len({id(worker.first["workflows"]) for worker in workers}) == THREADS
