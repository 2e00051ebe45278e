"""``Requester``: the request function that a host binds as
``_make_request``, with its settings.

It sends ``Accept: application/ld+json, application/json``,
``Accept-Encoding: gzip``, ``User-Agent: orvane-mmd/<version>`` and, with a
token, ``Authorization: Bearer <token>`` (unless the caller gives its own).
"""

from __future__ import annotations

import json
import os
import re
import select
import ssl
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from orvane_mmd import __version__, jsontext, settings, table
from orvane_mmd.request import proxies
from orvane_mmd.request.errors import RequestError, SettingError, shown_url
from orvane_mmd.request.exchange import Exchange
from orvane_mmd.request.secrets import NO_SECRETS, secrets_of

USER_AGENT = "orvane-mmd/" + __version__
# The largest CA file read: far beyond any bundle of certificate authorities.
CA_FILE_BYTES = 16 * 1024 * 1024

# A method or a header name: an HTTP token.
_HTTP_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
# What a header's value cannot carry: a line break or another control
# character of ASCII, or a character outside Latin-1.
_UNSENDABLE = re.compile(r"[^\t\x20-\x7e\x80-\xff]")

Progress = Callable[[int, Optional[int]], None]


class Requester:
    """The request function, with its transport settings.

    ``ca_file``: a PEM file of certificate authorities to trust instead of
    the system's store, for the platform and an ``https://`` proxy, read
    once, here; ``token``: a bearer token (ValueError for one that a header
    cannot carry); ``timeout``: seconds for the whole call, retries
    included; ``max_bytes``: the largest body accepted, decoded;
    ``environ``: where the proxy variables are read (``os.environ`` by
    default), once, here; ``decode``: decodes a 2xx body
    (``jsontext.loads``, or ``jsontext.loads_summary`` with
    ``summary_only``; its ValueError becomes ``ResponseNotJSON``);
    ``progress``: called with (bytes received, Content-Length or None) while
    a body comes in, first with 0.  A setting that cannot be used is kept
    in ``setting_problem``, and every call raises ``SettingError`` with it.
    """

    def __init__(
        self, *, ca_file: Optional[str] = None, token: Optional[str] = None,
        timeout: float = settings.DEFAULT_TIMEOUT, max_bytes: int = settings.DEFAULT_MAX_BYTES,
        environ: Optional[Mapping[str, str]] = None, summary_only: bool = False,
        decode: Optional[Callable[[bytes], Any]] = None, progress: Optional[Progress] = None,
    ) -> None:
        problem = settings.timeout_problem(timeout)
        if problem is not None:
            raise ValueError("timeout %s, not %r" % (problem, timeout))
        if not 1 <= max_bytes <= settings.LARGEST_MAX_BYTES:
            raise ValueError("max_bytes must be a positive number of bytes, at most %s, not %r"
                             % (settings.limit_text(settings.LARGEST_MAX_BYTES), max_bytes))
        if token is not None and not isinstance(token, str):
            raise TypeError("token must be text, not %s" % type(token).__name__)
        try:
            self._token = settings.parse_token(token or "")
        except ValueError as exc:  # (its words never show the token)
            raise ValueError("token %s" % exc) from None
        self.ca_file, self.timeout, self.max_bytes = ca_file, timeout, max_bytes
        self.summary_only, self.progress = summary_only, progress
        self.decode: Callable[[bytes], Any] = decode or (
            jsontext.loads_summary if summary_only else jsontext.loads)
        env = os.environ if environ is None else environ
        self._proxy: Optional[str] = None
        self._no_proxy = proxies.variable(env, "no_proxy")[1]
        self._proxy_problem = None
        try:
            self._proxy = proxies.parse_proxy(*proxies.variable(env, "https_proxy"))
        except ValueError as exc:
            self._proxy_problem = str(exc)
        self._secrets = secrets_of(self._token, self._proxy)
        self._ssl: Optional[ssl.SSLContext] = None
        self._ca_problem = self._load_ca_file()
        self.setting_problem = _joined([self._proxy_problem, self._ca_problem])

    @classmethod
    def from_environment(
        cls, environ: Optional[Mapping[str, str]] = None, *, ca_file: Optional[str] = None,
        timeout: Optional[float] = None, max_bytes: Optional[int] = None,
        summary_only: bool = False, decode: Optional[Callable[[bytes], Any]] = None,
        progress: Optional[Progress] = None,
    ) -> "Requester":
        """Settings from the variables of ``orvane_mmd.settings.SETTINGS``
        (each optional) and the proxy variables; a keyword that is not None
        takes the place of its variable.  A variable that holds no usable
        value is kept in ``setting_problem`` and reported by each call, so
        that a host that makes its request function at import still
        imports."""
        env = os.environ if environ is None else environ
        given = {"ca_file": ca_file or None, "timeout": timeout, "max_bytes": max_bytes}
        values: Dict[str, Any] = {}
        problems: List[Optional[str]] = []
        from_variable = set()
        for entry in settings.SETTINGS:
            text = env.get(entry.variable, "")
            values[entry.keyword] = given.get(entry.keyword)
            if values[entry.keyword] is not None or not text.strip():
                continue
            try:
                values[entry.keyword] = entry.parse(text)
            except ValueError as exc:
                problems.append("%s %s" % (entry.variable, exc))
            from_variable.add(entry.keyword)
        requester = cls(environ=env, summary_only=summary_only, decode=decode, progress=progress,
                        **{k: v for k, v in values.items() if v is not None})
        ca_problem = requester._ca_problem
        if ca_problem and "ca_file" in from_variable:
            ca_problem = "%s: %s" % (settings.CA_FILE.variable, ca_problem)
        requester.setting_problem = _joined(problems + [requester._proxy_problem, ca_problem])
        return requester

    def __repr__(self) -> str:
        return "Requester(ca_file=%r, token=%s, timeout=%r, max_bytes=%r)" % (
            self.ca_file, "<set>" if self._token else None, self.timeout, self.max_bytes)

    def __call__(self, method: str, url: str, body: Any = None,
                 headers: Optional[Mapping[str, str]] = None, allow_503: bool = False) -> Any:
        """Sends the request and returns the decoded JSON answer (None when
        the answer has no body).  A 503 answer is returned like a success
        when ``allow_503`` is true; every other error status raises
        ``HTTPStatusError``."""
        verb = method.upper()
        # The caller's words, as every message shows outside text: escaped.
        where = "%s %s" % (table.printable(verb), shown_url(url))
        if self.setting_problem:
            raise SettingError("%s not sent: %s" % (where, self.setting_problem), verb, url)
        problem = None
        if not _HTTP_TOKEN.fullmatch(verb):
            where, problem = NO_SECRETS.shown(verb, 40), "the method is not an HTTP token"
        elif not url.lower().startswith("https://"):
            problem = "only https:// URLs are requested"
        else:
            data, all_headers, problem = self._message(body, headers)
            problem = _url_problem(url) or problem
        if problem is not None:
            raise RequestError(self._secrets.shown("%s refused: %s" % (where, problem)), verb, url)
        return Exchange(self, verb, url, where, data, all_headers, allow_503).run()

    def _message(self, body: Any, headers: Optional[Mapping[str, str]]
                 ) -> Tuple[Optional[bytes], Dict[str, str], Optional[str]]:
        """The body and headers to send, and what keeps them from being sent
        (or None)."""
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

    def _load_ca_file(self) -> Optional[str]:
        """Makes the TLS settings, for the platform and the proxy, once;
        what keeps the CA file from loading, or None."""
        data = None
        if self.ca_file is not None:
            data, reason = read_bounded(self.ca_file, CA_FILE_BYTES, self.timeout)
            if data is not None and b"-----BEGIN" not in data:
                # (An empty cadata would mean the system's store.)
                data, reason = None, "no certificate in it (it must be PEM)"
            if data is None:
                return "cannot load the CA file %s: %s" % (table.printable(self.ca_file), reason)
        reason = ""
        try:
            # (PEM is ASCII; the comments of some bundles are not.)
            self._ssl = ssl.create_default_context(
                cadata=None if data is None else data.decode("ascii", "ignore"))
        except (ssl.SSLError, ValueError) as exc:
            reason = str(getattr(exc, "reason", None) or (exc.args[-1] if exc.args else exc))
            reason = re.sub(r" \(_ssl\.c:\d+\)$", "", reason)
        if self._ssl is None:
            return "cannot load the CA file %s: %s" % (table.printable(self.ca_file or ""), reason)
        return None

    def _context(self) -> ssl.SSLContext:
        assert self._ssl is not None  # (no call is made without it)
        return self._ssl

    def _proxy_for(self, url: str) -> Optional[str]:
        """The proxy for `url`, or None when there is none or ``no_proxy``
        bypasses it."""
        if self._proxy is None:
            return None
        if proxies.bypassed(urllib.parse.urlsplit(url).hostname or "", self._no_proxy):
            return None
        return self._proxy


