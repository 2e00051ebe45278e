"""The host's request function: one JSON exchange over HTTPS.

``Requester`` is the callable that a host binds as ``_make_request``.  What
it does, its settings and its errors are the README's ("What a host must
provide"); the settings' names, defaults, limits and parsers are
:mod:`orvane_mmd.settings`'s.  This module imports without urllib3 (the
``fetch`` extra) and on every Python; making a ``Requester`` needs Python
3.10 and urllib3 2.7, the first release whose decoded reads are bounded on
every path (``read(amt)`` never gives more than ``amt`` decoded bytes, so
the size limit applies to the decoded size).

urllib3 does the connections, TLS, the CONNECT tunnel, gzip in bounded
reads and the retries (``urllib3.util.Retry``).  What is written here, since
no library gives it:

- One deadline for the whole call, as curl's ``--max-time``, in every phase.
  A watchdog shuts the connection's socket down when it passes, whatever
  read or write is under way; the watchdogs of every call share one daemon
  thread, which never ends and which nobody waits for, so that nothing
  holds the process once a call has ended.
- Interim answers: ``http.client`` skips only ``100 Continue``; every
  ``1xx`` answer but ``101 Switching Protocols`` is skipped here.
- ``no_proxy`` as curl (7.86 and later) reads it (``_bypassed``).
- The secrets kept out of every message, ``HTTPStatusError.body`` and every
  representation (``Secrets``), in every form in which a server may echo
  them.
- One-line messages that name the method and the URL, with the server's
  words escaped.
"""

from __future__ import annotations

import base64
import heapq
import http.client
import ipaddress
import json
import math
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.client import BadStatusLine, HTTPException, LineTooLong, UnknownProtocol
from typing import (
    IO, TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, cast,
)

from orvane_mmd import __version__, jsontext, settings, table
from orvane_mmd.settings import (  # noqa: F401  (re-exported: the names hosts use)
    DEFAULT_MAX_BYTES, DEFAULT_TIMEOUT, LARGEST_MAX_BYTES, MAX_TIMEOUT, parse_max_bytes,
    parse_timeout, parse_token, shown_size,
)

# What a live fetch says without what it needs.
PYTHON_OLDEST = (3, 10)
URLLIB3_OLDEST = (2, 7)
INSTALL = "pip install 'orvane-helpers[fetch]'"
# (Without urllib3 the extra's pip line says it all: pip takes the newest.)
FETCH_UNAVAILABLE = "the live fetch needs urllib3: " + INSTALL

_fetch_problem: Optional[str] = None
if TYPE_CHECKING:
    import urllib3
    from urllib3 import exceptions as u3
    from urllib3.connection import HTTPSConnection
    from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
    from urllib3.util import Retry, parse_url
    from urllib3.util.connection import allowed_gai_family
elif sys.version_info < PYTHON_OLDEST:
    # urllib3 2.7 needs Python 3.10; an older urllib3 that a host keeps here
    # is not used.
    HTTPSConnection = HTTPSConnectionPool = Retry = object
    _fetch_problem = (
        "the live fetch needs Python %d.%d or later and urllib3 %d.%d or later, not Python %d.%d"
        % (PYTHON_OLDEST + URLLIB3_OLDEST + tuple(sys.version_info[:2])))
else:
    try:
        import urllib3
        from urllib3 import exceptions as u3
        from urllib3.connection import HTTPSConnection
        from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
        from urllib3.util import Retry, parse_url
        from urllib3.util.connection import allowed_gai_family
    except ImportError:
        # Bases for the classes below, which nothing uses without urllib3:
        # making a Requester raises first.
        HTTPSConnection = HTTPSConnectionPool = Retry = object
        _fetch_problem = FETCH_UNAVAILABLE

# Retries of a GET that could not connect, was reset, or was answered 502 or
# 504, and the pause before the first of them (then twice as long each time).
MAX_RETRIES = 3
RETRY_PAUSE = 0.2
RETRY_STATUSES = (502, 504)

# The oldest TLS spoken, on every interpreter (3.8 and 3.9 otherwise take
# whatever the system's OpenSSL allows).
TLS_OLDEST = ssl.TLSVersion.TLSv1_2

# How much of an error answer's body is read for its description.
ERROR_BODY_BYTES = 64 * 1024
CHUNK_BYTES = 64 * 1024
# The progress line is redrawn at most this often (seconds).
PROGRESS_INTERVAL = 0.1

# The settings that `Requester.from_environment()` reads (orvane_mmd.settings).
ENV_CA_FILE = settings.CA_FILE.variable
ENV_TOKEN = settings.TOKEN.variable
ENV_TIMEOUT = settings.TIMEOUT.variable
ENV_MAX_BYTES = settings.MAX_BYTES.variable

USER_AGENT = "orvane-mmd/" + __version__

