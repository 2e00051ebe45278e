"""Strict JSON text, decoded one way for every input of the package.

:func:`loads` is what the command's files and the request's bodies go
through: standard JSON only (no ``NaN``, ``Infinity`` or ``-Infinity``, and
no number beyond the range of a float, such as ``1e400``, which would decode
to an infinity), a nesting depth of at most :data:`MAX_DEPTH`, and every
refusal a :class:`JSONTextError` whose message says in words what is wrong,
without the document's text.

Two decoders, one result.  Where msgspec is installed (the ``fetch`` extra),
``msgspec.json.decode`` decodes, 1.5 to 2 times as fast as ``json.loads``;
elsewhere ``json.loads`` does.  Whatever msgspec accepts, ``json.loads``
accepts with an equal result (the same types, big integers, floats to the
bit, the last of repeated keys at the place of the first, lone surrogates
from ``\\u`` escapes); the tests check that with generated documents.  Where
msgspec refuses a text, ``json.loads`` decides: it accepts a few texts that
msgspec does not (lone surrogates, a UTF-8 byte-order mark or UTF-16 and
UTF-32 bytes, integers of 4,300 digits with a minus sign), and gives the
refusal its words, so that both ways refuse the same texts with the same
message.

The depth limit is exact and the same on both ways.  A refused text is
measured on its brackets outside strings, whether or not the rest of it is
valid JSON, so that the message does not depend on where a decoder stopped;
an accepted document is measured on the objects decoded or, where that is
cheaper, on its text (see :func:`_accepted_too_deep`), both at C speed.
"""

from __future__ import annotations

import gc
import json
from typing import Any, Callable, List, NoReturn, Optional, Tuple, Type, Union

# Deeper documents are refused: no model-metadata export comes near it, and
# the interpreter's own recursion limit is not reached while decoding.
MAX_DEPTH = 500


class JSONTextError(ValueError):
    """A text that is not a strict JSON document; the message is in words."""


_Decode = Callable[[Union[bytes, str]], Any]
_fast_decode: Optional[_Decode]
_fast_errors: Tuple[Type[BaseException], ...]
try:
    import msgspec
except ImportError:  # the fetch extra is not installed
    _fast_decode = None
    _fast_errors = ()
else:
    _fast_decode = msgspec.json.Decoder().decode
    # DecodeError covers its ValidationError (a number out of range); a str
    # with a lone surrogate cannot be encoded to UTF-8 (UnicodeEncodeError).
    _fast_errors = (msgspec.DecodeError, ValueError, RecursionError)


def loads(data: Union[bytes, str]) -> Any:
    """The JSON document in `data`.  Raises JSONTextError for an empty text,
    invalid JSON, NaN or an infinity, a number beyond the range of a float,
    or nesting deeper than MAX_DEPTH."""
    if _fast_decode is not None:
        try:
            value = _fast_decode(data)
        except _fast_errors:
            pass  # json.loads has the last word on every refusal
        else:
            if _accepted_too_deep(value, data):
                raise _too_deep()
            return value
    return _standard(data)


def _standard(data: Union[bytes, str]) -> Any:
    try:
        value = json.loads(data, parse_constant=_constant, parse_float=_float)
    except (ValueError, RecursionError) as exc:
        raise _refusal(data, exc) from None
    if _accepted_too_deep(value, data):
        raise _too_deep()
    return value


def _constant(name: str) -> NoReturn:
    raise JSONTextError("%s is not a JSON value" % name)


def _float(text: str) -> float:
    value = float(text)
    if value in (_INFINITY, -_INFINITY):
        raise JSONTextError("a number is beyond the range of a float (about 1.8e308)")
    return value


_INFINITY = float("inf")


def _too_deep() -> JSONTextError:
    return JSONTextError("nested more than %d levels deep" % MAX_DEPTH)


def _refusal(data: Union[bytes, str], exc: BaseException) -> JSONTextError:
    """The error for a text that json.loads refused with `exc`, in an order
    that does not depend on where the decoder stopped: an empty text, bytes
    that are not text, nesting too deep, then the decoder's own words."""
    if not data.strip():
        return JSONTextError("empty: no JSON document")
    if not isinstance(data, str):
        try:
            bytes(data).decode(json.detect_encoding(data), "surrogatepass")
        except UnicodeDecodeError as undecodable:
            return JSONTextError(str(undecodable))
    if _brackets_deeper(data, MAX_DEPTH):
        return _too_deep()
    if isinstance(exc, RecursionError):
        # Only where the caller has used up most of the interpreter's
        # recursion limit itself.
        return JSONTextError(
            "nested deeper than the interpreter's recursion limit allows at this point"
        )
    if isinstance(exc, JSONTextError):
        return exc
    return JSONTextError(str(exc))


