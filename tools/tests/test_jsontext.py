"""orvane_mmd.jsontext: one strict decoder, one decode per text.

With msgspec installed, `loads` decodes with msgspec; without it, json.loads
decodes.  The tests run each way ("json": msgspec taken away, "msgspec": as
installed; skipped where msgspec is not) and hold both to json.loads: a
document that a way accepts equals json.loads's result, to the type and the
bit; a text that a way refuses is refused in one line, in that way's words.
"""

import gc
import json
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvane_mmd import jsontext
from orvane_mmd.jsontext import JSONTextError
from support import HAVE_MSGSPEC, examples

WAYS = ["json", pytest.param("msgspec", marks=pytest.mark.skipif(
    not HAVE_MSGSPEC, reason="msgspec is not installed"))]


@pytest.fixture(params=WAYS)
def way(request, monkeypatch):
    """`loads` restricted to one way of decoding."""
    if request.param == "json":
        monkeypatch.setattr(jsontext, "_fast_decode", None)
    else:
        assert jsontext._fast_decode is not None, "msgspec is installed but not used"
    return request.param


def shape(value):
    """`value` with every type and key order spelled out, floats to the bit."""
    if type(value) is dict:
        return ("dict", [(k, shape(v)) for k, v in value.items()])
    if type(value) is list:
        return ("list", [shape(v) for v in value])
    if type(value) is float:
        return ("float", value.hex())
    return (type(value).__name__, value)


def has_infinity(value):
    if type(value) is dict:
        value = list(value.values())
    if type(value) is list:
        return any(map(has_infinity, value))
    return type(value) is float and value in (float("inf"), float("-inf"))


def outcome(data):
    """What `loads` makes of `data`: ("ok", shape) or ("refused", words)."""
    try:
        return ("ok", shape(jsontext.loads(data)))
    except JSONTextError as exc:
        return ("refused", str(exc))


def both_ways(data, monkeypatch):
    """The outcome of each installed way, msgspec's first."""
    results = []
    if HAVE_MSGSPEC:
        results.append(outcome(data))
    with monkeypatch.context() as m:
        m.setattr(jsontext, "_fast_decode", None)
        results.append(outcome(data))
    return results


# -- generated documents ------------------------------------------------------

WHITESPACE = st.text(" \t\r\n", max_size=2)
# Number texts as JSON writes them: big integers, long fractions, large and
# tiny exponents (1e400 is refused, 1e-400 is 0.0), and integers around the
# interpreter's 4,300-digit limit.
NUMBERS = st.one_of(
    st.from_regex(r"-?(0|[1-9][0-9]{0,25})(\.[0-9]{1,25})?([eE][+-]?[0-9]{1,3})?",
                  fullmatch=True),
    st.integers().map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.tuples(st.sampled_from(["", "-"]), st.integers(4295, 4305)).map(
        lambda t: t[0] + "7" * t[1]),
)
# Every code point, lone surrogates included.
TEXTS = st.text(st.characters(exclude_categories=()), max_size=12)


@st.composite
def documents(draw):
    """(text of a JSON document, ensure_ascii): objects may repeat keys."""
    ascii_only = draw(st.booleans())

    def string(s):
        return json.dumps(s, ensure_ascii=ascii_only)

    scalars = st.one_of(st.sampled_from(["true", "false", "null"]), NUMBERS,
                        TEXTS.map(string))

    def containers(children):
        items = st.lists(st.tuples(WHITESPACE, children, WHITESPACE), max_size=5)
        keys = st.one_of(st.sampled_from(["a", "type", "name"]), TEXTS)
        members = st.lists(st.tuples(WHITESPACE, keys.map(string), WHITESPACE, children),
                           max_size=5)
        return st.one_of(
            items.map(lambda xs: "[" + ",".join(a + v + b for a, v, b in xs) + "]"),
            members.map(lambda xs: "{" + ",".join(a + k + b + ":" + v
                                                  for a, k, b, v in xs) + "}"),
        )

    body = draw(st.recursive(scalars, containers, max_leaves=25))
    return draw(WHITESPACE) + body + draw(WHITESPACE)


