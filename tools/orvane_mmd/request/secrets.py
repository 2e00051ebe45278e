"""The secrets of a call (the token, a proxy's password) kept out of every
message, attribute and urllib3 log record."""

from __future__ import annotations

import base64
import copy
import logging
import re
import threading
import urllib.parse
from typing import Any, List, Optional, Sequence, Tuple

from orvane_mmd import escapes


class Secrets:
    """Secrets and their placeholders, found in each form that tools/README.md
    lists, per character, in any case and mix."""

    def __init__(self, pairs: Sequence[Tuple[str, str]] = ()) -> None:
        # Longest first: one secret may hold another.
        forms = sorted({(s, p) for s, p in pairs if s}, key=lambda pair: -len(pair[0]))
        self._placeholders = [placeholder for _, placeholder in forms]
        pieces = ["(?P<s%d>%s)" % (n, "".join(_char_forms(c) for c in secret))
                  for n, (secret, _) in enumerate(forms)]
        self._pattern = re.compile("|".join(pieces), re.IGNORECASE) if pieces else None

    def __bool__(self) -> bool:
        return self._pattern is not None

    def hide(self, text: str) -> str:
        return text if self._pattern is None else self._pattern.sub(self._replace, text)

    def _replace(self, match: "re.Match[str]") -> str:
        return self._placeholders[int((match.lastgroup or "s0")[1:])]

    def shown(self, text: str, most: int) -> str:
        """The secrets hidden, then escaped, quoted and cut at `most`."""
        text = self.hide(text)
        return "'%s'" % escapes.printable(text[:most]) + ("..." if len(text) > most else "")

    def hidden_in(self, document: Any) -> Any:
        """A copy of a decoded document, the secrets hidden in every key, text
        and number.  A loop: it may be nested as deep as the decoder allows."""
        if not self:
            return document
        work: List[Tuple[Any, Any]] = []

        def fresh(value: Any) -> Any:
            if isinstance(value, str):
                return self.hide(value)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                text = repr(value)
                hidden = self.hide(text)
                return value if hidden == text else hidden
            if isinstance(value, (list, dict)):
                copy: Any = [None] * len(value) if isinstance(value, list) else {}
                work.append((value, copy))
                return copy
            return value

        top = fresh(document)
        while work:
            original, copy = work.pop()
            if isinstance(original, list):
                for index, item in enumerate(original):
                    copy[index] = fresh(item)
            else:
                for key, item in original.items():
                    copy[self.hide(key)] = fresh(item)
        return top


NO_SECRETS = Secrets()


def _escapes(c: str) -> List[str]:
    forms = [c, repr(c)[1:-1]] + (["\\" + c] if c in "'\"" else [])
    if ord(c) < 256:
        forms.append(repr(bytes([ord(c)]))[2:-1])
    return forms


def _char_forms(c: str) -> str:
    """One character's forms as literal texts, each once in any case.  (The
    same text twice, or one form the start of another, lets the pattern
    match a text in many ways, and a search of a text that holds a cut-off
    secret then takes time exponential in the secret's length.  Distinct,
    no form here starts another but the backslash's, so a search tries at
    most one way through the secret from each position.)"""
    forms = _escapes(c) + (["+"] if c == " " else [])
    for encoding in ("utf-8", "latin-1"):
        try:
            data = c.encode(encoding)
        except UnicodeEncodeError:
            continue
        forms.append("".join("%%%02x" % byte for byte in data))
        # The bytes read back as Latin-1, as http.client reads a header:
        # every mix of each byte's forms.
        texts = [""]
        for byte in data:
            texts = [text + form for text in texts for form in _escapes(chr(byte))]
        forms += texts
    distinct = {form.lower(): form for form in forms}.values()
    # (The longest first: a regular expression takes the first that matches.)
    return "(?:%s)" % "|".join(re.escape(form) for form in sorted(distinct, key=len, reverse=True))


def basic_credential(parts: urllib.parse.SplitResult) -> str:
    user_password = "%s:%s" % (urllib.parse.unquote(parts.username or ""),
                               urllib.parse.unquote(parts.password or ""))
    return base64.b64encode(user_password.encode("latin-1", "replace")).decode("ascii")


def secrets_of(token: Optional[str], proxy: Optional[str]) -> Secrets:
    pairs = [(token, "<token>")] if token else []
    parts = urllib.parse.urlsplit(proxy) if proxy else None
    if parts is not None and parts.password:
        pairs.append((urllib.parse.unquote(parts.password), "<password>"))
        pairs.append((basic_credential(parts), "<password>"))
    return Secrets(pairs)


class LogShield(logging.Filter):
    """Rewrites a urllib3 record that shows a secret as its text, hidden.  On each
    of urllib3's loggers (a filter sees only its own's) while a secret's call runs."""

    def __init__(self) -> None:
        super().__init__()
        self._lock = threading.Lock()
        self._active: List[Secrets] = []
        self._guarded: List[logging.Logger] = []

    def filter(self, record: logging.LogRecord) -> bool:
        active = list(self._active)
        try:  # (with its traceback and stack; on a copy, in which formatting caches them)
            text = logging.Formatter().format(copy.copy(record)) if active else ""
        except Exception:  # (a handler would report it; a filter must not raise)
            text = str(record.msg)
        hidden = text
        for secrets in active:
            hidden = secrets.hide(hidden)
        if hidden != text:
            record.msg, record.args = hidden, ()
            record.exc_info = record.exc_text = record.stack_info = None
        return True

    def enter(self, secrets: Secrets) -> None:
        if not secrets:
            return
        with self._lock:
            if not self._active:
                names = {n for n in list(logging.root.manager.loggerDict)
                         if n.split(".")[0] == "urllib3"} | {"urllib3"}
                self._guarded = [logging.getLogger(name) for name in sorted(names)]
                for logger in self._guarded:
                    logger.addFilter(self)
            self._active.append(secrets)

    def leave(self, secrets: Secrets) -> None:
        if not secrets:
            return
        with self._lock:
            self._active.remove(secrets)
            if not self._active:
                for logger in self._guarded:
                    logger.removeFilter(self)
                self._guarded = []


SHIELD = LogShield()
