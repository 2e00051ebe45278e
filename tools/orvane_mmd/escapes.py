"""Outside text made safe to show in one line: every character that does
not print escaped, as the command's messages and the request function's
errors both show it."""

from __future__ import annotations


def quoted(text: str) -> str:
    """`text` in double quotes, with backslash, quote and every character
    that does not print escaped: a Python string literal of `text`."""
    return '"' + printable(text.replace("\\", "\\\\").replace('"', '\\"')) + '"'


def shown(text: str) -> str:
    """`text` as a table shows it: as it is when that is unambiguous,
    otherwise :func:`quoted`."""
    if text and text.isprintable() and text.strip() == text and not any(
            c in text for c in ',"\\'):
        return text
    return quoted(text)


def printable(text: str) -> str:
    """`text` with every character that does not print escaped."""
    return text if text.isprintable() else "".join(
        c if c.isprintable() else repr(c)[1:-1] for c in text)