def encoded(text, how):
    """The document as `loads` may be given it."""
    if how == "str":
        return text
    data = text.encode(how.replace("-bom", ""), "surrogatepass")
    return b"\xef\xbb\xbf" + data if how.endswith("-bom") else data


ENCODINGS = st.sampled_from(["str", "utf-8", "utf-8-bom", "utf-16-le", "utf-32"])


@settings(max_examples=examples(400), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(text=documents(), how=ENCODINGS)
def test_accepted_documents_equal_json_loads(way, text, how):
    data = encoded(text, how)
    floats = []
    try:
        expected = json.loads(data, parse_float=lambda t: floats.append(float(t)) or floats[-1])
    except ValueError:
        # Only the integers above 4,300 digits: the document is otherwise valid.
        assert "integer string conversion" in str(sys.exc_info()[1])
        return
    got = outcome(data)
    # Refused for any number out of range, even one that a repeated key
    # replaces.
    if has_infinity(floats):
        # In words of its own where msgspec meets one of its own refusals
        # first (a long integer before the float).
        assert got[0] == "refused" and one_line(got[1])
        if way != "msgspec":
            assert got[1] == "a number is beyond the range of a float (about 1.8e308)"
    elif way == "msgspec" and got[0] == "refused":
        # msgspec refuses lone surrogates and integers of more than 4,300
        # characters, which json.loads takes.
        assert one_line(got[1])
    else:
        assert got == ("ok", shape(expected))


def one_line(words):
    return bool(words) and "\n" not in words and "\r" not in words


# -- texts that are not JSON ------------------------------------------------------

ALPHABET = '[]{}",:\\ \t\n0123456789.eE+-truefalsnNaIiy\x00\x1f\x7f\u00e9\ud800\U0001f600'


@st.composite
def damaged(draw):
    """A document with a few characters inserted, replaced or removed."""
    text = draw(documents())
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(text)))
        new = draw(st.text(ALPHABET, max_size=2))
        cut = draw(st.integers(0, 2))
        text = text[:at] + new + text[at + cut:]
    return text


