"""``orvane-mmd diff``: what changes between two module metadata summaries.

When a platform upgrade makes a field encrypted, or adds a date-time or JSON
field, the search service must re-index that module.  :func:`compare` lists,
between an OLD and a NEW summary:

- the module types added and removed;
- for each module type in both, the names that entered or left
  ``encrypted_fields``, ``datetime_fields`` and ``json_field``, and a change
  of ``display_name`` or ``peer_replicable``;
- the modules that need a re-index: those where a name entered one of the
  three lists.  They come first.

Each side is a summary: either one that the module made from a saved
model-metadata export, or one saved with ``orvane-mmd --json``;
:func:`kind_of` tells the two kinds of document apart by their shape.
"""

from __future__ import annotations

import json
from typing import Any, Dict, List, Mapping, Optional, Sequence

from orvane_mmd.document import Failure, words

LISTS = ("encrypted_fields", "datetime_fields", "json_field")
VALUES = ("display_name", "peer_replicable")

Summary = Mapping[str, Mapping[str, Any]]
Difference = Dict[str, Any]


def kind_of(document: Any) -> Optional[str]:
    """"export" for a model-metadata document, "summary" for a summary, None
    for neither."""
    if not isinstance(document, dict):
        return None
    if "hydra:member" in document or "hydra:totalItems" in document:
        return "export"
    if any(isinstance(entry, dict) and "display_name" in entry for entry in document.values()):
        return "summary"
    return None


def check_summary(document: Dict[str, Any], label: str) -> Summary:
    """`document`, a saved summary, once each entry has the shape that the
    module gives it."""
    for module_type, entry in document.items():
        where = "%s: the summary entry %s" % (label, json.dumps(module_type, ensure_ascii=False))
        if not isinstance(entry, dict) or "display_name" not in entry:
            raise Failure("%s is %s, not an object with a 'display_name'" % (where, words(entry)))
        for key in LISTS:
            if key in entry and not isinstance(entry[key], list):
                raise Failure(
                    "%s has %r that is %s, not a list" % (where, key, words(entry[key]))
                )
    return document


def _unique(names: Sequence[Any]) -> List[Any]:
    seen: List[Any] = []
    for name in names:
        if name not in seen:
            seen.append(name)
    return seen


def _module_change(old: Mapping[str, Any], new: Mapping[str, Any]) -> Dict[str, Any]:
    change: Dict[str, Any] = {}
    for key in LISTS:
        before, after = old.get(key) or [], new.get(key) or []
        entered = [name for name in _unique(after) if name not in before]
        left = [name for name in _unique(before) if name not in after]
        if entered or left:
            change[key] = {"entered": entered, "left": left}
    for key in VALUES:
        if key not in old and key not in new:
            continue
        before, after = old.get(key), new.get(key)
        if key not in old or key not in new or before != after or type(before) is not type(after):
            # A side without the key has no "old" or "new".
            change[key] = {side: e[key] for side, e in (("old", old), ("new", new)) if key in e}
    return change


def compare(old: Summary, new: Summary) -> Difference:
    """The difference from `old` to `new`, as the JSON form prints it:
    ``reindex``, ``added`` and ``removed`` (module types), and ``changed``,
    one object per module type that is in both and differs, those that need
    a re-index first, each group in the order of `new`."""
    added = [kind for kind in new if kind not in old]
    removed = [kind for kind in old if kind not in new]
    first: List[Dict[str, Any]] = []
    then: List[Dict[str, Any]] = []
    for kind, entry in new.items():
        if kind not in old:
            continue
        change = _module_change(old[kind], entry)
        if not change:
            continue
        reindex = any(change.get(key, {}).get("entered") for key in LISTS)
        (first if reindex else then).append(dict({"type": kind, "reindex": reindex}, **change))
    return {
        "reindex": [item["type"] for item in first],
        "added": added,
        "removed": removed,
        "changed": first + then,
    }


def differs(difference: Difference) -> bool:
    return bool(difference["added"] or difference["removed"] or difference["changed"])


def _name(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def _value(entry: Mapping[str, Any], key: str) -> str:
    if key not in entry:
        return "(none)"
    return json.dumps(entry[key], ensure_ascii=False)


def render_table(difference: Difference) -> str:
    """The difference as a text table: one row per change, the modules to
    re-index first, then the module types added and removed, then the other
    changes; a count at the end."""
    if not differs(difference):
        return "no differences\n"
    rows: List[List[str]] = []
    changed = difference["changed"]

    def add(items: List[Dict[str, Any]]) -> None:
        for item in items:
            status = "re-index" if item["reindex"] else "changed"
            for key in LISTS:
                if key in item:
                    for sign, side in (("+", "entered"), ("-", "left")):
                        if item[key][side]:
                            names = ", ".join(_name(n) for n in item[key][side])
                            rows.append([_name(item["type"]), status, key, sign + " " + names])
            for key in VALUES:
                if key in item:
                    detail = "%s -> %s" % (_value(item[key], "old"), _value(item[key], "new"))
                    rows.append([_name(item["type"]), status, key, detail])

    add([item for item in changed if item["reindex"]])
    rows.extend([_name(kind), "added", "", ""] for kind in difference["added"])
    rows.extend([_name(kind), "removed", "", ""] for kind in difference["removed"])
    add([item for item in changed if not item["reindex"]])

    header = ["MODULE TYPE", "CHANGE", "FIELD", "DETAIL"]
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]

    def line(parts: Sequence[str]) -> str:
        return "  ".join(p.ljust(w) for p, w in zip(parts, widths)).rstrip()

    out = [line(header), line(["-" * w for w in widths])]
    out.extend(line(row) for row in rows)
    reindex = len(difference["reindex"])
    others = len(changed) - reindex
    out.append("")
    out.append(
        "%d module type%s to re-index; %d added, %d removed, %d changed otherwise"
        % (
            reindex,
            "" if reindex == 1 else "s",
            len(difference["added"]),
            len(difference["removed"]),
            others,
        )
    )
    return "\n".join(out) + "\n"
