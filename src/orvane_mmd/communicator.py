"""The host's request function: one JSON exchange over HTTPS.

``Requester`` is the callable that a host binds as ``_make_request``::

    _make_request(method, url, body=None, headers=None, allow_503=False)

It sends the request with urllib3, verifying the server's certificate and
host name against the system's certificate store, or against ``ca_file``
when one is given, and returns the answer's JSON body decoded (``None`` for
an empty body).  Failures raise ``RequestError`` subclasses whose message
names the method, the URL and what went wrong: ``HTTPStatusError`` for an
error status (``allow_503`` true turns a 503 into an ordinary answer),
``ResponseNotJSON`` for a body that is not JSON, ``ResponseTooLarge`` for a
body over the size limit, and ``ConnectionFailed`` when the server cannot be
reached, refuses the certificate check or gives no complete answer within
the deadline.

The exchange:

- It asks for a gzip-compressed body and decodes it.  The body is read as a
  stream, and the limit ``max_bytes`` applies to the decoded size, so that a
  small compressed body that expands beyond it is refused as well.
- ``timeout`` is a deadline for the whole call: connecting, every read and
  every retry fit inside it, so a server that trickles its answer fails at
  the deadline.
- A GET that could not connect, whose connection was reset, or that was
  answered 502 or 504 is tried again, at most ``MAX_RETRIES`` times, after
  a pause that doubles each time, and never past the deadline.  A 503 is
  never retried: with ``allow_503`` it is an answer, without it an error.
- While a body downloads, a progress line shows on stderr when stderr is a
  terminal.
- A proxy named by ``https_proxy`` (and not bypassed by ``no_proxy``) is
  reached with CONNECT, so TLS still runs end to end with the platform.

A bearer token, when configured, is sent in the ``Authorization`` header and
appears in no message and no representation.  Redirects are not followed, so
the token never travels to another server.
"""

from __future__ import annotations

import json
import math
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
import zlib
from http.client import HTTPException
from typing import IO, Any, Callable, Dict, List, Mapping, Optional, Tuple

import urllib3
import urllib3.exceptions as u3

from orvane_mmd import __version__

DEFAULT_TIMEOUT = 30.0
DEFAULT_MAX_BYTES = 256 * 1024 * 1024

# Retries of a GET that could not connect, was reset, or was answered 502 or
# 504, and the pause before the first of them (then twice as long each time).
MAX_RETRIES = 3
RETRY_PAUSE = 0.2
RETRY_STATUSES = (502, 504)

# How much of an error answer's body is read for its description.
ERROR_BODY_BYTES = 64 * 1024
CHUNK_BYTES = 64 * 1024
# The progress line is redrawn at most this often (seconds).
PROGRESS_INTERVAL = 0.1

# The settings that `Requester.from_environment()` reads.
ENV_CA_FILE = "ORVANE_MMD_CA_FILE"
ENV_TOKEN = "ORVANE_MMD_TOKEN"
ENV_TIMEOUT = "ORVANE_MMD_TIMEOUT"
ENV_MAX_BYTES = "ORVANE_MMD_MAX_BYTES"

USER_AGENT = "orvane-mmd/" + __version__

_UNITS = {"": 1, "kib": 1024, "mib": 1024 ** 2, "gib": 1024 ** 3}


class RequestError(Exception):
    """A request that did not give a usable answer."""

    def __init__(self, message: str, method: str, url: str) -> None:
        super().__init__(message)
        self.method = method
        self.url = url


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
    """The server answered with a body that is not JSON."""


class ResponseTooLarge(RequestError):
    """The answer's body, decoded, is larger than the limit (``limit``)."""

    def __init__(self, message: str, method: str, url: str, limit: int) -> None:
        super().__init__(message, method, url)
        self.limit = limit


class ConnectionFailed(RequestError):
    """No answer: the server could not be reached, the TLS handshake or the
    certificate check failed, or no complete answer came within the
    deadline."""