def _joined(problems: List[Optional[str]]) -> Optional[str]:
    return "; ".join(problem for problem in problems if problem) or None


def read_bounded(path: str, limit: int, seconds: float) -> Tuple[Optional[bytes], str]:
    """The contents of the file `path`, of at most `limit` bytes, read within
    `seconds` (a FIFO's writer may write forever, or never): (its bytes, "")
    or (None, what kept it from being read).  open() and read() take no
    timeout, so the file is opened without blocking and waited on with
    select()."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        return None, exc.strerror or type(exc).__name__
    end = time.monotonic() + seconds
    parts: List[bytes] = []
    size = 0
    try:
        while True:
            try:
                chunk: Optional[bytes] = os.read(fd, 64 * 1024)
            except BlockingIOError:
                chunk = None
            except OSError as exc:
                return None, exc.strerror or type(exc).__name__
            if chunk is None:
                left = end - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    return None, "not read within the %g s timeout" % seconds
                continue
            if not chunk:
                return b"".join(parts), ""
            size += len(chunk)
            if size > limit:
                return None, "larger than %s" % settings.limit_text(limit)
            parts.append(chunk)
            if time.monotonic() > end:
                return None, "not read within the %g s timeout" % seconds
    finally:
        os.close(fd)


def _url_problem(url: str) -> Optional[str]:
    """What keeps `url` from being requested, or None.  (urllib3's own words
    for it vary between its versions, and some show the whole URL.)"""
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