@settings(max_examples=examples(1000), deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(data=st.one_of(
    st.tuples(damaged(), ENCODINGS).map(lambda t: encoded(*t)),
    st.text(ALPHABET, max_size=20),
    st.binary(max_size=20),
))
def test_each_way_accepts_as_json_loads_or_refuses_in_one_line(data, monkeypatch):
    results = both_ways(data, monkeypatch)
    try:
        expected = ("ok", shape(json.loads(data)))
    except (ValueError, RecursionError):
        expected = None
    for result in results:
        if result[0] == "ok":
            assert result == expected
        else:
            assert one_line(result[1]), result
    # What json.loads refuses, every way refuses.
    if expected is None:
        assert all(result[0] == "refused" for result in results)


# -- what is refused, in words ------------------------------------------------------

JSON_WORDS = object()  # json.loads's own words on the json way, msgspec's on its own


@pytest.mark.parametrize("data, words", [
    (b"", "empty: no JSON document"),
    (" \n\t", "empty: no JSON document"),
    (b"NaN", "NaN is not a JSON value"),
    (b'{"a": [Infinity]}', "Infinity is not a JSON value"),
    (b"-Infinity", "-Infinity is not a JSON value"),
    (b"[1e400]", "a number is beyond the range of a float (about 1.8e308)"),
    (b"-1.8e308", "a number is beyond the range of a float (about 1.8e308)"),
    # The rest in json.loads's own words, which differ between versions.
    (b"[1,]", JSON_WORDS),
    (b'{"a" 1}', JSON_WORDS),
    (b'"\xff"', JSON_WORDS),
    ("\ufeff[]", JSON_WORDS),
    (b"[1] [2]", JSON_WORDS),
    # Beyond the interpreter's limit on the digits of an int, where it has
    # one (Debian bullseye's 3.9.2 has none).
    pytest.param(b"9" * 4301, JSON_WORDS, marks=pytest.mark.skipif(
        not hasattr(sys, "get_int_max_str_digits"), reason="no limit on an int's digits")),
])
def test_refusals_in_words(way, data, words):
    if words is JSON_WORDS:
        with pytest.raises(ValueError) as by_json:
            json.loads(data)
        words = str(by_json.value) if way == "json" else None
    if way == "msgspec" and data in (b"NaN", b'{"a": [Infinity]}', b"-Infinity"):
        words = None  # msgspec's words: an invalid character
    with pytest.raises(JSONTextError) as caught:
        jsontext.loads(data)
    if words is None:
        assert one_line(str(caught.value))
    else:
        assert str(caught.value) == words
    # No decoder's exception chained to it.
    assert caught.value.__cause__ is None
    assert caught.value.__context__ is None or caught.value.__suppress_context__


@pytest.mark.parametrize("data, value", [
    (b"1e-400", 0.0),
    (b"-0.0", -0.0),
    (b'{"a": 1, "b": 2, "a": 3}', {"a": 3, "b": 2}),
    (b'"\\ud800x"', "\ud800x"),
    (b'"\\ud83d\\ude00"', "\U0001f600"),
    (b"\xef\xbb\xbf[1]", [1]),
    ("[1]".encode("utf-16"), [1]),
    (b"-" + b"7" * 4300, -int("7" * 4300)),
    (b"18446744073709551616", 2 ** 64),
])
def test_edges_decoded_as_json_loads_does(way, data, value):
    assert shape(value) == shape(json.loads(data))
    try:
        got = jsontext.loads(data)
    except JSONTextError as exc:
        # msgspec's refusals: a lone surrogate, a long negative integer.
        assert way == "msgspec" and data in (b'"\\ud800x"', b"-" + b"7" * 4300), data
        assert one_line(str(exc))
    else:
        assert shape(got) == shape(value)


# -- the nesting limit ------------------------------------------------------------

TOO_DEEP = "nested deeper than the decoder allows (the interpreter's recursion limit)"


def nested(depth, kind, inner="1"):
    opening, closing = {"list": ('["x",', "]"), "dict": ('{"k": 0, "a":', "}")}[kind]
    return opening * depth + inner + closing * depth


@pytest.mark.parametrize("text, too_deep", [
    (nested(499, "list"), False),
    (nested(499, "dict"), False),
    ('["' + "[" * 100_000 + '"]', False),
    ("[" * 100_000 + "]" * 100_000, True),
    ('{"a":' * 100_000, True),
    ('{"a":' * 100_000 + "1" + "}" * 100_000, True),
])
@pytest.mark.parametrize("loads", ["loads", "loads_summary"])
def test_deep_nesting_is_refused_by_the_decoders_own_guard(way, loads, text, too_deep):
    for data in (text, text.encode()):
        try:
            getattr(jsontext, loads)(data)
        except JSONTextError as exc:
            assert too_deep and str(exc) == TOO_DEEP
        else:
            assert not too_deep


def calls_made(func, data):
    """The functions called while `func(data)` runs, C functions included."""
    calls = []

    def profile(frame, event, arg):
        if event == "c_call":
            calls.append(getattr(arg, "__qualname__", repr(arg)))
        elif event == "call":
            calls.append(frame.f_code.co_name)

    # No collection in between, whose callbacks (hypothesis has some) would
    # show among the calls.
    enabled = gc.isenabled()
    gc.disable()
    sys.setprofile(profile)
    try:
        func(data)
    finally:
        sys.setprofile(None)
        if enabled:
            gc.enable()
    return calls


@pytest.mark.parametrize("loads", ["loads", "loads_summary"])
@pytest.mark.parametrize("kind", ["list", "dict"])
def test_a_text_is_decoded_once_not_scanned_per_level(way, loads, kind):
    # The same calls, as many, for a text 3 and 499 levels deep: one call
    # of a decoder, no pass over the text per level of nesting.
    def calls(depth):
        text = '{"hydra:totalItems": 1, "x": %s}' % nested(depth, kind)
        return calls_made(getattr(jsontext, loads), text.encode())

    shallow, deep = calls(3), calls(499)
    assert shallow == deep
    assert len(deep) < 50, deep
