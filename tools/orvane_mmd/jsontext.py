"""Strict JSON text, decoded in one pass for every input of the package.

:func:`loads` is what the command's files and the request's bodies go
through: standard JSON only (no ``NaN``, ``Infinity`` or ``-Infinity``, and
no number beyond the range of a float, such as ``1e400``, which would decode
to an infinity), and every refusal a :class:`JSONTextError` whose message
says in one line what is wrong, without the document's text.

Where msgspec is installed (the ``fetch`` extra), its decoder decodes;
elsewhere ``json.loads`` does.  Each decodes a text once, and nesting is
limited by each decoder's own guard (the interpreter's recursion limit, some
1,500 levels), so that a text costs at most one decode whatever it holds.
A document that both accept decodes to equal objects (the same types, big
integers, floats to the bit, the last of repeated keys at the place of the
first); a text that one refuses is refused in one line, in that decoder's
words.  ``json.loads`` also accepts a few texts that msgspec refuses (lone
surrogates from ``\\u`` escapes, integers of more than 4,300 characters with
a minus sign... fewer digits than json's own limit).

:func:`loads_summary` decodes only what the summary reads
(:mod:`orvane_mmd.schema`), with the same refusals as :func:`loads` and,
for a text that is not an export of that shape, the result of
:func:`loads`.
"""

from __future__ import annotations

import codecs
import json
import re
from typing import Any, Callable, NoReturn, Optional, Type, Union

from orvane_mmd import schema


class JSONTextError(ValueError):
    """A text that is not a strict JSON document; the message is in words."""


_Decode = Callable[[Any], Any]
_fast_decode: Optional[_Decode]
_summary_decode: Optional[_Decode]
# msgspec's refusal of a text (its DecodeError covers its ValidationError).
_MsgspecError: Type[BaseException]
try:
    import msgspec
except ImportError:  # the fetch extra is not installed
    _fast_decode = _summary_decode = None
    _MsgspecError = JSONTextError  # raised by neither decoder in its place
else:
    _fast_decode = msgspec.json.Decoder().decode
    _summary_decode = msgspec.json.Decoder(schema.Export).decode
    _MsgspecError = msgspec.DecodeError

_OUT_OF_RANGE = "a number is beyond the range of a float (about 1.8e308)"
_TOO_DEEP = "nested deeper than the decoder allows (the interpreter's recursion limit)"
_BOM = codecs.BOM_UTF8


def loads(data: Union[bytes, str]) -> Any:
    """The JSON document in `data`.  Raises JSONTextError for an empty text,
    invalid JSON, NaN or an infinity, a number beyond the range of a float,
    or nesting deeper than the decoder's recursion guard allows."""
    if _fast_decode is not None:
        text = _utf8(data)
        if text is not None:
            try:
                return _fast_decode(text)
            except UnicodeEncodeError:
                pass  # a str with a lone surrogate, before anything is decoded
            except (_MsgspecError, UnicodeDecodeError) as exc:
                # (msgspec 0.18 raises UnicodeDecodeError for a string that
                # is not UTF-8.)
                raise _msgspec_refusal(data, exc) from None
            except RecursionError:
                raise JSONTextError(_TOO_DEEP) from None
    return _standard(data)


def loads_summary(data: Union[bytes, str]) -> Any:
    """What `loads(data)` gives, of an export reduced to the keys that the
    summary reads (orvane_mmd.schema), as plain dicts and lists; any other
    document (not an object, or with neither "hydra:member" nor
    "hydra:totalItems", or not of that shape) as `loads` gives it.  Refuses
    exactly the texts that `loads` refuses, in its words."""
    if _summary_decode is None or _fast_decode is None:
        return loads(data)
    text = _utf8(data)
    if text is None or not _skipped_values_valid(text):
        return loads(data)
    try:
        document = _summary_decode(text)
    except (_MsgspecError, RecursionError, UnicodeError):
        # Not of the shape, or not valid: the full decode has the last word.
        return loads(data)
    if not any(key in document for key in schema.EXPORT_KEYS):
        return loads(data)  # another kind of document: a summary, or neither
    return document


def _utf8(data: Union[bytes, str]) -> Any:
    """`data` as msgspec reads it, or None where json.loads must decode it.

    msgspec reads UTF-8 only: bytes in UTF-16 or UTF-32 (json.loads tells
    them by their first four bytes) go to json.loads, as does a str that
    holds a lone surrogate, which has no UTF-8 form (msgspec raises
    UnicodeEncodeError for it before decoding).  msgspec also refuses the
    UTF-8 byte-order mark, which json.loads skips in bytes: the text after
    it is passed as a view, without a copy."""
    if isinstance(data, str):
        return data
    if data[:3] == _BOM:
        return memoryview(data)[3:]
    if json.detect_encoding(data[:4]) != "utf-8":
        return None
    return data


# msgspec calls a NaN or an infinity "invalid character (byte N)"; the words
# of the standard decoder's refusal are clearer, and the byte says which.
_INVALID_AT = re.compile(r"invalid character \(byte (\d+)\)")
_CONSTANTS = ("NaN", "Infinity", "-Infinity")


