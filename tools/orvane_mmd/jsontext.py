"""Strict JSON text through msgspec, every refusal a :class:`JSONTextError`
in one line without the document's text."""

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
    """The keys that the summary reads, which msgspec builds, skipping the
    others.  (A TypedDict decodes to an exact ``dict``: the module's dict path.)"""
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
    # (msgspec refuses the byte-order mark that an editor may write; a view, no copy.)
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
    try:
        return _full.decode(_text(data))
    except _REFUSED as exc:
        raise _refusal(data, exc) from None


def loads_summary(data: bytes | str) -> object:
    """An export reduced to the keys that the summary reads; any other
    document, or a text that the typed decode refuses, as `loads` gives it."""
    text = _text(data)
    try:
        document = _summary().decode(text)
        if "hydra:member" in document or "hydra:totalItems" in document:
            return document
    except _REFUSED:  # (ValidationError among them: not of the shape)
        pass
    # (In this frame, not through loads(): both reach the recursion guard at one depth.)
    try:
        return _full.decode(text)
    except _REFUSED as exc:
        raise _refusal(data, exc) from None


def dumps(value: object, ascii_only: bool = False) -> str:
    """`value` as indented JSON text, beyond ASCII in \\u escapes with `ascii_only`."""
    try:
        text = msgspec.json.format(msgspec.json.encode(value), indent=2).decode()
    except RecursionError:
        raise JSONTextError(TOO_DEEP) from None
    except (msgspec.EncodeError, TypeError) as exc:
        raise JSONTextError(str(exc).splitlines()[0]) from None
    if ascii_only and not text.isascii():
        import json  # (every character beyond ASCII is in a string: json's escapes)

        text = "".join(c if c < "\x80" else json.dumps(c)[1:-1] for c in text)
    return text + "\n"
