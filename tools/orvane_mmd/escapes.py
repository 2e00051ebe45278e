"""Outside text made safe to show in one line, for the command and the request."""

from __future__ import annotations


def quoted(text: str) -> str:
    """`text` as a Python string literal in double quotes."""
    return '"' + printable(text.replace("\\", "\\\\").replace('"', '\\"')) + '"'


def shown(text: str) -> str:
    """`text` as it is where that is unambiguous, else :func:`quoted`."""
    if text and text.isprintable() and text.strip() == text and not any(
            c in text for c in ',"\\'):
        return text
    return quoted(text)


def printable(text: str) -> str:
    return text if text.isprintable() else "".join(
        c if c.isprintable() else repr(c)[1:-1] for c in text)