def parse_timeout(text: str) -> float:
    """A deadline in seconds from its text: a positive, finite number.
    Raises ValueError with the words that a setting's error shows."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise ValueError("must be a positive, finite number of seconds, not %r" % (text,))
    return value


def parse_max_bytes(text: str) -> int:
    """A size limit from its text: a positive whole number of bytes, or of
    KiB, MiB or GiB ("512MiB").  Raises ValueError with the words that a
    setting's error shows."""
    number = text.strip()
    unit = number.lstrip("0123456789")
    digits = number[: len(number) - len(unit)]
    scale = _UNITS.get(unit.strip().lower())
    if not digits or scale is None or int(digits) == 0:
        raise ValueError(
            "must be a positive whole number of bytes (or of KiB, MiB, GiB), not %r" % (text,)
        )
    return int(digits) * scale


def shown_url(url: str) -> str:
    """`url` as error messages show it: without any user name or password."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


def shown_size(count: int) -> str:
    """A number of bytes for people: "512 bytes", "3.1 MiB"."""
    if count < 1024:
        return "%d bytes" % count
    value = float(count)
    for unit in ("KiB", "MiB", "GiB"):
        value /= 1024
        if value < 1024 or unit == "GiB":
            break
    return "%.1f %s" % (value, unit)


def _limit_text(limit: int) -> str:
    text = "%d bytes" % limit
    return text if limit < 1024 else "%s (%s)" % (text, shown_size(limit))


def _seconds(value: float) -> str:
    return "%g s" % value


class _Retry(Exception):
    """An attempt that failed in a way worth another attempt."""

    def __init__(self, error: RequestError) -> None:
        super().__init__(str(error))
        self.error = error


class Requester:
    """The request function, with its transport settings.

    ``ca_file``: a PEM file of certificate authorities to trust instead of the
    system's store; ``token``: a bearer token for the ``Authorization``
    header; ``timeout``: seconds allowed for the whole call, retries
    included; ``max_bytes``: the largest body accepted, decoded;
    ``progress``: False to never show the progress line (it shows only when
    stderr is a terminal anyway).
    """

    def __init__(
        self,
        *,
        ca_file: Optional[str] = None,
        token: Optional[str] = None,
        timeout: float = DEFAULT_TIMEOUT,
        max_bytes: int = DEFAULT_MAX_BYTES,
        progress: bool = True,
    ) -> None:
        if not (timeout > 0 and math.isfinite(timeout)):
            raise ValueError("timeout must be a positive, finite number of seconds, not %r"
                             % (timeout,))
        if max_bytes < 1:
            raise ValueError("max_bytes must be a positive number of bytes, not %r"
                             % (max_bytes,))
        self.ca_file = ca_file
        self.timeout = timeout
        self.max_bytes = max_bytes
        self.progress = progress
        self._token = token or None
        # A setting from the environment that cannot be used: every call
        # reports it instead of sending anything.
        self.setting_problem: Optional[str] = None
        self._pools: Dict[Optional[str], urllib3.PoolManager] = {}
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
    ) -> "Requester":
        """Settings from ``ORVANE_MMD_CA_FILE``, ``ORVANE_MMD_TOKEN``,
        ``ORVANE_MMD_TIMEOUT`` and ``ORVANE_MMD_MAX_BYTES`` (each optional);
        a keyword that is not None takes the place of its variable.

        Never raises: a variable that holds no valid value is kept in
        ``setting_problem`` and reported by each call, so that a host that
        makes its request function at import still imports."""
        env = os.environ if environ is None else environ
        problems: List[str] = []

        def setting(
            name: str, given: Any, parse: Callable[[str], Any], default: Any
        ) -> Any:
            text = env.get(name, "").strip()
            if given is not None or not text:
                return default if given is None else given
            try:
                return parse(text)
            except ValueError as exc:
                problems.append("%s %s" % (name, exc))
                return default

        requester = cls(
            ca_file=ca_file or env.get(ENV_CA_FILE) or None,
            token=env.get(ENV_TOKEN) or None,
            timeout=setting(ENV_TIMEOUT, timeout, parse_timeout, DEFAULT_TIMEOUT),
            max_bytes=setting(ENV_MAX_BYTES, max_bytes, parse_max_bytes, DEFAULT_MAX_BYTES),
            progress=progress,
        )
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
        where = "%s %s" % (verb, shown_url(url))
        if self.setting_problem:
            raise RequestError("%s not sent: %s" % (where, self.setting_problem), verb, url)
        if not url.lower().startswith("https://"):
            raise RequestError("%s refused: only https:// URLs are requested" % where, verb, url)
        problem = _url_problem(url)
        if problem is not None:
            raise RequestError("%s refused: %s" % (where, problem), verb, url)
        data, all_headers = self._message(body, headers)
        pool = self._pool_for(url, verb, where)
        exchange = _Exchange(self, pool, verb, url, where, data, all_headers, allow_503)
        return exchange.run()

    def _message(
        self, body: Any, headers: Optional[Mapping[str, str]]
    ) -> Tuple[Optional[bytes], Dict[str, str]]:
        data: Optional[bytes]
        if body is None:
            data = None
        elif isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode("utf-8")
        else:
            data = json.dumps(body).encode("utf-8")
        all_headers = {
            "Accept": "application/ld+json, application/json",
            "Accept-Encoding": "gzip",
            "User-Agent": USER_AGENT,
        }
        all_headers.update(headers or {})
        if self._token and not any(k.lower() == "authorization" for k in all_headers):
            all_headers["Authorization"] = "Bearer " + self._token
        return data, all_headers

    def _pool_for(self, url: str, verb: str, where: str) -> urllib3.PoolManager:
        proxy = _proxy_for(url)
        with self._lock:
            pool = self._pools.get(proxy)
            if pool is not None:
                return pool
            try:
                context = ssl.create_default_context(cafile=self.ca_file)
            except (OSError, ssl.SSLError) as exc:
                raise ConnectionFailed(
                    "%s not sent: cannot load the CA file %s: %s"
                    % (where, self.ca_file, getattr(exc, "reason", None) or exc.strerror or exc),
                    verb,
                    url,
                ) from None
            if proxy is None:
                pool = urllib3.PoolManager(ssl_context=context)
            else:
                pool = _proxy_manager(proxy, context)
            self._pools[proxy] = pool
            return pool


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
        urllib3.util.parse_url(url)
    except u3.LocationValueError:
        return "the URL cannot be parsed"
    return None


def _proxy_manager(proxy: str, context: ssl.SSLContext) -> urllib3.ProxyManager:
    """A pool that reaches HTTPS servers through `proxy` with CONNECT; a user
    name and password in its URL become its Proxy-Authorization."""
    parts = urllib.parse.urlsplit(proxy)
    proxy_headers = None
    if parts.username is not None:
        proxy_headers = urllib3.make_headers(
            proxy_basic_auth="%s:%s"
            % (urllib.parse.unquote(parts.username), urllib.parse.unquote(parts.password or ""))
        )
        proxy = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    return urllib3.ProxyManager(proxy, proxy_headers=proxy_headers, ssl_context=context)


def _proxy_for(url: str) -> Optional[str]:
    """The proxy that the environment names for `url`, as urllib would use
    it, or None."""
    proxy = urllib.request.getproxies().get("https")
    if not proxy:
        return None
    host = urllib.parse.urlsplit(url).hostname or ""
    if urllib.request.proxy_bypass(host):
        return None
    return proxy if "://" in proxy else "http://" + proxy


class _Exchange:
    """One call of the request function: its attempts, within the deadline."""

    def __init__(
        self,
        requester: Requester,
        pool: urllib3.PoolManager,
        verb: str,
        url: str,
        where: str,
        data: Optional[bytes],
        headers: Dict[str, str],
        allow_503: bool,
    ) -> None:
        self.requester = requester
        self.pool = pool
        self.verb = verb
        self.url = url
        self.where = where
        self.data = data
        self.headers = headers
        self.allow_503 = allow_503
        self.status = 0
        self.deadline = time.monotonic() + requester.timeout

    def run(self) -> Any:
        pause = RETRY_PAUSE
        attempt = 1
        while True:
            try:
                return self._attempt()
            except _Retry as retry:
                error = retry.error
                if self.verb != "GET":
                    raise error from None
                if attempt > MAX_RETRIES:
                    raise _again(error, "tried %d times" % attempt) from None
                if time.monotonic() + pause >= self.deadline:
                    raise _again(
                        error,
                        "tried %d time%s; another try would pass the %s deadline"
                        % (attempt, "" if attempt == 1 else "s", _seconds(self.requester.timeout)),
                    ) from None
            time.sleep(pause)
            pause *= 2
            attempt += 1

    def _remaining(self) -> float:
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise self._late()
        return remaining

    def _late(self) -> ConnectionFailed:
        return ConnectionFailed(
            "%s failed: no complete answer within the %s deadline"
            % (self.where, _seconds(self.requester.timeout)),
            self.verb,
            self.url,
        )

    def _failed(self, reason: str) -> ConnectionFailed:
        return ConnectionFailed("%s failed: %s" % (self.where, reason), self.verb, self.url)

    def _attempt(self) -> Any:
        remaining = self._remaining()
        try:
            response = self.pool.request(
                self.verb,
                self.url,
                body=self.data,
                headers=self.headers,
                timeout=urllib3.Timeout(connect=remaining, read=remaining),
                retries=False,
                redirect=False,
                preload_content=False,
                decode_content=False,
            )
        except u3.HTTPError as exc:
            raise self._transport_error(exc) from None
        except (OSError, HTTPException) as exc:
            raise self._failed(_reason(exc)) from None
        try:
            return self._answer(response)
        finally:
            response.close()
            response.release_conn()

    def _transport_error(self, exc: u3.HTTPError) -> Exception:
        """The error for a failed exchange; a `_Retry` when another attempt
        may succeed."""
        if isinstance(exc, u3.NameResolutionError):
            return self._failed(_reason(_cause(exc)))
        if isinstance(exc, u3.NewConnectionError):
            return _Retry(self._failed(_reason(_cause(exc))))
        if isinstance(exc, u3.TimeoutError):
            return self._late()
        if isinstance(exc, u3.ProxyError):
            return self._failed("the proxy failed: %s" % _reason(_cause(exc)))
        cause = _cause(exc)
        if isinstance(exc, u3.SSLError) or isinstance(cause, ssl.SSLError):
            return self._failed(_reason(cause))
        if isinstance(exc, u3.ProtocolError):
            return _Retry(self._failed(_reason(cause)))
        return self._failed(_reason(cause))

    def _answer(self, response: urllib3.BaseHTTPResponse) -> Any:
        status = self.status = response.status
        reason = response.reason or ""
        if 200 <= status < 300 or (status == 503 and self.allow_503):
            raw = self._body(response, self.requester.max_bytes)
            return self._decode(raw, status)
        try:
            raw = self._body(response, ERROR_BODY_BYTES, quiet=True)
        except (RequestError, _Retry):
            raw = b""
        document = _decode_or_none(raw)
        error = HTTPStatusError(
            "%s answered %d %s%s" % (self.where, status, reason, _detail(document)),
            self.verb,
            self.url,
            status,
            document,
        )
        if status in RETRY_STATUSES:
            raise _Retry(error)
        raise error

    def _body(self, response: urllib3.BaseHTTPResponse, limit: int, quiet: bool = False) -> bytes:
        """The body, decoded, read in a stream up to `limit` bytes."""
        encoding = (response.headers.get("Content-Encoding") or "identity").strip().lower()
        if encoding not in ("identity", "gzip", "x-gzip"):
            raise ResponseNotJSON(
                "%s answered %d with a body in the content encoding %r, which was not asked for"
                % (self.where, response.status, encoding),
                self.verb,
                self.url,
            )
        length = _content_length(response)
        if encoding == "identity" and length is not None and length > limit:
            raise self._too_large(limit)
        decoder = _Gunzip() if encoding != "identity" else None
        progress = None if quiet else _Progress.start(self.requester, self.url, length)
        parts: List[bytes] = []
        size = received = 0
        try:
            while True:
                remaining = self._remaining()
                _set_read_timeout(response, remaining)
                try:
                    chunk = response.read1(CHUNK_BYTES, decode_content=False)
                except u3.HTTPError as exc:
                    raise self._transport_error(exc) from None
                except (OSError, HTTPException) as exc:
                    raise _Retry(self._failed(_reason(exc))) from None
                if not chunk:
                    break
                received += len(chunk)
                if progress is not None:
                    progress.show(received)
                if decoder is not None:
                    chunk = decoder.feed(chunk, limit - size + 1, self._undecodable)
                size += len(chunk)
                if size > limit:
                    raise self._too_large(limit)
                parts.append(chunk)
            if decoder is not None and received:
                tail = decoder.finish(self._undecodable)
                size += len(tail)
                if size > limit:
                    raise self._too_large(limit)
                parts.append(tail)
        finally:
            if progress is not None:
                progress.clear()
        return b"".join(parts)

    def _too_large(self, limit: int) -> ResponseTooLarge:
        return ResponseTooLarge(
            "%s refused: the answer's body is larger than the limit of %s"
            % (self.where, _limit_text(limit)),
            self.verb,
            self.url,
            limit,
        )

    def _undecodable(self, what: str) -> ResponseNotJSON:
        return ResponseNotJSON(
            "%s answered %d with a gzip-compressed body that %s" % (self.where, self.status, what),
            self.verb,
            self.url,
        )

    def _decode(self, raw: bytes, status: int) -> Any:
        if not raw.strip():
            return None
        try:
            return json.loads(raw)
        except ValueError as exc:
            raise ResponseNotJSON(
                "%s answered %d with a body that is not JSON (%d bytes): %s"
                % (self.where, status, len(raw), exc),
                self.verb,
                self.url,
            ) from None


def _again(error: RequestError, note: str) -> RequestError:
    """`error` with a note on the attempts made."""
    text = "%s (%s)" % (error, note)
    if isinstance(error, HTTPStatusError):
        return HTTPStatusError(text, error.method, error.url, error.status, error.body)
    return type(error)(text, error.method, error.url)


class _Gunzip:
    """Decodes a gzip body (one or more members), never giving more than
    asked for at a time, so that a compressed bomb is stopped at the limit
    without being expanded."""

    def __init__(self) -> None:
        self._z = zlib.decompressobj(16 + zlib.MAX_WBITS)

    def feed(self, data: bytes, most: int, error: Callable[[str], Exception]) -> bytes:
        out: List[bytes] = []
        while data and most > 0:
            try:
                piece = self._z.decompress(data, most)
            except zlib.error as exc:
                raise error("cannot be decoded: %s" % (exc,)) from None
            out.append(piece)
            most -= len(piece)
            if self._z.eof:
                data = self._z.unused_data
                if data:
                    self._z = zlib.decompressobj(16 + zlib.MAX_WBITS)
            else:
                data = self._z.unconsumed_tail
        return b"".join(out)

    def finish(self, error: Callable[[str], Exception]) -> bytes:
        if not self._z.eof:
            raise error("is incomplete")
        return b""


def _content_length(response: urllib3.BaseHTTPResponse) -> Optional[int]:
    text = response.headers.get("Content-Length")
    try:
        return int(text) if text is not None else None
    except ValueError:
        return None


def _set_read_timeout(response: urllib3.BaseHTTPResponse, seconds: float) -> None:
    """Bounds the next read of the body by `seconds` (urllib3 set the socket's
    timeout once, for the whole read)."""
    connection = getattr(response, "connection", None)
    sock = getattr(connection, "sock", None)
    if isinstance(sock, socket.socket):
        sock.settimeout(seconds)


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
        return json.loads(raw) if raw.strip() else None
    except ValueError:
        return None


def _detail(document: Any) -> str:
    """The error description of a Hydra error document, if it has one."""
    if isinstance(document, dict):
        for key in ("hydra:description", "hydra:title", "message"):
            text = document.get(key)
            if isinstance(text, str) and text.strip():
                return ": " + " ".join(text.split())[:200]
    return ""


def _reason(reason: object) -> str:
    """What went wrong, for a failed exchange."""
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
    if isinstance(reason, HTTPException):
        return "the server broke off the answer: %s" % (str(reason) or type(reason).__name__)
    if isinstance(reason, OSError) and reason.strerror:
        return reason.strerror
    text = str(reason)
    return text or type(reason).__name__