# The depth of an accepted document is measured on the objects decoded, or
# on the text where that is cheaper: the two agree on every valid JSON text.
#
# On the objects: the containers at each distance from the top, one level at
# a time.  gc.get_referents lists what each container holds (a dict's
# values, a list's items); of those, only dicts and lists can hold anything.
# A list is always tracked by the collector, and a dict is tracked as soon as
# it holds a list or dict (it could then be part of a reference cycle, which
# the collector must see), so every container that holds one is tracked: the
# containers that are not (dicts of scalars only, as attribute records often
# are) end their branch, and their scalars are never listed.
#
# Listing a value costs about as much as reading BYTES_PER_VALUE bytes of
# text in order, and more once the objects no longer fit the processor's
# caches: they lie scattered over memory, the text in one piece (measured
# with documents of 2.5 to 30 MB).  The walk therefore lists at most one
# value for each BYTES_PER_VALUE bytes of text, and at most MOST_VALUES in
# all: before a level that would list more, it leaves the rest to the text.
BYTES_PER_VALUE = 16
MOST_VALUES = 1 << 18

_referents = gc.get_referents
_is_tracked = gc.is_tracked


def _accepted_too_deep(value: Any, data: Union[bytes, str]) -> bool:
    """Whether the document `value`, decoded from `data`, nests lists and
    dicts more than MAX_DEPTH deep (a scalar is 0 deep, [] 1, [[]] 2)."""
    if type(value) is not dict and type(value) is not list:
        return False
    budget = min(len(data) // BYTES_PER_VALUE, MOST_VALUES)
    holders: List[Any] = [value]
    for _ in range(MAX_DEPTH - 1):
        budget -= sum(map(len, holders))
        if budget < 0:
            return _valid_text_too_deep(data)
        holders = list(filter(_is_tracked, _referents(*holders)))
        if not holders:
            return False
    return any(type(item) in (dict, list) for item in _referents(*holders))


def _valid_text_too_deep(data: Union[bytes, str]) -> bool:
    brackets = _brackets(_utf8(data))
    # Every bracket of valid JSON is closed, so that each round of removing
    # the innermost pairs takes one level off.
    for _ in range(MAX_DEPTH):
        if not brackets:
            return False
        brackets = brackets.replace(b"[]", b"")
    return bool(brackets)


# The depth of a text: its brackets outside strings, where a string runs from
# a quote to the next quote that no backslash escapes, or to the end.
_OPENING_CLOSING = bytes.maketrans(b"{}", b"[]")
_NOT_BRACKETS = bytes(sorted(set(range(256)) - set(b'[]{}"')))


def _utf8(data: Union[bytes, str]) -> bytes:
    """`data` as UTF-8, or as bytes whose brackets and quotes are the text's."""
    if isinstance(data, str):
        return data.encode("utf-8", "surrogatepass")
    if json.detect_encoding(data) in ("utf-8", "utf-8-sig"):
        return bytes(data)
    return bytes(data).decode(json.detect_encoding(data), "surrogatepass").encode(
        "utf-8", "surrogatepass")


def _brackets(text: bytes) -> bytes:
    """The brackets of `text` outside strings, in order, "[" for each opening
    and "]" for each closing one."""
    if b"\\" in text:
        # Escaped backslashes, then escaped quotes: what is left of a
        # backslash escapes neither a quote nor a bracket.
        text = text.replace(b"\\\\", b"").replace(b'\\"', b"")
    kept = text.translate(_OPENING_CLOSING, _NOT_BRACKETS)
    quotes = kept.count(b'"')
    if not quotes:
        return kept
    if kept.count(b'""') * 2 == quotes:
        # Every run of quotes has an even length, so that each is made of
        # whole strings: no string holds a bracket.  (A string that holds
        # one, the first of them, ends a run of odd length with its
        # opening quote.)
        return kept.translate(None, b'"')
    return b"".join(kept.split(b'"')[::2])


def _brackets_deeper(text: Union[bytes, str], depth: int) -> bool:
    """Whether brackets outside strings in `text` are ever open more than
    `depth` at once (a closing bracket with none open counts for nothing)."""
    open_now = 0
    for bracket in _brackets(_utf8(text)):
        if bracket == 0x5B:  # [
            open_now += 1
            if open_now > depth:
                return True
        elif open_now:
            open_now -= 1
    return False