# A method or a header name: an HTTP token.
_HTTP_TOKEN = re.compile(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
# C0 and C1 control characters, and DEL.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
# What a header's value cannot carry: a line break or another control
# character of ASCII, or a character outside Latin-1.
_UNSENDABLE = re.compile(r"[^\t\x20-\x7e\x80-\xff]")


class RequestError(Exception):
    """A request that did not give a usable answer."""

    def __init__(self, message: str, method: str, url: str) -> None:
        super().__init__(message)
        self.method = method
        self.url = url


class FetchUnavailable(RequestError):
    """The request function cannot work here: urllib3 is not installed (or
    is older than it needs).  Raised by making a ``Requester``."""

    def __init__(self, message: str = FETCH_UNAVAILABLE) -> None:
        super().__init__(message, "", "")


class HTTPStatusError(RequestError):
    """The server answered with an error status (``status``); ``body`` is the
    decoded JSON body of the answer, or None."""

    def __init__(
        self, message: str, method: str, url: str, status: int, body: Any = None
    ) -> None:
        super().__init__(message, method, url)
        self.status = status
        self.body = body


class ResponseNotJSON(RequestError):
    """The server answered with a body that is not strict JSON."""


class ResponseTooLarge(RequestError):
    """The answer's body, decoded, is larger than the limit (``limit``)."""

    def __init__(self, message: str, method: str, url: str, limit: int) -> None:
        super().__init__(message, method, url)
        self.limit = limit


class ConnectionFailed(RequestError):
    """No answer: the server could not be reached, the TLS handshake or the
    certificate check failed, the answer was not HTTP/1.x, or no complete
    answer came within the deadline."""


if _fetch_problem is None:
    _version = str(getattr(urllib3, "__version__", "0"))
    if tuple(int(part) for part in re.findall(r"\d+", _version)[:2]) < URLLIB3_OLDEST:
        _fetch_problem = "the live fetch needs urllib3 %d.%d or later, not %s: %s" % (
            URLLIB3_OLDEST + (_version, INSTALL))


def parse_proxy(name: str, text: str) -> Optional[str]:
    """The proxy URL in the variable `name`, with http:// added when it
    names no scheme, or None for an empty one.  A proxy that this request
    function cannot use raises ValueError, whose words name the variable and
    never show a password."""
    url = text.strip()
    if not url:
        return None
    if _CONTROL.search(url) or " " in url:
        raise ValueError("%s holds a space or a control character" % name)
    if "://" not in url:
        url = "http://" + url
    scheme = url.partition("://")[0].lower()
    if scheme not in ("http", "https"):
        kind = "a %s://" % scheme if re.fullmatch(r"[a-z][a-z0-9+.-]{0,15}", scheme) else "a"
        raise ValueError(
            "%s names %s proxy: only http:// and https:// proxies can be used" % (name, kind)
        )
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        raise ValueError("%s is not a valid proxy URL" % name) from None
    try:
        port = parts.port
    except ValueError:
        port = 0
    if port == 0:
        raise ValueError("%s has a port that is not a number from 1 to 65535" % name)
    if not parts.hostname:
        raise ValueError("%s names no proxy host" % name)
    if _fetch_problem is None:
        try:
            parse_url(url)
        except u3.LocationParseError:
            raise ValueError("%s is not a valid proxy URL" % name) from None
    return url


def _variable(env: Mapping[str, str], name: str) -> Tuple[str, str]:
    """The variable `name` (lower case) or, when it is unset or empty, its
    upper-case form, as (its name, its value).  (Not urllib's
    getproxies(): it reads only os.environ, and an empty https_proxy there
    hides HTTPS_PROXY.)"""
    for variable in (name, name.upper()):
        if env.get(variable, "").strip():
            return variable, env[variable]
    return name, ""


def _without_port(entry: str) -> str:
    """A no_proxy entry without its port: "[::1]:8080" and "::1" give "::1",
    "host:8080" gives "host"."""
    if entry.startswith("["):
        return entry[1:].partition("]")[0]
    if entry.count(":") == 1:
        return entry.partition(":")[0]
    return entry


def _bypassed(host: str, no_proxy: str) -> bool:
    """Whether `no_proxy` bypasses the proxy for `host`, as curl (7.86 and
    later) reads it: a comma-separated list, case-insensitive; `*` alone
    matches every host; a name (with or without a leading dot) matches
    itself and its subdomains; an IP address, or a CIDR range of IPv4 or
    IPv6, matches the addresses in it.  A port in an entry plays no part:
    curl's documentation has a name match the host on every port, so
    "example.com:8443" matches example.com on any port.  (urllib's
    proxy_bypass_environment() knows no CIDR range and matches a port
    against the URL's, so neither is used.)"""
    host = host.strip("[]").rstrip(".").lower()
    try:
        address: Any = ipaddress.ip_address(host)
    except ValueError:
        address = None
    for entry in no_proxy.lower().split(","):
        entry = entry.strip()
        if entry == "*":
            return True
        entry = _without_port(entry).rstrip(".")
        if not entry:
            continue
        if address is not None:
            try:
                if address in ipaddress.ip_network(entry, strict=False):
                    return True
            except ValueError:
                continue
        else:
            name = entry.lstrip(".")
            if name and (host == name or host.endswith("." + name)):
                return True
    return False


def shown_url(url: str) -> str:
    """`url` as error messages show it: without any user name or password."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


def _seconds(value: float) -> str:
    return "%g s" % value


class Secrets:
    """The secrets of a request in every form that a server may quote them
    in, each with what shows in its place.

    A server that echoes a secret may have percent-encoded any of its
    characters, as UTF-8 or as Latin-1 bytes, in either case of hex digits,
    and a form encoding turns a space into "+": each character of a secret
    matches itself or any of those forms, so that every mix of them is
    found.  (No library function hides a text in all its encodings.)"""

    def __init__(self, pairs: Sequence[Tuple[str, str]] = ()) -> None:
        # Longest first: one secret may hold another.
        forms = sorted({(s, p) for s, p in pairs if s}, key=lambda pair: -len(pair[0]))
        self._placeholders = [placeholder for _, placeholder in forms]
        pieces = ["(?P<s%d>%s)" % (n, "".join(_char_forms(c) for c in secret))
                  for n, (secret, _) in enumerate(forms)]
        self._pattern = re.compile("|".join(pieces)) if pieces else None

    def __bool__(self) -> bool:
        return self._pattern is not None

    def hide(self, text: str) -> str:
        if self._pattern is None:
            return text
        return self._pattern.sub(self._replace, text)

    def _replace(self, match: "re.Match[str]") -> str:
        return self._placeholders[int((match.lastgroup or "s0")[1:])]


# For the messages that have no secrets to hide.
_NO_SECRETS = Secrets()


def _char_forms(c: str) -> str:
    """A pattern for the character `c` as a server may echo it."""
    forms = [re.escape(c)]
    if c == " ":
        forms.append(r"\+")
    for encoding in ("utf-8", "latin-1"):
        try:
            data = c.encode(encoding)
        except UnicodeEncodeError:
            continue
        forms.append("".join("%%[%s%s][%s%s]" % (h[0].lower(), h[0].upper(), h[1].lower(),
                                                  h[1].upper())
                             for h in ("%02x" % byte for byte in data)))
    return "(?:%s)" % "|".join(dict.fromkeys(forms))


def _secrets(token: Optional[str], proxy: Optional[str]) -> Secrets:
    pairs = [(token, "<token>")] if token else []
    parts = urllib.parse.urlsplit(proxy) if proxy else None
    if parts is not None and parts.password:
        pairs.append((urllib.parse.unquote(parts.password), "<password>"))
        # The Proxy-Authorization credential as urllib3 sends it.
        pairs.append((_basic_credential(parts), "<password>"))
    return Secrets(pairs)


def _basic_credential(parts: urllib.parse.SplitResult) -> str:
    user_password = "%s:%s" % (urllib.parse.unquote(parts.username or ""),
                               urllib.parse.unquote(parts.password or ""))
    return base64.b64encode(user_password.encode("latin-1", "replace")).decode("ascii")


def _visible(text: str, secrets: Secrets = _NO_SECRETS) -> str:
    """Text from the server for a message: the secrets hidden, and every
    character that does not print (control characters, bidirectional
    overrides) as an escape."""
    return table.printable(secrets.hide(text))


def _excerpt(text: str, most: int = 40, secrets: Secrets = _NO_SECRETS) -> str:
    """The beginning of a line from the server, quoted, on one line."""
    text = secrets.hide(text)
    return "'%s'" % table.printable(text[:most]) + ("..." if len(text) > most else "")


def _hidden_in(document: Any, secrets: Secrets) -> Any:
    """A decoded JSON document with the secrets hidden in every text, its
    keys included.  (A loop, not recursion: the document may be nested as
    deep as the decoder allows.)"""
    if not secrets:
        return document

    def fresh(value: Any) -> Any:
        if isinstance(value, str):
            return secrets.hide(value)
        if isinstance(value, list):
            copy: Any = [None] * len(value)
        elif isinstance(value, dict):
            copy = {}
        else:
            return value
        work.append((value, copy))
        return copy

    work: List[Tuple[Any, Any]] = []
    top = fresh(document)
    while work:
        original, copy = work.pop()
        if isinstance(original, list):
            for index, item in enumerate(original):
                copy[index] = fresh(item)
        else:
            for key, item in original.items():
                copy[secrets.hide(key)] = fresh(item)
    return top


class Requester:
    """The request function, with its transport settings.

    ``ca_file``: a PEM file of certificate authorities to trust instead of the
    system's store, for the platform and for an ``https://`` proxy;
    ``token``: a bearer token for the ``Authorization`` header (ValueError
    for one that an HTTP header cannot carry); ``timeout``: seconds allowed
    for the whole call, retries included; ``max_bytes``: the largest body
    accepted, decoded; ``progress``: False to never show the progress line
    (it shows only when stderr is a terminal anyway); ``environ``: where the
    proxy variables are read (``os.environ`` by default), once, here.  A
    proxy variable that cannot be used is kept in ``setting_problem`` and
    reported by every call.

    ``summary_only`` (off by default): decode the answer with
    ``jsontext.loads_summary``, which builds only what the summary reads
    and leaves out every other key: of the document all but
    "hydra:totalItems" and "hydra:member"; of a module record all but
    "type", "displayName", "attributes", "peerReplicable" and "trackable";
    of an attribute record all but "encrypted", "formType", "type" and
    "name".  Error answers are always decoded whole.

    Raises ``FetchUnavailable`` when Python is older than 3.10 or urllib3
    is missing or older than 2.7.
    """

    def __init__(
        self,
        *,
        ca_file: Optional[str] = None,
        token: Optional[str] = None,
        timeout: float = DEFAULT_TIMEOUT,
        max_bytes: int = DEFAULT_MAX_BYTES,
        progress: bool = True,
        environ: Optional[Mapping[str, str]] = None,
        summary_only: bool = False,
    ) -> None:
        if _fetch_problem is not None:
            raise FetchUnavailable(_fetch_problem)
        problem = settings.timeout_problem(timeout)
        if problem is not None:
            raise ValueError("timeout %s, not %r" % (problem, timeout))
        if not 1 <= max_bytes <= LARGEST_MAX_BYTES:
            raise ValueError("max_bytes must be a positive number of bytes, at most %s, not %r"
                             % (settings.limit_text(LARGEST_MAX_BYTES), max_bytes))
        if token is not None and not isinstance(token, str):
            raise TypeError("token must be text, not %s" % type(token).__name__)
        try:
            self._token = parse_token(token or "")
        except ValueError as exc:
            raise ValueError("token %s" % exc) from None
        self.ca_file = ca_file
        self.timeout = timeout
        self.max_bytes = max_bytes
        self.progress = progress
        self.summary_only = summary_only
        # A setting from the environment that cannot be used: every call
        # reports it instead of sending anything.
        self.setting_problem: Optional[str] = None
        env = os.environ if environ is None else environ
        self._proxy: Optional[str] = None
        self._no_proxy = _variable(env, "no_proxy")[1]
        try:
            self._proxy = parse_proxy(*_variable(env, "https_proxy"))
        except ValueError as exc:
            self.setting_problem = str(exc)
        self._secrets = _secrets(self._token, self._proxy)
        self._context: Optional[ssl.SSLContext] = None
        self._lock = threading.Lock()

    @classmethod
    def from_environment(
        cls,
        environ: Optional[Mapping[str, str]] = None,
        *,
        ca_file: Optional[str] = None,
        timeout: Optional[float] = None,
        max_bytes: Optional[int] = None,
        progress: bool = True,
        summary_only: bool = False,
    ) -> "Requester":
        """Settings from the variables of ``orvane_mmd.settings`` (each
        optional) and the proxy variables; a keyword that is not None takes
        the place of its variable.

        A variable that holds no valid value is kept in ``setting_problem``
        and reported by each call, so that a host that makes its request
        function at import still imports; the only thing raised is
        ``FetchUnavailable``."""
        env = os.environ if environ is None else environ
        problems: List[str] = []

        def setting(entry: settings.Setting, given: Any) -> Any:
            text = env.get(entry.variable, "")
            if given is not None or not text.strip():
                return entry.default if given is None else given
            try:
                return entry.parse(text)
            except ValueError as exc:
                problems.append("%s %s" % (entry.variable, exc))
                return entry.default

        requester = cls(
            ca_file=setting(settings.CA_FILE, ca_file or None),
            token=setting(settings.TOKEN, None),
            timeout=setting(settings.TIMEOUT, timeout),
            max_bytes=setting(settings.MAX_BYTES, max_bytes),
            progress=progress,
            environ=env,
            summary_only=summary_only,
        )
        if requester.setting_problem:
            problems.append(requester.setting_problem)
        requester.setting_problem = "; ".join(problems) or None
        return requester

    def __repr__(self) -> str:
        return "Requester(ca_file=%r, token=%s, timeout=%r, max_bytes=%r)" % (
            self.ca_file,
            "<set>" if self._token else None,
            self.timeout,
            self.max_bytes,
        )

    def __call__(
        self,
        method: str,
        url: str,
        body: Any = None,
        headers: Optional[Mapping[str, str]] = None,
        allow_503: bool = False,
    ) -> Any:
        """Sends the request and returns the decoded JSON answer (None when
        the answer has no body).  A 503 answer is returned like a success
        when ``allow_503`` is true; every other error status raises
        ``HTTPStatusError``."""
        verb = method.upper()
        # The caller's words, as every message shows outside text: escaped.
        where = "%s %s" % (table.printable(verb), table.printable(shown_url(url)))
        if self.setting_problem:
            raise RequestError("%s not sent: %s" % (where, self.setting_problem), verb, url)
        if not _HTTP_TOKEN.fullmatch(verb):
            raise RequestError(
                "%s refused: the method is not an HTTP token" % _excerpt(verb), verb, url
            )
        if not url.lower().startswith("https://"):
            raise RequestError("%s refused: only https:// URLs are requested" % where, verb, url)
        data, all_headers, problem = self._message(body, headers)
        problem = _url_problem(url) or problem
        if problem is not None:
            raise RequestError("%s refused: %s" % (where, problem), verb, url)
        context = self._ssl_context(verb, url, where)
        exchange = _Exchange(self, context, verb, url, where, data, all_headers, allow_503)
        return exchange.run()

    def _message(
        self, body: Any, headers: Optional[Mapping[str, str]]
    ) -> Tuple[Optional[bytes], Dict[str, str], Optional[str]]:
        """The body and headers to send, and what keeps them from being sent
        (or None)."""
        data: Optional[bytes] = None
        all_headers = {
            "Accept": "application/ld+json, application/json",
            "Accept-Encoding": "gzip",
            "User-Agent": USER_AGENT,
        }
        if isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode("utf-8")
        elif body is not None:
            try:
                data = json.dumps(body, allow_nan=False).encode("utf-8")
            except (TypeError, ValueError, RecursionError) as exc:
                return None, all_headers, "the body cannot be sent as JSON: %s" % _excerpt(
                    str(exc), 80
                )
        for name, value in (headers or {}).items():
            if not isinstance(name, str) or not _HTTP_TOKEN.fullmatch(name):
                return None, all_headers, "a header name is not an HTTP token"
            if not isinstance(value, str) or _UNSENDABLE.search(value):
                return None, all_headers, (
                    "the value of the header %s is not one line of Latin-1 text" % name
                )
            all_headers[name] = value
        if self._token and not any(k.lower() == "authorization" for k in all_headers):
            all_headers["Authorization"] = "Bearer " + self._token
        return data, all_headers, None

    def _ssl_context(self, verb: str, url: str, where: str) -> ssl.SSLContext:
        """The TLS settings for the platform and the proxy, made once."""
        with self._lock:
            if self._context is None:
                try:
                    context = ssl.create_default_context(cafile=self.ca_file)
                except (OSError, ssl.SSLError) as exc:
                    raise ConnectionFailed(
                        "%s not sent: cannot load the CA file %s: %s"
                        % (where, table.printable(str(self.ca_file)),
                           getattr(exc, "reason", None) or exc.strerror or exc),
                        verb,
                        url,
                    ) from None
                if context.minimum_version < TLS_OLDEST:
                    context.minimum_version = TLS_OLDEST
                self._context = context
            return self._context

    def _proxy_for(self, url: str) -> Optional[str]:
        """The proxy for `url`, or None when there is none or ``no_proxy``
        bypasses it."""
        if self._proxy is None:
            return None
        if _bypassed(urllib.parse.urlsplit(url).hostname or "", self._no_proxy):
            return None
        return self._proxy

    def _decoder(self) -> Callable[[bytes], Any]:
        return jsontext.loads_summary if self.summary_only else jsontext.loads


def _url_problem(url: str) -> Optional[str]:
    """What keeps `url` from being requested, or None.  (urllib3's own words
    for it vary between its versions, and some show the whole URL.)"""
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
    except u3.LocationValueError:
        return "the URL cannot be parsed"
    return None


def _manager(proxy: Optional[str], context: ssl.SSLContext) -> urllib3.PoolManager:
    """A pool manager for one exchange, whose HTTPS connections its
    watchdog guards; through `proxy` with CONNECT when there is one (a user
    name and password in its URL become its Proxy-Authorization)."""
    manager: urllib3.PoolManager
    if proxy is None:
        manager = urllib3.PoolManager(ssl_context=context)
    else:
        parts = urllib.parse.urlsplit(proxy)
        proxy_headers = None
        if parts.username is not None:
            proxy_headers = {"Proxy-Authorization": "Basic " + _basic_credential(parts)}
            proxy = urllib.parse.urlunsplit(
                parts._replace(netloc=parts.netloc.rpartition("@")[2])
            )
        manager = urllib3.ProxyManager(
            proxy, proxy_headers=proxy_headers, ssl_context=context, proxy_ssl_context=context
        )
    manager.pool_classes_by_scheme = {"http": HTTPConnectionPool, "https": _Pool}
    return manager


# The watchdog of the exchange under way on this thread.
_current = threading.local()


class _Sentry:
    """The one thread of the process that fires each exchange's watchdog at
    its deadline.  It is a daemon, started with the first exchange, and it
    never ends, so that nobody waits for it and no thread ends as the
    process does (a thread ending while the process exits is a race that an
    emulator under load has been seen to lose)."""

    def __init__(self) -> None:
        self._ready = threading.Condition()
        self._due: List[Tuple[float, int, "_Watchdog"]] = []
        self._count = 0
        self._thread: Optional[threading.Thread] = None

    def add(self, watchdog: "_Watchdog") -> None:
        with self._ready:
            if self._thread is None or not self._thread.is_alive():  # (after a fork)
                self._thread = threading.Thread(target=self._run, name="orvane-mmd deadlines",
                                                daemon=True)
                self._thread.start()
            if len(self._due) > 64:
                # Exchanges that ended long before their deadlines.
                self._due = [entry for entry in self._due if not entry[2].over]
                heapq.heapify(self._due)
            self._count += 1
            heapq.heappush(self._due, (watchdog.deadline, self._count, watchdog))
            self._ready.notify()

    def _run(self) -> None:
        while True:
            with self._ready:
                due: Optional[_Watchdog] = None
                while due is None:
                    if not self._due:
                        self._ready.wait()
                        continue
                    deadline, _, watchdog = self._due[0]
                    left = deadline - time.monotonic()
                    if watchdog.over or left <= 0:
                        heapq.heappop(self._due)
                        due = None if watchdog.over else watchdog
                    else:
                        self._ready.wait(left)
            due._expire()


_sentry = _Sentry()


class _Watchdog:
    """The deadline of one exchange.  At the deadline the process's sentry
    thread (`_Sentry`) shuts down every socket that the exchange's
    connections opened, which ends any read or write blocked on it;
    `expired` then tells the exchange that what went wrong afterwards was
    the deadline.

    It holds a duplicate of each socket, so that shutting it down never
    meets a descriptor that was closed and reused meanwhile."""

    def __init__(self, deadline: float) -> None:
        self.deadline = deadline
        self.expired = False
        self._over = False
        self._lock = threading.Lock()
        self._sockets: Dict[object, socket.socket] = {}

    def start(self) -> None:
        _sentry.add(self)

    @property
    def over(self) -> bool:
        return self._over

    def finish(self) -> bool:
        """Ends the watch, the sockets left open; True when the deadline had
        passed already (what came last may be its doing)."""
        with self._lock:
            self._over = True
        return self.expired

    def stop(self) -> None:
        self.finish()
        with self._lock:
            sockets = list(self._sockets.values())
            self._sockets.clear()
        for sock in sockets:
            sock.close()

    def _expire(self) -> None:
        with self._lock:
            if self._over:
                return
            self.expired = True
            for sock in self._sockets.values():
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    @property
    def passed(self) -> bool:
        """The deadline has passed: the thread has fired, or is about to (a
        socket's own timeout, set to the time left, may end a blocked call
        before a busy machine runs the thread)."""
        return self.expired or time.monotonic() >= self.deadline

    def remaining(self) -> float:
        """The time left; 0 once the deadline has passed."""
        return 0.0 if self.expired else max(0.0, self.deadline - time.monotonic())

    def watch(self, owner: object, sock: socket.socket) -> bool:
        """Guards `sock`, the socket of `owner`; False when the deadline has
        passed already."""
        duplicate = sock.dup()
        with self._lock:
            if self.expired or self._over:
                stale: Optional[socket.socket] = duplicate
            else:
                stale = self._sockets.pop(owner, None)
                self._sockets[owner] = duplicate
        if stale is not None:
            stale.close()
        return stale is not duplicate

    def release(self, owner: object) -> None:
        with self._lock:
            sock = self._sockets.pop(owner, None)
        if sock is not None:
            sock.close()

    def look_up(self, host: str, port: int) -> List[Any]:
        """getaddrinfo() for `host`, within the deadline: a name is looked up
        on a daemon thread of its own, which nobody waits for beyond the
        deadline and which ends by itself when the system's resolver
        returns.  Raises socket.gaierror, or socket.timeout."""
        family = allowed_gai_family()
        try:
            return socket.getaddrinfo(host, port, family, socket.SOCK_STREAM, 0,
                                      socket.AI_NUMERICHOST)
        except (socket.gaierror, UnicodeError):
            pass
        outcome: Dict[str, Any] = {}
        done = threading.Event()

        def look_up() -> None:
            try:
                outcome["addresses"] = socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)
            except UnicodeError:
                outcome["error"] = socket.gaierror(socket.EAI_NONAME, "not a valid host name")
            except OSError as exc:
                outcome["error"] = exc
            finally:
                done.set()

        threading.Thread(target=look_up, name="orvane-mmd look-up", daemon=True).start()
        if not done.wait(self.remaining()):
            raise socket.timeout("the name look-up timed out")
        if "error" in outcome:
            raise outcome["error"]
        addresses: List[Any] = outcome["addresses"]
        return addresses


class _Response(http.client.HTTPResponse):
    """http.client's response, which skips every interim answer (1xx but
    101 Switching Protocols, which is final), as a client must (RFC 9110,
    15.2): http.client itself skips only 100 Continue.  Any number of them
    is read; the exchange's deadline bounds how long."""

    # (A private method of http.client's, the one place where a status line
    # is read, in every Python since 3.0.)
    _status_line: Callable[[http.client.HTTPResponse], Tuple[str, int, str]] = getattr(
        http.client.HTTPResponse, "_read_status")

    def _read_status(self) -> Tuple[str, int, str]:
        while True:
            version, status, reason = _Response._status_line(self)
            if not (100 <= status < 200) or status == 101:
                return version, status, reason
            # Its header lines, bounded as a final answer's are.
            http.client.parse_headers(self.fp)


