"""urllib3 under the deadline, with what it has no hook for: a connection made
within it, look-up included; every interim answer skipped (``http.client``
skips only 100); every framing line ended; no retry or pause past it."""

from __future__ import annotations

import http.client
from http.client import HTTPException
import socket
import ssl
import sys
import time
import urllib.parse
from typing import Any, Callable, Optional, Tuple, cast

import urllib3
from urllib3 import exceptions as u3
from urllib3.connection import HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
from urllib3.util import Retry
from urllib3.util.connection import allowed_gai_family

from orvane_mmd.request.deadline import Watchdog, current
from orvane_mmd.request.secrets import basic_credential

MAX_RETRIES = 3
RETRY_PAUSE = 0.2
RETRY_STATUSES = (502, 504)


class Unfinished(ConnectionResetError, HTTPException):
    """The connection closed within a line of the answer's framing, or
    before its header section ended: a broken connection, as a reset is."""


class _Lines:
    """Every framing line must end with its line break: http.client takes the
    end of the stream for the end of the line, and of the header section."""

    def __init__(self, stream: Any) -> None:
        self._stream, self._first = stream, True

    def readline(self, limit: int = -1) -> bytes:
        line: bytes = self._stream.readline(limit)
        # (What does not begin as a status line does, and a line too long,
        # http.client names itself.)
        first, self._first = self._first, False
        if not line.endswith(b"\n") and not (0 <= limit <= len(line)) and not (
                first and not b"HTTP/".startswith(line[:5]) or first and not line):
            raise Unfinished("no complete HTTP/1.x answer: the connection closed before "
                             "its end")
        return line

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


class _Response(http.client.HTTPResponse):
    """Skips every interim answer (1xx but 101), as a client must (RFC 9110, 15.2)."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.fp = cast(Any, _Lines(self.fp))

    # (http.client's private method, where every Python since 3.0 reads a status
    # line: overridden for the interim answers that a client must skip.)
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
    """Connects within the call's deadline, its socket guarded from the start."""

    response_class = _Response

    def _new_conn(self) -> socket.socket:
        # (Made only by the pools of manager(), within a call.)
        watchdog: Watchdog = current.watchdog
        # (urllib3's errors, chained to the cause that the call's error reads.)
        try:
            addresses = watchdog.look_up(self.host, self.port, allowed_gai_family())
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
                remaining = watchdog.remaining()
                if remaining <= 0:
                    raise socket.timeout("timed out")
                sock.settimeout(remaining)
                sock.connect(address)
            except OSError as exc:
                watchdog.release(self)
                sock.close()
                error = exc
                if isinstance(exc, socket.timeout):
                    break
                continue
            sys.audit("http.client.connect", self, self.host, self.port)
            return sock
        if isinstance(error, socket.timeout):
            raise u3.ConnectTimeoutError(self, "connecting timed out")
        raise u3.NewConnectionError(
            self, "Failed to establish a new connection: %s" % error) from error



class _Pool(HTTPSConnectionPool):
    # (urllib3's HTTPSConnection does not match its own protocol for type
    # checkers that compare class variables strictly.)
    ConnectionCls = cast(Any, _Connection)


def manager(proxy: Optional[str], context: ssl.SSLContext) -> urllib3.PoolManager:
    """A pool manager for one call, through `proxy` with CONNECT."""
    pools: urllib3.PoolManager
    if proxy is None:
        pools = urllib3.PoolManager(ssl_context=context)
    else:
        parts = urllib.parse.urlsplit(proxy)
        proxy_headers = None
        if parts.username is not None:
            proxy_headers = {"Proxy-Authorization": "Basic " + basic_credential(parts)}
            proxy = urllib.parse.urlunsplit(
                parts._replace(netloc=parts.netloc.rpartition("@")[2])
            )
        pools = urllib3.ProxyManager(
            proxy, proxy_headers=proxy_headers, ssl_context=context, proxy_ssl_context=context
        )
    pools.pool_classes_by_scheme = {"http": HTTPConnectionPool, "https": _Pool}
    return pools


class Tries:
    """What the tries of one call share, and what the retries did."""

    def __init__(self, watchdog: Watchdog, seconds: str) -> None:
        self.watchdog, self.seconds, self.note = watchdog, seconds, ""


class Retries(Retry):
    """urllib3's retries, which no try and no pause may take past the deadline."""

    tries: Tries

    @classmethod
    def of(cls, tries: Tries) -> "Retries":
        retries = cls(
            total=MAX_RETRIES, other=0, redirect=False, allowed_methods={"GET"},
            status_forcelist=RETRY_STATUSES, raise_on_status=False,
            respect_retry_after_header=False,
        )
        retries.tries = tries
        return retries

    def new(self, **kw: Any) -> "Retries":
        retries: Retries = super().new(**kw)
        retries.tries = self.tries
        return retries

    def get_backoff_time(self) -> float:
        # (urllib3's own backoff makes no pause before the first retry.)
        return RETRY_PAUSE * 2 ** (len(self.history) - 1) if self.history else 0.0

    def increment(self, method: Optional[str] = None, url: Optional[str] = None,
                  response: Any = None, error: Optional[Exception] = None,
                  _pool: Any = None, _stacktrace: Any = None) -> "Retries":
        count, watchdog = len(self.history) + 1, self.tries.watchdog
        self.tries.note = ""
        # An answer that is not HTTP is final: Retry takes it for a broken
        # connection, as it does a reset.
        cause = error.args[-1] if isinstance(error, u3.ProtocolError) and error.args else None
        malformed = isinstance(cause, HTTPException) and not isinstance(cause, ConnectionError)
        if malformed or watchdog.passed:
            raise u3.MaxRetryError(_pool, url, error)
        try:
            retries = super().increment(method, url, response, error, _pool, _stacktrace)
        except u3.MaxRetryError:
            if count > 1:
                self.tries.note = "tried %d times" % count
            raise
        if watchdog.remaining() <= retries.get_backoff_time():
            self.tries.note = "tried %d time%s; another try would pass the %s deadline" % (
                count, "" if count == 1 else "s", self.tries.seconds)
            raise u3.MaxRetryError(_pool, url, error or u3.ResponseError("out of time"))
        return retries

    def sleep(self, response: Any = None) -> None:
        # Between increment() and this pause urllib3 drains the answer it
        # retries, which a slow server can stretch up to the deadline: the
        # pause is what is left of it at most, and none once it has passed.
        time.sleep(min(self.get_backoff_time(), self.tries.watchdog.remaining()))
