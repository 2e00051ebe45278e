"""``Requester``, the request function that a host binds as ``_make_request``."""

from __future__ import annotations

import json
import os
import re
import ssl
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from orvane_mmd import escapes, jsontext, settings
from orvane_mmd.request import exchange, proxies
from orvane_mmd.request.errors import RequestError, SettingError, without_user
from orvane_mmd.request.secrets import NO_SECRETS, secrets_of
from orvane_mmd.version import VERSION

USER_AGENT = "orvane-mmd/" + VERSION
CA_FILE_BYTES = 16 * 1024 * 1024

_HTTP_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
# What a header's value cannot carry.
_UNSENDABLE = re.compile(r"[^\t\x20-\x7e\x80-\xff]")

Progress = Callable[[int, Optional[int]], None]


class Requester:
    """A setting that cannot be used is kept in ``setting_problem``, which every
    call raises as ``SettingError``: a host that makes one at import still imports."""

    def __init__(
        self, *, ca_file: Optional[str] = None, token: Optional[str] = None,
        timeout: float = settings.DEFAULT_TIMEOUT, max_bytes: int = settings.DEFAULT_MAX_BYTES,
        environ: Optional[Mapping[str, str]] = None, summary_only: bool = False,
        decode: Optional[Callable[[bytes], Any]] = None, progress: Optional[Progress] = None,
        deadline: Optional[float] = None,
    ) -> None:
        # Refused where no local holds a secret: an error reporter sends a
        # traceback's locals.
        self._token, problem = _keyword_problem(token, timeout, max_bytes)
        del token
        if problem is not None:
            del self._token, environ
            raise ValueError(problem)
        self.ca_file, self.timeout, self.max_bytes = ca_file, timeout, max_bytes
        self.summary_only, self.progress, self.deadline = summary_only, progress, deadline
        self.decode: Callable[[bytes], Any] = decode or (
            jsontext.loads_summary if summary_only else jsontext.loads)
        env = os.environ if environ is None else environ
        self._no_proxy = proxies.variable(env, "no_proxy")[1]
        self._proxy, self._proxy_problem = proxies.parse_proxy(
            *proxies.variable(env, "https_proxy"))
        self.secrets = secrets_of(self._token, self._proxy)
        self._ssl, self._ca_problem = _tls_context(ca_file, timeout, deadline)
        self.setting_problem = _joined([self._proxy_problem, self._ca_problem])

    @classmethod
    def from_environment(
        cls, environ: Optional[Mapping[str, str]] = None, *, ca_file: Optional[str] = None,
        token: Optional[str] = None, timeout: Optional[float] = None,
        max_bytes: Optional[int] = None, summary_only: bool = False,
        decode: Optional[Callable[[bytes], Any]] = None, progress: Optional[Progress] = None,
        deadline: Optional[float] = None,
    ) -> "Requester":
        """A keyword that is not None takes the place of its variable."""
        values, problems = _settings_of(os.environ if environ is None else environ, {
            "ca_file": ca_file or None, "timeout": timeout, "max_bytes": max_bytes,
            "token": token})
        try:
            requester = cls(environ=environ, summary_only=summary_only, decode=decode,
                            progress=progress, deadline=deadline, **values)
        finally:  # (out of the locals that the traceback of a refusal keeps)
            del environ, token
            values.clear()
        ca_problem = requester._ca_problem
        if ca_problem and requester.ca_file and not ca_file:
            ca_problem = "%s: %s" % (settings.CA_FILE.variable, ca_problem)
        requester.setting_problem = _joined(problems + [requester._proxy_problem, ca_problem])
        return requester

    def __call__(self, method: str, url: str, body: Any = None,
                 headers: Optional[Mapping[str, str]] = None, allow_503: bool = False) -> Any:
        # Raised where no local holds a secret: an error reporter sends a
        # traceback's locals.
        value, error = self._outcome(method, url, body, headers, allow_503)
        del method, url, body, headers
        if error is not None:
            raise error
        return value

    def _outcome(self, method: str, url: str, body: Any, headers: Optional[Mapping[str, str]],
                 allow_503: bool) -> exchange.Outcome:
        verb = method.upper()
        where = "%s %s" % (verb, without_user(url))
        if self.setting_problem:
            return None, SettingError("%s not sent: %s" % (where, self.setting_problem), verb,
                                      url, secrets=self.secrets)
        problem = None
        data: Optional[bytes] = None
        sent: Dict[str, str] = {}
        if not _HTTP_TOKEN.fullmatch(verb):
            where, problem = NO_SECRETS.shown(verb, 40), "the method is not an HTTP token"
        elif not url.lower().startswith("https://"):
            problem = "only https:// URLs are requested"
        else:
            data, sent, problem = self._message(body, headers)
            problem = _url_problem(url) or problem
        if problem is not None:
            return None, RequestError("%s refused: %s" % (where, problem), verb, url,
                                      secrets=self.secrets)
        host = urllib.parse.urlsplit(url).hostname or ""
        assert self._ssl is not None  # (made whenever no setting problem is)
        try:
            return exchange.run(exchange.Call(
                verb, url, where, data, sent, allow_503,
                None if proxies.bypassed(host, self._no_proxy) else self._proxy, self._ssl,
                self.secrets, self.timeout, self.deadline, self.max_bytes, self.decode,
                self.progress))
        finally:
            # The call's headers, which its Call holds too, out of what the
            # traceback of an error that passes through (a host's callback's,
            # KeyboardInterrupt) keeps.
            sent.clear()

    def _message(self, body: Any, headers: Optional[Mapping[str, str]]
                 ) -> Tuple[Optional[bytes], Dict[str, str], Optional[str]]:
        data: Optional[bytes] = None
        sent = {"Accept": "application/ld+json, application/json",
                "Accept-Encoding": "gzip", "User-Agent": USER_AGENT}
        if isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode("utf-8")
        elif body is not None:
            try:
                data = json.dumps(body, allow_nan=False).encode("utf-8")
            except (TypeError, ValueError, RecursionError) as exc:
                return None, sent, "the body cannot be sent as JSON: %s" % NO_SECRETS.shown(
                    str(exc), 80)
        for name, value in (headers or {}).items():
            if not isinstance(name, str) or not _HTTP_TOKEN.fullmatch(name):
                return None, sent, "a header name is not an HTTP token"
            if not isinstance(value, str) or _UNSENDABLE.search(value):
                return None, sent, (
                    "the value of the header %s is not one line of Latin-1 text" % name)
            sent[name] = value
        if self._token and not any(k.lower() == "authorization" for k in sent):
            sent["Authorization"] = "Bearer " + self._token
        return data, sent, None


