"""The live fetch's settings (``SETTINGS``), which from_environment, the
options and the README's table are made from or checked against."""

from __future__ import annotations

import math
import re
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from typing import Any, Callable, Optional, Tuple

DEFAULT_TIMEOUT = 30.0
# A day: far beyond any exchange, within what timers and sockets can wait for.
MAX_TIMEOUT = 86400.0
# The largest input read, decoded: a file, standard input or an answer.
DEFAULT_MAX_BYTES = 256 * 1024 * 1024
# 1 TiB: within what a decompressor can be asked for at once.
LARGEST_MAX_BYTES = min(1 << 40, sys.maxsize // 2)

_UNITS = {"": 1, "kib": 1024, "mib": 1024 ** 2, "gib": 1024 ** 3}
# C0 and C1 control characters, and DEL.
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def timeout_problem(value: float) -> Optional[str]:
    if not (value > 0 and math.isfinite(value)):
        return "must be a positive, finite number of seconds"
    if value > MAX_TIMEOUT:
        return "must be at most %g seconds (a day)" % MAX_TIMEOUT
    return None


def parse_timeout(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    problem = timeout_problem(value)
    if problem is not None:
        raise ValueError("%s, not %r" % (problem, text))
    return value


def shown_size(count: int) -> str:
    if count < 1024:
        return "%d bytes" % count
    value = float(count)
    for unit in ("KiB", "MiB", "GiB"):
        value /= 1024
        if value < 1024 or unit == "GiB":
            break
    return "%.1f %s" % (value, unit)


def limit_text(limit: int) -> str:
    text = "%d bytes" % limit
    return text if limit < 1024 else "%s (%s)" % (text, shown_size(limit))


def parse_max_bytes(text: str) -> int:
    number = text.strip()
    unit = number.lstrip("0123456789")
    digits = number[: len(number) - len(unit)]
    scale = _UNITS.get(unit.strip().lower())
    if not digits.strip("0") or scale is None:
        raise ValueError(
            "must be a positive whole number of bytes (or of KiB, MiB, GiB), not %r" % (text,)
        )
    # (Few digits first: the interpreter refuses to read thousands of them.)
    if len(digits.lstrip("0")) > 20 or int(digits) * scale > LARGEST_MAX_BYTES:
        raise ValueError("must be at most %s, not %r" % (limit_text(LARGEST_MAX_BYTES), text))
    return int(digits) * scale


def parse_token(text: str) -> Optional[str]:
    """The token, or None for an empty one; ValueError's words never show it."""
    token = text.strip(" \t")
    if CONTROL.search(token):
        raise ValueError(
            "holds a control character (a CR or LF, as a file with CRLF line ends gives,"
            " or another): a token is one line of text"
        )
    if any(ord(c) > 0xFF for c in token):
        raise ValueError("holds a character outside Latin-1, which an HTTP header cannot carry")
    return token or None


class Setting:
    """A setting; `keyword` its keyword of ``Requester``."""

    def __init__(self, variable: str, option: Optional[str], default: Any, shown_default: str,
                 parse: Callable[[str], Any], meaning: str) -> None:
        self.variable, self.option, self.default = variable, option, default
        self.shown_default, self.parse, self.meaning = shown_default, parse, meaning
        self.keyword = variable[len("ORVANE_MMD_"):].lower()


CA_FILE = Setting(
    "ORVANE_MMD_CA_FILE", "--ca-file", None, "the system's store", str,
    "trust these certificate authorities (a PEM file) instead of the system's",
)
TIMEOUT = Setting(
    "ORVANE_MMD_TIMEOUT", "--timeout", DEFAULT_TIMEOUT, "%g" % DEFAULT_TIMEOUT, parse_timeout,
    "seconds for the whole exchange, every phase and retry included (at most %g: a day)"
    % MAX_TIMEOUT,
)
MAX_BYTES = Setting(
    "ORVANE_MMD_MAX_BYTES", "--max-bytes", DEFAULT_MAX_BYTES, "256MiB", parse_max_bytes,
    "the largest answer's body, counted after decompression, and the largest FILE, "
    "standard input or --config file: bytes, or with KiB, MiB, GiB (at most 1024GiB)",
)
TOKEN = Setting(
    "ORVANE_MMD_TOKEN", None, None, "none", parse_token,
    "a bearer token for the platform; never an option, never printed",
)

SETTINGS: Tuple[Setting, ...] = (CA_FILE, TIMEOUT, MAX_BYTES, TOKEN)
