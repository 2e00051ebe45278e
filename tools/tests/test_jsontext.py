"""orvane_mmd.jsontext: one strict decoder (msgspec's), one decode per text.

A document that `loads` accepts equals json.loads's result, to the type and
the bit; a text that it refuses is refused in one line.  It refuses a few
texts that json.loads takes: NaN and the infinities, numbers beyond a float,
lone surrogates from \\u escapes, integers of more than 4,300 characters
with a minus sign, and every encoding but UTF-8.
"""

import gc
import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane_mmd import jsontext
from orvane_mmd.jsontext import JSONTextError
from support import examples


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


ENCODINGS = st.sampled_from(["str", "utf-8", "utf-8-bom"])


@settings(max_examples=examples(400), deadline=None)
@given(text=documents(), how=ENCODINGS)
def test_accepted_documents_equal_json_loads(text, how):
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
        assert got[0] == "refused" and one_line(got[1])
    elif got[0] == "refused":
        # msgspec refuses lone surrogates and integers of more than 4,300
        # characters, which json.loads takes.
        assert one_line(got[1])
        assert ("\\ud8" in text.lower() or "\\udc" in text.lower() or "7" * 4295 in text
                or any("\ud800" <= c <= "\udfff" for c in text))  # (one not escaped)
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


@settings(max_examples=examples(1000), deadline=None)
@given(data=st.one_of(
    st.tuples(damaged(), ENCODINGS).map(lambda t: encoded(*t)),
    st.text(ALPHABET, max_size=20),
    st.binary(max_size=20),
))
def test_accepts_as_json_loads_or_refuses_in_one_line(data):
    result = outcome(data)
    try:
        expected = ("ok", shape(json.loads(data)))
    except (ValueError, RecursionError):
        expected = None
    if result[0] == "ok":
        assert result == expected
    else:
        assert one_line(result[1]), result


# -- what is refused, in words ------------------------------------------------------

@pytest.mark.parametrize("data, words", [
    (b"", "empty: no JSON document"),
    (" \n\t", "empty: no JSON document"),
    (b"NaN", "JSON is malformed: invalid character (byte 0)"),
    (b'{"a": [Infinity]}', "JSON is malformed: invalid character (byte 7)"),
    (b"-Infinity", "JSON is malformed: invalid character (byte 1)"),
    (b"1e400", "Number out of range"),
    (b"[-1.8e308]", "Number out of range - at `$[0]`"),
    (b"[1,]", "JSON is malformed: trailing comma in array (byte 3)"),
    (b'{"a" 1}', "JSON is malformed: expected ':' (byte 5)"),
    (b'"\xff"', "Invalid UTF-8 encoded string"),
    ("\ufeff[]", "JSON is malformed: invalid character (byte 0)"),
    (b"[1] [2]", "JSON is malformed: trailing characters (byte 5)"),
    (b"9" * 4301, "Integer value out of range"),
    # JSON between systems is UTF-8 (RFC 8259, 8.1).
    ("[1]".encode("utf-16"), "JSON is malformed: invalid character (byte 0)"),
    ("[1]".encode("utf-32-le"), "JSON is malformed: invalid character (byte 1)"),
])
@pytest.mark.parametrize("loads", ["loads", "loads_summary"])
def test_refusals_in_words(loads, data, words):
    with pytest.raises(JSONTextError) as caught:
        getattr(jsontext, loads)(data)
    assert one_line(str(caught.value))
    assert str(caught.value) == words
    assert isinstance(caught.value, ValueError)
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
    (b"-" + b"7" * 4300, -int("7" * 4300)),
    (b"18446744073709551616", 2 ** 64),
])
def test_edges_decoded_as_json_loads_does(data, value):
    assert shape(value) == shape(json.loads(data))
    try:
        got = jsontext.loads(data)
    except JSONTextError as exc:
        # msgspec's refusals: a lone surrogate, a long negative integer.
        assert data in (b'"\\ud800x"', b"-" + b"7" * 4300), data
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
    # A million levels: from 3.14 the interpreter's guard measures the C
    # stack left, and a skipped value, which takes little of it a level,
    # passes a hundred thousand.
    ("[" * 1_000_000 + "]" * 1_000_000, True),
    ('{"a":' * 1_000_000, True),
    ('{"a":' * 1_000_000 + "1" + "}" * 1_000_000, True),
])
@pytest.mark.parametrize("loads", ["loads", "loads_summary"])
def test_deep_nesting_is_refused_by_the_decoders_own_guard(loads, text, too_deep):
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
def test_a_text_is_decoded_once_not_scanned_per_level(loads, kind):
    # The same calls, as many, for a text 3 and 499 levels deep: one call
    # of a decoder, no pass over the text per level of nesting.
    def calls(depth):
        text = '{"hydra:totalItems": 1, "x": %s}' % nested(depth, kind)
        return calls_made(getattr(jsontext, loads), text.encode())

    calls(1)  # (the first call builds the decoder)
    shallow, deep = calls(3), calls(499)
    assert shallow == deep
    assert len(deep) < 50, deep


# -- the output ---------------------------------------------------------------------

@settings(max_examples=examples(300), deadline=None)
@given(text=documents(), ascii_only=st.booleans())
def test_what_dumps_writes_reads_back_as_the_value(text, ascii_only):
    try:
        value = jsontext.loads(text)
    except JSONTextError:
        return
    written = jsontext.dumps(value, ascii_only=ascii_only)

    assert written.endswith("\n") and (written.isascii() or not ascii_only)
    assert shape(json.loads(written)) == shape(value)
    assert shape(jsontext.loads(written.encode())) == shape(value)
