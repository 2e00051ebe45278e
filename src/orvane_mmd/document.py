"""Reading the command's inputs, and saying in words what is wrong with a
model-metadata document that the module could not summarise.

The module reports a malformed document with the interpreter's own error
(``'int' object is not subscriptable``), which names neither the record nor
the key.  :func:`problem` walks the document the way the module reads it and
names the first thing that makes that reading fail: the member by its
position in ``hydra:member`` (and its ``type`` where it has one) and what is
wrong with it.
"""

from __future__ import annotations

import json
import sys
from typing import Any, Optional


class Failure(Exception):
    """A failure that ends the command with one line on stderr."""


def label_of(name: str) -> str:
    """How messages name an input: its path, or "standard input" for '-'."""
    return "standard input" if name == "-" else name


def read_json(name: str) -> Any:
    """The JSON document in the file `name` ('-': standard input)."""
    label = label_of(name)
    try:
        if name == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as stream:
                raw = stream.read()
    except OSError as exc:
        raise Failure("cannot read %s: %s" % (label, exc.strerror or exc)) from None
    try:
        return json.loads(raw)
    except ValueError as exc:
        raise Failure("%s is not valid JSON: %s" % (label, exc)) from None


def words(value: Any) -> str:
    """A JSON value as a sentence names it: "the number 5", "a list"."""
    if value is None:
        return "null"
    if value is True or value is False:
        return "the value %s" % ("true" if value else "false")
    if isinstance(value, (int, float)):
        return "the number %s" % (json.dumps(value),)
    if isinstance(value, str):
        text = json.dumps(value, ensure_ascii=False)
        return "the string %s" % (text if len(text) <= 40 else text[:36] + '..."')
    if isinstance(value, list):
        return "a list" if value else "an empty list"
    if isinstance(value, dict):
        return "an object" if value else "an empty object"
    return "a %s" % type(value).__name__


def _iterates_to_non_records(value: Any) -> bool:
    """Whether a `for` loop over `value` fails or yields items without a
    `get` (the characters of a string, the keys of an object)."""
    if isinstance(value, list):
        return False
    if isinstance(value, (str, dict)):
        return bool(value)
    return True


def problem(document: Any) -> Optional[str]:
    """What makes the module's reading of `document` fail, in words; None
    when it finds nothing wrong."""
    if not isinstance(document, dict):
        return "the document is %s, not an object" % words(document)
    total = document.get("hydra:totalItems")
    if not total:
        return None
    if "hydra:member" not in document:
        return "'hydra:totalItems' is %s but the document has no 'hydra:member'" % (
            json.dumps(total),
        )
    members = document["hydra:member"]
    if _iterates_to_non_records(members):
        return "'hydra:member' is %s, not a list of module records" % words(members)
    for index, member in enumerate(members):
        found = _member_problem(index, member)
        if found is not None:
            return found
    return None


def _member_problem(index: int, member: Any) -> Optional[str]:
    # In the order of the module's reads: "attributes" and its records,
    # then "displayName", then "type".
    name = "hydra:member[%d]" % index
    if not isinstance(member, dict):
        return "%s is %s, not an object (a module record)" % (name, words(member))
    kind = member.get("type")
    if isinstance(kind, str):
        name += " (type %s)" % json.dumps(kind, ensure_ascii=False)
    if "attributes" not in member:
        return "%s has no 'attributes'" % name
    attributes = member["attributes"]
    if _iterates_to_non_records(attributes):
        return "%s: 'attributes' is %s, not a list of attribute records" % (
            name,
            words(attributes),
        )
    for position, record in enumerate(attributes):
        if not isinstance(record, dict):
            return "%s: attributes[%d] is %s, not an object (an attribute record)" % (
                name,
                position,
                words(record),
            )
    if "displayName" not in member:
        return "%s has no 'displayName'" % name
    if "type" not in member:
        return "%s has no 'type'" % name
    if isinstance(kind, (list, dict)):
        return "%s: 'type' is %s, which cannot name a module type" % (name, words(kind))
    return None
