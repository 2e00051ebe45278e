"""The command's text tables, laid out to fit the terminal.  (textwrap and
str.ljust count characters, not a terminal's columns: the wrap is written here.)"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING

from orvane_mmd.escapes import printable as printable, quoted as quoted, shown  # (the command's)

if TYPE_CHECKING:
    from typing import Collection, Iterator, List, Optional, Sequence

GAP = "  "
MIN_LIST_WIDTH = 16  # (unless the column is narrower already)
MIN_VALUE_WIDTH = 4  # (of the block layout, however narrow the terminal)


def terminal_width() -> Optional[int]:
    if (sys.stdout is not None and sys.stdout.isatty()) or "COLUMNS" in os.environ:
        return columns()
    return None


def columns() -> int:
    """shutil.get_terminal_size()'s width, without shutil's import."""
    given = os.environ.get("COLUMNS", "")
    if given.isdigit() and int(given) > 0:
        return int(given)
    try:
        return os.get_terminal_size(sys.__stdout__.fileno()).columns or 80  # type: ignore[union-attr]
    except (AttributeError, ValueError, OSError):
        return 80


# Hangul's vowel and trailing jamo join the leading one's two columns (as
# wcwidth counts them), where unicodedata gives them a neutral width.
_JAMO_WITHOUT_COLUMNS = (
    ("\u1160", "\u11ff"),  # vowel and trailing jamo
    ("\ud7b0", "\ud7c6"),  # vowel jamo, extended-B
    ("\ud7cb", "\ud7fb"),  # trailing jamo, extended-B
)


def char_width(char: str) -> int:
    import unicodedata  # (only for text beyond ASCII)

    if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me"):
        return 0
    if "\u1160" <= char <= "\ud7fb" and any(
            first <= char <= last for first, last in _JAMO_WITHOUT_COLUMNS):
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


def width(text: str) -> int:
    if text.isascii():
        return len(text)
    return sum(char_width(c) for c in text)


def _pad(text: str, columns: int) -> str:
    return text + " " * (columns - width(text))


def _pieces(word: str, room: int) -> Iterator[str]:
    # (A mark stays with the character before it.)
    piece, used = "", 0
    for char in word:
        extra = char_width(char)
        if piece and extra and used + extra > room:
            yield piece
            piece, used = "", 0
        piece += char
        used += extra
    if piece:
        yield piece


def wrap(text: str, room: int, break_words: bool = True) -> List[str]:
    """`text` in lines of at most `room` columns; a longer word cut when `break_words`."""
    import re

    room = max(room, 1)
    lines: List[str] = []
    line, used, blank = "", 0, ""
    for token in re.split("( +)", text):
        if not token:
            continue
        if token[0] == " ":
            blank = token
            continue
        size = width(token)
        if line and used + len(blank) + size <= room:
            line, used = line + blank + token, used + len(blank) + size
        else:
            if line:
                lines.append(line)
            line, used = "", 0
            parts = list(_pieces(token, room)) if break_words and size > room else [token]
            lines.extend(parts[:-1])
            line, used = parts[-1], width(parts[-1])
        blank = ""
    lines.append(line)
    return lines


def render(header: Sequence[str], rows: Sequence[Sequence[str]], columns: Optional[int],
           lists: Collection[int] = ()) -> List[str]:
    """A table's lines, `lists` wrapped between words, else a block a row."""
    natural = [max([width(h)] + [width(row[i]) for row in rows]) for i, h in enumerate(header)]
    if columns is None or sum(natural) + len(GAP) * (len(header) - 1) <= columns:
        return _columns(header, [[[cell] for cell in row] for row in rows])
    # The narrowest each list column may go.
    floor = list(natural)
    for i in lists:
        longest = max([width(header[i])] + [width(word) for row in rows
                                            for word in row[i].split(" ")])
        floor[i] = max(longest, min(natural[i], MIN_LIST_WIDTH))
    room = columns - len(GAP) * (len(header) - 1)
    if sum(floor) > room:
        return _blocks(header, rows, columns)
    # The widest list columns give up columns first, to one common cap.
    cap = max(natural)
    spare = sum(natural) - room
    while spare > 0 and cap > 0:  # each turn lowers the cap by one
        cap -= 1
        spare -= sum(1 for i in lists if natural[i] > cap >= floor[i])
    limits = [max(floor[i], min(natural[i], cap)) if i in lists else natural[i]
              for i in range(len(header))]
    cells = [[wrap(cell, limits[i], break_words=False) if i in lists else [cell]
              for i, cell in enumerate(row)] for row in rows]
    return _columns(header, cells)


def _columns(header: Sequence[str], cells: Sequence[Sequence[List[str]]]) -> List[str]:
    widths = [max([width(h)] + [width(text) for row in cells for text in row[i]])
              for i, h in enumerate(header)]

    def line(parts: Sequence[str]) -> str:
        return GAP.join(_pad(p, w) for p, w in zip(parts, widths)).rstrip()

    tall = any(len(cell) > 1 for row in cells for cell in row)
    out = [line(header), line(["-" * w for w in widths])]
    for index, row in enumerate(cells):
        if tall and index:
            out.append("")
        for k in range(max(len(cell) for cell in row)):
            out.append(line([cell[k] if k < len(cell) else "" for cell in row]))
    return out


def _blocks(header: Sequence[str], rows: Sequence[Sequence[str]], columns: int) -> List[str]:
    label = max(width(h) for h in header[1:])
    indent = " " * (len(GAP) + label + len(GAP))
    room = max(columns - len(indent), MIN_VALUE_WIDTH)
    out: List[str] = []
    for index, row in enumerate(rows):
        if index:
            out.append("")
        out.extend(wrap(row[0], columns))
        for name, cell in zip(header[1:], row[1:]):
            lines = wrap(cell, room)
            out.append((GAP + _pad(name, label) + GAP + lines[0]).rstrip())
            out.extend((indent + text).rstrip() for text in lines[1:])
    return out


def paragraph(text: str, columns: Optional[int]) -> List[str]:
    return [text] if columns is None else wrap(text, columns)


def shown_json(value: object) -> str:
    return shown(value) if isinstance(value, str) else compact(value)


def compact(value: object) -> str:
    import msgspec  # (loaded already: it decoded the value)

    try:
        return printable(msgspec.json.encode(value).decode())
    except RecursionError:
        return "(a value nested too deep to show)"