class _Connection(HTTPSConnection):
    """An HTTPS connection that connects within its exchange's deadline,
    the name look-up included, and whose socket the exchange's watchdog
    guards from the start (the TLS handshakes and the proxy's answer to
    CONNECT included)."""

    response_class = _Response

    def _new_conn(self) -> socket.socket:
        watchdog: Optional[_Watchdog] = getattr(_current, "watchdog", None)
        if watchdog is None:
            return super()._new_conn()
        try:
            addresses = watchdog.look_up(self.host, self.port)
        except socket.timeout:
            raise u3.ConnectTimeoutError(self, "the name look-up timed out") from None
        except OSError as exc:
            reason = exc if isinstance(exc, socket.gaierror) else socket.gaierror(*exc.args)
            raise u3.NameResolutionError(self.host, self, reason) from exc
        error: OSError = OSError("no address")
        for family, kind, protocol, _, address in addresses:
            sock = socket.socket(family, kind, protocol)
            try:
                if not watchdog.watch(self, sock):
                    raise socket.timeout("timed out")
                for option in self.socket_options or ():
                    sock.setsockopt(*option)
                if self.source_address:
                    sock.bind(self.source_address)
                remaining = watchdog.remaining()
                if remaining <= 0:
                    raise socket.timeout("timed out")
                sock.settimeout(remaining)
                sock.connect(address)
            except socket.timeout:
                watchdog.release(self)
                sock.close()
                raise u3.ConnectTimeoutError(self, "connecting timed out") from None
            except OSError as exc:
                watchdog.release(self)
                sock.close()
                error = exc
                continue
            sys.audit("http.client.connect", self, self.host, self.port)
            return sock
        raise u3.NewConnectionError(
            self, "Failed to establish a new connection: %s" % error
        ) from error

    # (close() leaves the socket to the watchdog until the exchange ends:
    # http.client closes a connection whose answer ends with the connection
    # while that answer's body is still being read from its socket.)


