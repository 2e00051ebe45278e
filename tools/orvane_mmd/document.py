"""The command's inputs, and what is wrong with a model-metadata document in
words: the module's own error (``'int' object is not subscriptable``) names
neither the record nor the key, so :func:`problem` walks the document as the
module reads it."""

from __future__ import annotations

import gc
import sys
from typing import TYPE_CHECKING

from orvane_mmd import host, jsontext, output, table
from orvane_mmd.reading import read_all, read_path
from orvane_mmd.settings import DEFAULT_MAX_BYTES

if TYPE_CHECKING:
    from typing import Any, Callable, Mapping, Optional

FREEZE_BYTES = 1024 * 1024


class Failure(Exception):
    """A failure that ends the command with one line on stderr."""


class Saved:
    """A JSON input read whole (`name` '-': standard input), decoded."""

    def __init__(self, name: str, limit: int = DEFAULT_MAX_BYTES,
                 deadline: Optional[float] = None) -> None:
        self.label = "standard input" if name == "-" else table.printable(name)
        try:
            if name == "-":
                stream = getattr(sys.stdin, "buffer", None)
                if stream is None:
                    raise Failure("cannot read %s: it is closed" % self.label)
                self.raw: Optional[bytes] = read_all(stream, limit, deadline)
            else:
                self.raw = read_path(name, limit, deadline, block=deadline is None)
        except TimeoutError:
            raise Failure("cannot read %s: its end did not come within the deadline "
                          "(--timeout)" % self.label) from None
        except OSError as exc:
            raise Failure("cannot read %s: %s" % (self.label, exc.strerror or exc)) from None
        self.document: Any = self._decoded(decode)

    def _decoded(self, decoder: Callable[[bytes], Any]) -> Any:
        try:
            return decoder(self.raw or b"")
        except jsontext.JSONTextError as exc:
            raise Failure("%s is not valid JSON: %s" % (self.label, exc)) from None

    def check_strictly(self) -> None:
        """Failure where the full decode refuses what the summary's read
        leniently: refused in its words before it is found malformed."""
        self._decoded(jsontext.loads)

    def drop(self) -> None:
        self.raw = self.document = None


def decode(raw: bytes) -> Any:
    """loads_summary, the collector paused, and a large result frozen (undone
    as the command ends): every container is new and reachable, so its passes
    find nothing to free.  (Not a small one: a process that runs the command
    many times would hold the garbage frozen with it.)"""
    enabled = gc.isenabled()
    gc.disable()
    try:
        document = jsontext.loads_summary(raw)
        if len(raw) > FREEZE_BYTES:
            gc.freeze()
        return document
    finally:
        if enabled:
            gc.enable()


def kind_of(document: Any) -> Optional[str]:
    if not isinstance(document, dict):
        return None
    if "hydra:member" in document or "hydra:totalItems" in document:
        return "export"
    if any(isinstance(entry, dict) and "display_name" in entry for entry in document.values()):
        return "summary"
    return None


def words(value: Any) -> str:
    """A JSON value as a sentence names it: "the number 5", "a list"."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "the value %s" % ("true" if value else "false")
    if isinstance(value, (int, float)):
        return "the number %r" % (value,)
    if isinstance(value, str):
        # (Hidden before the cut, which would leave the start of a secret.)
        text = table.quoted(output.hidden(value))
        return "the string %s" % (text if len(text) <= 40 else text[:36] + '..."')
    if isinstance(value, list):
        return "a list" if value else "an empty list"
    return "an object" if value else "an empty object"  # (the one JSON value left)


def _iterates_to_non_records(value: Any) -> bool:
    # (The characters of a string, the keys of an object have no `get`.)
    if isinstance(value, list):
        return False
    if isinstance(value, (str, dict)):
        return bool(value)
    return True


def problem(document: Any) -> Optional[str]:
    """What makes the module's reading of `document` fail, in words."""
    if not isinstance(document, dict):
        return "the document is %s, not an object" % words(document)
    total = document.get("hydra:totalItems")
    if not total:
        return None
    if "hydra:member" not in document:
        return "'hydra:totalItems' is %s but the document has no 'hydra:member'" % (
            table.compact(total))
    members = document["hydra:member"]
    if _iterates_to_non_records(members):
        return "'hydra:member' is %s, not a list of module records" % words(members)
    found = (_member_problem(index, member) for index, member in enumerate(members))
    return next(filter(None, found), None)


def _member_problem(index: int, member: Any) -> Optional[str]:
    # In the order of the module's reads: "attributes" and its records,
    # then "displayName", then "type".
    name = "hydra:member[%d]" % index
    if not isinstance(member, dict):
        return "%s is %s, not an object (a module record)" % (name, words(member))
    kind = member.get("type")
    if isinstance(kind, str):
        name += " (type %s)" % table.quoted(kind)
    if "attributes" not in member:
        return "%s has no 'attributes'" % name
    attributes = member["attributes"]
    if _iterates_to_non_records(attributes):
        return "%s: 'attributes' is %s, not a list of attribute records" % (
            name, words(attributes))
    for position, record in enumerate(attributes):
        if not isinstance(record, dict):
            return "%s: attributes[%d] is %s, not an object (an attribute record)" % (
                name, position, words(record))
    for key in ("displayName", "type"):
        if key not in member:
            return "%s has no %r" % (name, key)
    return _type_problem(name, kind)


def _type_problem(name: str, kind: Any) -> Optional[str]:
    if isinstance(kind, str):
        return None
    return "%s: 'type' is %s, which cannot name a module type" % (name, words(kind))


def types_problem(document: Any) -> Optional[str]:
    """The first record whose 'type' is not a string: the module takes one."""
    if not isinstance(document, dict) or not document.get("hydra:totalItems"):
        return None
    found = (_type_problem("hydra:member[%d]" % index, member.get("type"))
             for index, member in enumerate(document.get("hydra:member") or ())
             if isinstance(member, dict))
    return next(filter(None, found), None)


def entry_problem(entry: Mapping[str, Any]) -> Optional[str]:
    for key in host.LISTS:
        for name in entry.get(key) or ():
            if not isinstance(name, str):
                return "%r holds %s, which cannot name a field" % (key, words(name))
    return None


def names_problem(summary: Mapping[Any, Mapping[str, Any]]) -> Optional[str]:
    for kind, entry in summary.items():
        found = entry_problem(entry)
        if found is not None:
            return "module type %s: %s" % (table.quoted(str(kind)), found)
    return None
