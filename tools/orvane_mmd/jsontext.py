"""Strict JSON text, decoded in one pass by msgspec for every input of the
package, and written by msgspec for the command's output.

Every refusal is a :class:`JSONTextError` whose message says in one line
what is wrong, without the document's text.  :func:`loads_summary` builds
only what the summary reads; a text that is not
an export of that shape, or that it refuses, is decoded in full in the same
frame: its refusal is in the full decode's words, and both decodes reach
the interpreter's recursion guard at the same depth.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING

import msgspec

if TYPE_CHECKING:
    from typing import Any


class JSONTextError(ValueError):
    """A text that is not a strict JSON document; the message is in words."""


_BOM = b"\xef\xbb\xbf"
TOO_DEEP = "nested deeper than the decoder allows (the interpreter's recursion limit)"
_REFUSED = (msgspec.DecodeError, RecursionError, UnicodeError)


_full = msgspec.json.Decoder()


@functools.lru_cache(maxsize=None)
def _summary() -> msgspec.json.Decoder[Any]:
    """What of an export the summary reads, as types for msgspec's decoder,
    which builds only these keys and skips the others.  (A TypedDict
    decodes to an exact ``dict``, so the module takes its dict path.)"""
    from typing import Any, List, TypedDict

    attribute = TypedDict("attribute", {
        "encrypted": Any, "formType": Any, "type": Any, "name": Any}, total=False)
    member = TypedDict("member", {
        "type": Any, "displayName": Any, "attributes": List[attribute],
        "peerReplicable": Any, "trackable": Any}, total=False)
    export = TypedDict("export", {
        "hydra:totalItems": Any, "hydra:member": List[member]}, total=False)
    return msgspec.json.Decoder(export)


def _text(data: bytes | str) -> bytes | str | memoryview:
    # msgspec refuses the byte-order mark that an editor may write first;
    # the text after it is passed as a view, without a copy.
    if data[:3] == _BOM and not isinstance(data, str):
        return memoryview(data)[3:]
    return data


def _refusal(data: bytes | str, exc: BaseException) -> JSONTextError:
    if isinstance(exc, RecursionError):
        return JSONTextError(TOO_DEEP)
    rest = data[3:] if data[:3] == _BOM and not isinstance(data, str) else data
    if not rest or rest.isspace():  # (a byte-order mark alone included)
        return JSONTextError("empty: no JSON document")
    message = str(exc)
    # (msgspec raises UnicodeError for a str with a lone surrogate.)
    return JSONTextError(message.splitlines()[0] if message else type(exc).__name__)


def loads(data: bytes | str) -> object:
    """The JSON document in `data`; JSONTextError for what is not strict
    JSON."""
    try:
        return _full.decode(_text(data))
    except _REFUSED as exc:
        raise _refusal(data, exc) from None


def loads_summary(data: bytes | str) -> object:
    """An export reduced to the keys that the summary reads, as plain dicts
    and lists; any other document, and any text that the typed decode
    refuses, as `loads` gives it or refuses it, in its words."""
    text = _text(data)
    try:
        document = _summary().decode(text)
        if "hydra:member" in document or "hydra:totalItems" in document:
            return document
    except _REFUSED:  # (ValidationError among them: not of the shape)
        pass
    # In this frame, not through loads(): both decodes start at one depth.
    try:
        return _full.decode(text)
    except _REFUSED as exc:
        raise _refusal(data, exc) from None


def dumps(value: object, ascii_only: bool = False) -> str:
    """`value` as indented JSON text with a line end: the characters beyond
    ASCII as they are, or as \\u escapes with `ascii_only`.  Raises
    JSONTextError for what it cannot write."""
    try:
        text = msgspec.json.format(msgspec.json.encode(value), indent=2).decode()
    except RecursionError:
        raise JSONTextError(TOO_DEEP) from None
    except (msgspec.EncodeError, TypeError) as exc:
        raise JSONTextError(str(exc).splitlines()[0]) from None
    if ascii_only and not text.isascii():
        # msgspec writes no \\u escapes of its own; every character beyond
        # ASCII is inside a string, where an escape of UTF-16 units means it.
        text = "".join(c if c < "\x80" else _escaped(c) for c in text)
    return text + "\n"


def _escaped(char: str) -> str:
    units = char.encode("utf-16-be", "surrogatepass")
    return "".join("\\u%02x%02x" % (units[i], units[i + 1]) for i in range(0, len(units), 2))