class _Pool(HTTPSConnectionPool):
    # (urllib3's HTTPSConnection does not match its own protocol for type
    # checkers that compare class variables strictly.)
    ConnectionCls = cast(Any, _Connection)


class _Retries(Retry):
    """urllib3's retries, with what it does not know: the exchange's
    deadline, which no pause may pass, and which failures of a GET are worth
    another try (urllib3 would also retry a failed TLS handshake, a
    timeout, which here is the deadline, and a connection error of any
    method).  Each outcome is noted on the exchange for its message."""

    exchange: "_Exchange"

    @classmethod
    def of(cls, exchange: "_Exchange") -> "_Retries":
        retries = cls(
            total=MAX_RETRIES, redirect=False, allowed_methods={"GET"},
            status_forcelist=RETRY_STATUSES, raise_on_status=False,
            respect_retry_after_header=False,
        )
        retries.exchange = exchange
        return retries

    def new(self, **kw: Any) -> "_Retries":
        retries: _Retries = super().new(**kw)
        retries.exchange = self.exchange
        return retries

    def get_backoff_time(self) -> float:
        # RETRY_PAUSE before the first retry, then twice as long each time
        # (urllib3's own backoff makes no pause before the first).
        return RETRY_PAUSE * 2 ** (len(self.history) - 1) if self.history else 0.0

    def increment(self, method: Optional[str] = None, url: Optional[str] = None,
                  response: Any = None, error: Optional[Exception] = None,
                  _pool: Any = None, _stacktrace: Any = None) -> "_Retries":
        exchange = self.exchange
        tries = len(self.history) + 1
        exchange.note = None
        if error is not None and not exchange.worth_retrying(error):
            raise u3.MaxRetryError(_pool, url, error)
        try:
            retries = super().increment(method, url, response, error, _pool, _stacktrace)
        except u3.MaxRetryError:
            exchange.note = "tried %d times" % tries
            raise
        if exchange.watchdog.remaining() <= retries.get_backoff_time():
            exchange.note = "tried %d time%s; another try would pass the %s deadline" % (
                tries, "" if tries == 1 else "s", _seconds(exchange.requester.timeout))
            raise u3.MaxRetryError(_pool, url, error or u3.ResponseError("out of time"))
        return retries

    def sleep(self, response: Any = None) -> None:
        # Between increment() and this pause urllib3 drains the answer it
        # retries, which a slow server can stretch up to the deadline: the
        # pause is what is left of it at most, and none once it has passed.
        time.sleep(min(self.get_backoff_time(), self.exchange.watchdog.remaining()))


