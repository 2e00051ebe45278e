"""``orvane-mmd diff``.  A name that entered a list (a field made encrypted, a
date-time or JSON field added) means a re-index: those changes come first."""

from __future__ import annotations

from typing import TYPE_CHECKING

from orvane_mmd import table
from orvane_mmd.document import Failure, entry_problem, words
from orvane_mmd.host import LISTS

if TYPE_CHECKING:
    from typing import Any, Dict, List, Mapping, Optional

    Summary = Mapping[str, Mapping[str, Any]]
    Difference = Dict[str, Any]

VALUES = ("display_name", "peer_replicable")


def check_summary(document: Dict[str, Any], label: str) -> Summary:
    """`document`, once each entry has the shape that the module gives one."""
    for module_type, entry in document.items():
        where = "%s: the summary entry %s" % (label, table.quoted(module_type))
        if not isinstance(entry, dict) or "display_name" not in entry:
            raise Failure("%s is %s, not an object with a 'display_name'" % (where, words(entry)))
        for key in LISTS:
            if key in entry and not isinstance(entry[key], list):
                raise Failure("%s has %r that is %s, not a list" % (where, key, words(entry[key])))
        found = entry_problem(entry)
        if found is not None:
            raise Failure("%s: %s" % (where, found))
    return document


def _module_change(old: Mapping[str, Any], new: Mapping[str, Any]) -> Dict[str, Any]:
    # (The names are strings, checked on both kinds of side: dicts keep this linear.)
    change: Dict[str, Any] = {}
    for key in LISTS:
        was, now = dict.fromkeys(old.get(key) or []), dict.fromkeys(new.get(key) or [])
        entered = [name for name in now if name not in was]
        left = [name for name in was if name not in now]
        if entered or left:
            change[key] = {"entered": entered, "left": left}
    for key in VALUES:
        sides = {side: e[key] for side, e in (("old", old), ("new", new)) if key in e}
        if len(sides) == 1 or len(sides) == 2 and (
                sides["old"] != sides["new"] or type(sides["old"]) is not type(sides["new"])):
            change[key] = sides
    return change


def compare(old: Summary, new: Summary) -> Difference:
    """The difference as --json prints it, each group in the order of `new`."""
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


def describe(difference: Difference) -> str:
    reindex = len(difference["reindex"])
    return "%d module type%s to re-index; %d added, %d removed, %d changed otherwise" % (
        reindex, "" if reindex == 1 else "s", len(difference["added"]),
        len(difference["removed"]), len(difference["changed"]) - reindex)


_name = table.shown_json


def _value(entry: Mapping[str, Any], key: str) -> str:
    if key not in entry:
        return "(none)"
    value = entry[key]
    return table.quoted(value) if isinstance(value, str) else table.shown_json(value)


def render_table(difference: Difference, width: Optional[int] = None) -> str:
    """The difference as a table of `width` columns (default: the terminal's)."""
    if not differs(difference):
        return "no differences\n"
    width = table.terminal_width() if width is None else width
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
    lines = table.render(header, rows, width, lists=(3,))
    return "\n".join(lines + [""] + table.paragraph(describe(difference), width)) + "\n"
