"""Every exported error round-trips through pickle, copy and deepcopy with
all its attributes, and crosses a ProcessPoolExecutor: a worker's error
reaches the host as it was, and the pool goes on serving."""

import copy
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest
from hypothesis import given, settings, strategies as st

import orvane_mmd
from https_platform import Answer, bounded
from support import examples

# Each exported error, and the attributes its constructor takes after the
# message, method and URL.
EXTRA = {"HTTPStatusError": ("status", "body"), "ResponseTooLarge": ("limit",)}
ERRORS = [name for name in orvane_mmd.__all__ if name != "Requester"]

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=10)


def state(error):
    return (type(error), str(error), error.args, vars(error))


def made(name, message, method, url, extra):
    kind = getattr(orvane_mmd, name)
    return kind(message, method, url, *extra[:len(EXTRA.get(name, ()))])


@settings(max_examples=examples(60), deadline=None)
@given(name=st.sampled_from(ERRORS), message=st.text(), method=st.text(), url=st.text(),
       extra=st.tuples(st.integers(0, 999), json_values))
def test_every_error_round_trips(name, message, method, url, extra):
    error = made(name, message, method, url, extra)

    for twin in (pickle.loads(pickle.dumps(error, protocol)) for protocol in
                 range(pickle.HIGHEST_PROTOCOL + 1)):
        assert state(twin) == state(error)
    assert state(copy.copy(error)) == state(error)
    assert state(copy.deepcopy(error)) == state(error)


def test_an_error_of_a_call_round_trips(platform, ca_file):
    platform.queue(Answer(401, b'{"hydra:description": "no", "n": [1, 2.5]}'))
    request = orvane_mmd.Requester(ca_file=str(ca_file), timeout=30, environ={})
    with pytest.raises(orvane_mmd.HTTPStatusError) as info:
        bounded(lambda: request("get", platform.url()))

    assert state(pickle.loads(pickle.dumps(info.value))) == state(info.value)
    assert info.value.body == {"hydra:description": "no", "n": [1, 2.5]}


def raise_error(name, message, method, url, extra):
    raise made(name, message, method, url, extra)


def test_errors_cross_a_process_pool():
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(2, mp_context=context) as pool:
        cases = [(name, "m \u00e9", "GET", "https://h.example/x", (503, {"a": [1]}))
                 for name in ERRORS]
        futures = [pool.submit(raise_error, *case) for case in cases]
        for case, future in zip(cases, futures):
            with pytest.raises(getattr(orvane_mmd, case[0])) as info:
                future.result(60)
            assert state(info.value) == state(made(*case))
        # The pool is alive for the next task.
        assert pool.submit(pow, 2, 10).result(60) == 1024