class _Exchange:
    """One call of the request function: its attempts, within the deadline,
    then the decoding of the body it read."""

    def __init__(
        self,
        requester: Requester,
        context: ssl.SSLContext,
        verb: str,
        url: str,
        where: str,
        data: Optional[bytes],
        headers: Dict[str, str],
        allow_503: bool,
    ) -> None:
        self.requester = requester
        self.context = context
        self.verb = verb
        self.url = url
        self.where = where
        self.data = data
        self.headers = headers
        self.allow_503 = allow_503
        self.secrets = requester._secrets
        self.deadline = time.monotonic() + requester.timeout
        self.watchdog = _Watchdog(self.deadline)
        # What the retries did, for the final message (None: not retried).
        self.note: Optional[str] = None

    def run(self) -> Any:
        manager = _manager(self.requester._proxy_for(self.url), self.context)
        outer = getattr(_current, "watchdog", None)
        _current.watchdog = self.watchdog
        try:
            try:
                self.watchdog.start()
            except RuntimeError as exc:
                raise self._failed("cannot start the deadline's timer: %s" % exc) from None
            status, reason, raw = self._fetch(manager)
        finally:
            _current.watchdog = outer
            manager.clear()
            self.watchdog.stop()
        # The body came in full within the deadline: it is decoded once,
        # outside the deadline's reach.
        if 200 <= status < 300 or (status == 503 and self.allow_503):
            return self._decode(raw, status)
        raise self._refusal(status, reason, raw)

    def worth_retrying(self, error: Exception) -> bool:
        """Whether a GET that failed with `error` (urllib3's) is tried again:
        it could not connect (not for want of a name), or its connection was
        reset before an answer came; never once the deadline has passed."""
        if self.verb != "GET" or self.watchdog.passed:
            return False
        if isinstance(error, u3.NewConnectionError):
            return not isinstance(error, u3.NameResolutionError)
        cause = _cause(error)
        return isinstance(error, u3.ProtocolError) and isinstance(cause, ConnectionError) and (
            not isinstance(cause, ConnectionRefusedError))

    def _late(self) -> ConnectionFailed:
        return ConnectionFailed(
            "%s failed: no complete answer within the %s deadline"
            % (self.where, _seconds(self.requester.timeout)),
            self.verb,
            self.url,
        )

    def _failed(self, reason: str) -> ConnectionFailed:
        return ConnectionFailed("%s failed: %s" % (self.where, reason), self.verb, self.url)

    def _noted(self, error: RequestError) -> RequestError:
        return _again(error, self.note) if self.note else error

    def _fetch(self, manager: urllib3.PoolManager) -> Tuple[int, str, bytes]:
        """The status, the reason and the body of the final answer, read
        within the deadline; whatever went wrong once the deadline has
        passed is reported as the deadline (the watchdog's shutdown caused
        it)."""
        try:
            return self._exchange(manager)
        except RequestError:
            if self.watchdog.passed:
                raise self._late() from None
            raise

    def _exchange(self, manager: urllib3.PoolManager) -> Tuple[int, str, bytes]:
        remaining = self.watchdog.remaining()
        if remaining <= 0:
            raise self._late()
        try:
            response = manager.request(
                self.verb,
                self.url,
                body=self.data,
                headers=self.headers,
                timeout=urllib3.Timeout(connect=remaining, read=remaining),
                retries=_Retries.of(self),
                redirect=False,
                preload_content=False,
                decode_content=True,
            )
        except u3.MaxRetryError as exc:
            raise self._noted(self._transport_error(exc.reason or exc)) from None
        except (u3.HTTPError, OSError, HTTPException) as exc:
            raise self._transport_error(exc) from None
        try:
            status = response.status
            reason = response.reason or ""
            if 200 <= status < 300 or (status == 503 and self.allow_503):
                return status, reason, self._body(response, self.requester.max_bytes)
            try:
                raw = self._body(response, ERROR_BODY_BYTES, quiet=True)
            except RequestError:
                if self.watchdog.passed:
                    raise
                raw = b""
            return status, reason, raw
        finally:
            response.close()
            response.release_conn()

    def _transport_error(self, exc: BaseException) -> RequestError:
        """The error for an exchange that failed with `exc` (urllib3's)."""
        if isinstance(exc, (u3.NameResolutionError, u3.NewConnectionError)):
            return self._failed(_reason(_cause(exc), self.secrets))
        if isinstance(exc, u3.TimeoutError):
            return self._late()
        if isinstance(exc, u3.ProxyError):
            return self._failed("the proxy failed: %s" % _reason(_cause(exc), self.secrets))
        return self._failed(_reason(_cause(exc), self.secrets))

    def _refusal(self, status: int, reason: str, raw: bytes) -> RequestError:
        """The error of an error answer, with its body's description."""
        # The server's words may quote the request, token and all.
        document = _hidden_in(_decode_or_none(raw), self.secrets)
        return self._noted(HTTPStatusError(
            "%s answered %d %s%s" % (self.where, status, _visible(reason, self.secrets),
                                     _detail(document, self.secrets)),
            self.verb,
            self.url,
            status,
            document,
        ))

    def _body(self, response: urllib3.BaseHTTPResponse, limit: int, quiet: bool = False) -> bytes:
        """The body, decoded by urllib3 in reads that never give more than
        asked for, up to `limit` bytes."""
        encoding = (response.headers.get("Content-Encoding") or "identity").strip().lower()
        if encoding not in ("identity", "gzip", "x-gzip"):
            raise ResponseNotJSON(
                "%s answered %d with a body in the content encoding %s, which was not asked for"
                % (self.where, response.status, _excerpt(encoding, secrets=self.secrets)),
                self.verb,
                self.url,
            )
        length = _content_length(response)
        if encoding == "identity" and length is not None and length > limit:
            raise self._too_large(limit)
        progress = None if quiet else _Progress.start(self.requester, self.url, length)
        parts: List[bytes] = []
        size = 0
        try:
            while True:
                if self.watchdog.passed:
                    raise self._late()
                try:
                    chunk = response.read(min(CHUNK_BYTES, limit - size + 1))
                except u3.DecodeError as exc:
                    raise ResponseNotJSON(
                        "%s answered %d with a gzip-compressed body that cannot be decoded: %s"
                        % (self.where, response.status, _cause_of_decoding(exc)),
                        self.verb,
                        self.url,
                    ) from None
                except (u3.HTTPError, OSError, HTTPException) as exc:
                    raise self._transport_error(exc) from None
                if not chunk:
                    break
                if progress is not None:
                    progress.show(response.tell())
                size += len(chunk)
                if size > limit:
                    raise self._too_large(limit)
                parts.append(chunk)
        finally:
            if progress is not None:
                progress.clear()
        # The end of the body, unless the watchdog's shutdown made it.
        if self.watchdog.finish():
            raise self._late()
        return b"".join(parts)

    def _too_large(self, limit: int) -> ResponseTooLarge:
        return ResponseTooLarge(
            "%s refused: the answer's body is larger than the limit of %s"
            % (self.where, settings.limit_text(limit)),
            self.verb,
            self.url,
            limit,
        )

    def _decode(self, raw: bytes, status: int) -> Any:
        """The body's document, decoded once; None for an empty body."""
        if not raw:
            return None
        try:
            return self.requester._decoder()(raw)
        except ValueError as exc:
            if not raw.strip():
                return None
            raise ResponseNotJSON(
                "%s answered %d with a body that is not JSON (%d bytes): %s"
                % (self.where, status, len(raw), exc),
                self.verb,
                self.url,
            ) from None