def _settings_of(env: Mapping[str, str], values: Dict[str, Any]
                 ) -> Tuple[Dict[str, Any], List[Optional[str]]]:
    """The keywords given, each other one from its variable, and what was
    wrong with a variable."""
    problems: List[Optional[str]] = []
    for entry in settings.SETTINGS:
        text = env.get(entry.variable, "")
        if values.get(entry.keyword) is not None or not text.strip():
            continue
        try:
            values[entry.keyword] = entry.parse(text)
        except ValueError as exc:
            problems.append("%s %s" % (entry.variable, exc))
    return {k: v for k, v in values.items() if v is not None}, problems


def _keyword_problem(token: Optional[str], timeout: float, max_bytes: int
                     ) -> Tuple[Optional[str], Optional[str]]:
    """(the token, None), or (None, why a keyword is refused)."""
    try:
        return settings.parse_token(token or ""), _number_problem(timeout, max_bytes)
    except ValueError as exc:  # (its words never show the token)
        return None, "token %s" % exc


def _number_problem(timeout: float, max_bytes: int) -> Optional[str]:
    problem = settings.timeout_problem(timeout)
    if problem is not None:
        return "timeout %s, not %r" % (problem, timeout)
    if not 1 <= max_bytes <= settings.LARGEST_MAX_BYTES:
        return "max_bytes must be a positive number of bytes, at most %s, not %r" % (
            settings.limit_text(settings.LARGEST_MAX_BYTES), max_bytes)
    return None


def _joined(problems: List[Optional[str]]) -> Optional[str]:
    return "; ".join(problem for problem in problems if problem) or None


def _tls_context(ca_file: Optional[str], timeout: float, deadline: Optional[float]
                 ) -> Tuple[Optional[ssl.SSLContext], Optional[str]]:
    data, reason = None, ""
    if ca_file is not None:
        end = time.monotonic() + timeout
        data, reason = _read_ca_file(ca_file, end if deadline is None else min(end, deadline),
                                     timeout)
        if data is None:
            return None, "cannot load the CA file %s: %s" % (escapes.printable(ca_file), reason)
    try:
        # (PEM is ASCII; the comments of some bundles are not.)
        return ssl.create_default_context(
            cadata=None if data is None else data.decode("ascii", "ignore")), None
    except (ssl.SSLError, ValueError) as exc:
        reason = str(getattr(exc, "reason", None) or (exc.args[-1] if exc.args else exc))
        reason = re.sub(r" \(_ssl\.c:\d+\)$", "", reason)
        return None, "cannot load the CA file %s: %s" % (escapes.printable(ca_file or ""), reason)


def _read_ca_file(path: str, deadline: float, timeout: float) -> Tuple[Optional[bytes], str]:
    """(its bytes, "") or (None, what kept it from being read)."""
    from orvane_mmd.reading import InputTooLarge, read_path

    data: Optional[bytes] = None
    reason = ""
    try:
        data = read_path(path, CA_FILE_BYTES, deadline)
    except InputTooLarge:
        reason = "larger than %s" % settings.limit_text(CA_FILE_BYTES)
    except TimeoutError:
        reason = "not read within the %g s timeout" % timeout
    except OSError as exc:
        reason = exc.strerror or type(exc).__name__
    if data is not None and b"-----BEGIN" not in data:
        # (An empty cadata would mean the system's store.)
        data, reason = None, "no certificate in it (it must be PEM)"
    return data, reason


def _url_problem(url: str) -> Optional[str]:
    """What keeps `url` from being requested, or None.  (urllib3's words vary
    between its versions, and some show the whole URL.)"""
    from urllib3.exceptions import LocationValueError
    from urllib3.util import parse_url

    if any(c <= " " or c == "\x7f" for c in url):
        return "the URL contains a space or a control character"
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # reading it checks it
    except ValueError as exc:
        return str(exc)
    if not parts.hostname:
        return "the URL names no host"
    try:
        parse_url(url)
    except LocationValueError:
        return "the URL cannot be parsed"
    return None
