"""The summary's table, and writing that neither raises nor hides a reader that went away."""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING

from orvane_mmd import host, jsontext, table

if TYPE_CHECKING:
    from typing import Any, List, Mapping, Optional

PROG = "orvane-mmd"
FAILED = 1
LIST_COLUMNS = (2, 3, 4)  # (which wrap to fit the terminal)


def _to_null(fd: int) -> None:
    # (Neither a later write nor the flush at exit is to fail again.)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, fd)
    finally:
        os.close(devnull)


# The live fetch's Secrets, which every message passes.
_SECRETS: List[Any] = []


def hide_secrets(secrets: Any) -> None:
    _SECRETS[:] = [secrets]


def hidden(text: str) -> str:
    """`text` with the secrets hidden: every message on its way to stderr,
    and a text from outside before its words cut it short."""
    for secrets in _SECRETS:
        text = secrets.hide(text)
    return text


def stderr(text: str) -> None:
    """Writes `text` to stderr, the secrets hidden, if it can."""
    text = hidden(text)
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text)
        stream.flush()
    except (OSError, ValueError):
        try:
            _to_null(stream.fileno())
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass


def say(quiet: bool, message: str) -> None:
    if not quiet:
        stderr("%s: %s\n" % (PROG, table.printable(message)))


def error(message: object) -> None:
    stderr("%s: error: %s\n" % (PROG, table.printable(str(message))))


def write(text: str, failed: int = FAILED) -> int:
    """Prints `text`; the exit status.  Written to the descriptor in a loop,
    so that a reader that leaves at any point is seen: a single large write
    can reach a pipe in part, and its end lost."""
    stream = sys.stdout
    if stream is None:
        error("cannot write the output: standard output is closed")
        return failed
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):  # not a file (a test's capture)
        stream.write(text)
        stream.flush()
        return 0
    data = memoryview(text.encode(stream.encoding or "utf-8", "backslashreplace"))
    try:
        stream.flush()
        while data:
            try:
                sent = os.write(fd, data)
            except BlockingIOError:  # a descriptor left non-blocking by another program
                import select

                select.select([], [fd], [])
                continue
            if sent <= 0:
                raise BrokenPipeError("the output accepts no more bytes")
            data = data[sent:]
    except BrokenPipeError as exc:
        _to_null(fd)
        return exc.errno or failed
    except OSError as exc:
        error("cannot write the output: %s" % (exc.strerror or exc))
        return failed
    return 0


def write_json(value: object, failed: int = FAILED) -> int:
    """Prints `value` as JSON, in \\u escapes where the output is not UTF-8."""
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    import codecs

    try:
        utf8 = codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        utf8 = False
    try:
        text = jsontext.dumps(value, ascii_only=not utf8)
    except ValueError as exc:
        error("cannot write the output as JSON: %s" % exc)
        return failed
    return write(text, failed)


def reconfigure_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def _value(value: object) -> str:
    return "(none)" if value is None else table.shown_json(value)


def _fields(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, list):
        return ", ".join(table.shown_json(v) for v in value) if value else "-"
    return _value(value)


def _replicated(entry: Mapping[str, object]) -> str:
    if "peer_replicable" not in entry:
        return "-"
    value = entry["peer_replicable"]
    return "yes" if value is True else "no" if value is False else _value(value)


def render_table(summary: Mapping[Any, Mapping[str, object]], width: Optional[int] = None) -> str:
    """The summary as a table of `width` columns (default: the terminal's)."""
    width = table.terminal_width() if width is None else width
    header = ["MODULE TYPE", "DISPLAY NAME", "ENCRYPTED", "DATE-TIME", "JSON", "REPLICATED"]
    rows: List[List[str]] = []
    systems = 0
    for kind, entry in summary.items():
        is_system = kind in host.SYSTEM_MODULES and host.LISTS[0] not in entry
        systems += is_system
        rows.append([table.shown_json(kind) + (" *" if is_system else ""),
                     _value(entry.get("display_name"))]
                    + [_fields(entry.get(key, [])) for key in host.LISTS]
                    + [_replicated(entry)])
    modules = len(rows) - systems
    footer = "%d module type%s" % (modules, "" if modules == 1 else "s") + (
        "; * system module (one entry shared by all four)" if systems else "")
    lines = table.render(header, rows, width, LIST_COLUMNS)
    return "\n".join(lines + [""] + table.paragraph(footer, width)) + "\n"