def _cause_of_decoding(exc: BaseException) -> str:
    """zlib's words for a body that cannot be decoded."""
    inner = next((a for a in exc.args if isinstance(a, BaseException)), None)
    return str(inner or exc)


def _again(error: RequestError, note: str) -> RequestError:
    """`error` with a note on the attempts made."""
    text = "%s (%s)" % (error, note)
    if isinstance(error, HTTPStatusError):
        return HTTPStatusError(text, error.method, error.url, error.status, error.body)
    return type(error)(text, error.method, error.url)


def _content_length(response: urllib3.BaseHTTPResponse) -> Optional[int]:
    text = response.headers.get("Content-Length")
    try:
        return int(text) if text is not None else None
    except ValueError:
        return None


class _Progress:
    """The progress line of a download, on a terminal's stderr."""

    def __init__(self, stream: IO[str], label: str, total: Optional[int]) -> None:
        self.stream = stream
        self.label = label
        self.total = total
        self.shown_at = -math.inf
        self.width = 0

    @classmethod
    def start(cls, requester: Requester, url: str, total: Optional[int]) -> Optional["_Progress"]:
        stream = sys.stderr
        if not requester.progress or stream is None:
            return None
        try:
            if not stream.isatty():
                return None
        except (AttributeError, ValueError):
            return None
        host = urllib.parse.urlsplit(url).netloc.rpartition("@")[2]
        progress = cls(stream, "receiving from %s" % host, total)
        progress.show(0)
        return progress

    def show(self, received: int) -> None:
        now = time.monotonic()
        if now - self.shown_at < PROGRESS_INTERVAL and received != self.total:
            return
        self.shown_at = now
        text = "%s: %s" % (self.label, shown_size(received))
        if self.total is not None:
            text += " of %s" % shown_size(self.total)
        self._write("\r" + text.ljust(self.width))
        self.width = len(text)

    def clear(self) -> None:
        self._write("\r" + " " * self.width + "\r")

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            pass