def _msgspec_refusal(data: Union[bytes, str], exc: BaseException) -> JSONTextError:
    if not data or data.isspace():
        return JSONTextError("empty: no JSON document")
    message = str(exc)
    if message.startswith("Number out of range"):
        return JSONTextError(_OUT_OF_RANGE)
    invalid = _INVALID_AT.search(message)
    if invalid is not None:
        at = int(invalid.group(1))
        if isinstance(data, str):
            # msgspec counts the bytes of the text's UTF-8 form
            data = data.encode("utf-8", "surrogatepass")
        elif data[:3] == _BOM:
            at += 3
        for name in _CONSTANTS:
            if bytes(data[at:at + len(name)]) == name.encode():
                if name == "Infinity" and bytes(data[at - 1:at]) == b"-":
                    name = "-Infinity"  # msgspec points past the sign
                return JSONTextError("%s is not a JSON value" % name)
    return JSONTextError(message.splitlines()[0] if message else type(exc).__name__)


def _standard(data: Union[bytes, str]) -> Any:
    try:
        return json.loads(data, parse_constant=_constant, parse_float=_float)
    except JSONTextError:
        raise
    except RecursionError:
        raise JSONTextError(_TOO_DEEP) from None
    except ValueError as exc:
        if not data or data.isspace():
            raise JSONTextError("empty: no JSON document") from None
        raise JSONTextError(str(exc).splitlines()[0]) from None


def _constant(name: str) -> NoReturn:
    raise JSONTextError("%s is not a JSON value" % name)


def _float(text: str) -> float:
    value = float(text)
    if value in (_INFINITY, -_INFINITY):
        raise JSONTextError(_OUT_OF_RANGE)
    return value


_INFINITY = float("inf")


# msgspec skips the values of the keys that the schema leaves out without
# building them, and so without the checks that building makes: it checks
# their syntax but not that their strings are UTF-8, nor that their numbers
# fit (1e400, an integer of 5,000 digits).  loads refuses those texts, and so
# must loads_summary: these checks find every text that could hold one, in
# a few passes over the bytes at C speed (isascii, translate, rfind), and
# send it to the full decode.  No library call answers either question
# without decoding.

UTF8_CHUNK = 1 << 20
# An integer beyond msgspec's range has more than 4,300 digits, and a float
# beyond a float's range either an exponent of three digits or more, or more
# than 300 digits before it: a run of LONG_DIGITS digits sends the text to
# the full decode, and an exponent of three digits is looked at closer.
LONG_DIGITS = 200
# Each byte by its class: a digit or a sign "0", "e" or "E" "e", the rest a
# space.  A sign counts as a digit so that one needle, "0e000", finds both
# "1e400" and "1e+400" (and "1e-05", which the closer look lets pass); a
# negative number ("-123") holds no "e" and so is no match.  The digit before
# the "e" is in every number that msgspec accepts (an exponent follows a
# digit of the integer or of the fraction); with it the needle is a byte
# longer, and the search over a text that holds none about a seventh faster.
_CLASSES = bytes(ord("0") if c in b"0123456789+-" else ord("e") if c in b"eE" else ord(" ")
                 for c in range(256))
_EXPONENT = b"0e000"
_LONG = b"0" * LONG_DIGITS
_NUMBER_BYTES = frozenset(b"0123456789+-.eE")
_BEFORE_NUMBER = frozenset(b"[,: \t\r\n")
_AFTER_NUMBER = frozenset(b"]}, \t\r\n")


def _skipped_values_valid(text: Any) -> bool:
    """Whether `text` (UTF-8) holds no string that is not UTF-8 and no
    number out of range, wherever they are (True); False where it may."""
    if isinstance(text, str):
        try:
            return _numbers_fit(text.encode("utf-8"))
        except UnicodeEncodeError:
            return False  # a lone surrogate: json.loads decodes it
    if not isinstance(text, (bytes, bytearray)):
        text = bytes(text)  # a view past the byte-order mark
    if not text.isascii():
        # In chunks: one decode of the whole text builds a str of two or
        # four bytes a character, several times slower than these.
        view = memoryview(text)
        decoder = codecs.getincrementaldecoder("utf-8")()
        try:
            for start in range(0, len(view), UTF8_CHUNK):
                decoder.decode(view[start:start + UTF8_CHUNK])
            decoder.decode(b"", final=True)
        except UnicodeDecodeError:
            return False
    return _numbers_fit(text)


def _numbers_fit(text: Any) -> bool:
    # The whole text at once: a copy of its size, and no chunk edge for a
    # number to straddle.  rfind, not find: its loop is about twice as fast
    # over this alphabet.
    classes = text.translate(_CLASSES)
    if _LONG in classes:
        return False
    # A run of the bytes a number is made of is looked at once, whatever it
    # holds ("e000e000..." as well), and the search goes on before it: each
    # byte is walked over at most twice.
    at = classes.rfind(_EXPONENT)
    while at >= 0:
        at += 1  # the "e"
        start = at
        while start > 0 and text[start - 1] in _NUMBER_BYTES:
            start -= 1
        if not _number_fits(text, start, at):
            return False
        at = classes.rfind(_EXPONENT, 0, start)
    return True


def _number_fits(text: Any, start: int, at: int) -> bool:
    """Whether the exponent at `at` in `text`, in the run of number bytes
    that begins at `start`, is not part of a JSON number out of range (a
    false alarm, such as "1e345" in a hexadecimal string, is not)."""
    end = at + 1
    while end < len(text) and text[end] in _NUMBER_BYTES:
        end += 1
    if start == 0 or end == len(text):
        return False  # the whole text a number: the full decode decides
    if text[start - 1] not in _BEFORE_NUMBER or text[end] not in _AFTER_NUMBER:
        return True  # inside a string
    try:
        value = float(text[start:end])
    except ValueError:
        return True  # not a number: msgspec refuses the syntax itself
    return value not in (_INFINITY, -_INFINITY)