def _cause(exc: BaseException) -> BaseException:
    """The error underneath urllib3's wrappers."""
    seen = 0
    while isinstance(exc, u3.HTTPError) and seen < 10:
        seen += 1
        inner = next((a for a in exc.args if isinstance(a, BaseException)), None)
        inner = inner or exc.__cause__ or exc.__context__
        if inner is None:
            break
        exc = inner
    return exc


def _decode_or_none(raw: bytes) -> Any:
    try:
        return jsontext.loads(raw) if raw else None
    except ValueError:
        return None


def _detail(document: Any, secrets: Secrets = _NO_SECRETS) -> str:
    """The error description of a Hydra error document, if it has one."""
    if isinstance(document, dict):
        for key in ("hydra:description", "hydra:title", "message"):
            text = document.get(key)
            if isinstance(text, str) and text.strip():
                return ": " + _visible(" ".join(secrets.hide(text).split())[:200])
    return ""


def _reason(reason: object, secrets: Secrets = _NO_SECRETS) -> str:
    """What went wrong, for a failed exchange, with the server's words (a
    status line, a proxy's answer) escaped and the secrets hidden."""
    return _visible(_reason_text(reason, secrets), secrets)


def _reason_text(reason: object, secrets: Secrets) -> str:
    if isinstance(reason, ssl.SSLCertVerificationError):
        return "TLS certificate verify failed: %s" % (reason.verify_message or reason.reason)
    if isinstance(reason, ssl.SSLError):
        return "TLS failed: %s" % (reason.reason or reason)
    if isinstance(reason, (socket.timeout, TimeoutError)):
        return "timed out"
    if isinstance(reason, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)):
        return "the server closed the connection: %s" % (
            reason.strerror or str(reason) or type(reason).__name__
        )
    if isinstance(reason, ConnectionError):
        return "cannot reach the server: %s" % (reason.strerror or type(reason).__name__)
    if isinstance(reason, socket.gaierror):
        return "cannot find the server: %s" % (reason.strerror or reason)
    if isinstance(reason, LineTooLong):
        return "the answer has a %s longer than 64 KiB" % str(reason).rpartition(" reading ")[2]
    if isinstance(reason, UnknownProtocol):
        return "the answer is not HTTP/1.x: its protocol is %s" % _excerpt(
            str(reason.args[0]) if reason.args else "", secrets=secrets
        )
    if isinstance(reason, BadStatusLine):
        line = str(reason.args[0]) if reason.args else ""
        return "the answer is not HTTP/1.x: it begins %s" % _excerpt(line.rstrip("\r\n"),
                                                                     secrets=secrets)
    if type(reason) is HTTPException:
        # http.client's own words ("got more than 100 headers").
        return "the answer is malformed: %s" % _visible(str(reason), secrets)
    if isinstance(reason, HTTPException):
        return "the server broke off the answer: %s" % (
            _visible(str(reason), secrets) or type(reason).__name__
        )
    if isinstance(reason, OSError) and reason.strerror:
        return reason.strerror
    text = str(reason)
    return text or type(reason).__name__
