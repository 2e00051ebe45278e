"""One call: its tries, the body read in bounded pieces, and the words of every
failure.  It gives back its value or its error (`Outcome`), which the caller
raises outside any except block and any frame that held a secret."""

from __future__ import annotations

import socket
import ssl
import time
import zlib
from http.client import BadStatusLine, HTTPException, LineTooLong, UnknownProtocol
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Type, TypeVar, Union

import urllib3
from urllib3 import exceptions as u3

from orvane_mmd import jsontext, settings
from orvane_mmd.request.deadline import Watchdog, current
from orvane_mmd.request.errors import (
    ConnectionFailed, HTTPStatusError, RequestError, ResponseNotJSON, ResponseTooLarge,
    SettingError,
)
from orvane_mmd.request.secrets import NO_SECRETS, SHIELD, Secrets
from orvane_mmd.request.transport import Retries, Tries, Unfinished, manager

ERROR_BODY_BYTES = 64 * 1024
CHUNK_BYTES = 64 * 1024

E = TypeVar("E", bound=RequestError)


class Call(NamedTuple):
    """What one call sends, and the settings it runs with."""

    verb: str
    url: str
    where: str
    data: Optional[bytes]
    headers: Dict[str, str]
    allow_503: bool
    proxy: Optional[str]
    context: ssl.SSLContext
    secrets: Secrets
    timeout: float
    deadline: Optional[float]
    max_bytes: int
    decode: Callable[[bytes], Any]
    progress: Optional[Callable[[int, Optional[int]], None]]

    def __repr__(self) -> str:  # (no header, no secret)
        return "Call(%s)" % self.where


Outcome = Tuple[Any, Optional[RequestError]]
_Answer = Union[Tuple[int, str, bytes], RequestError]


def run(call: Call) -> Outcome:
    exchange = _Exchange(call)
    answer = exchange.answer()
    try:
        if isinstance(answer, RequestError):
            return None, answer
        status, reason, raw = answer
        if exchange.wanted(status):
            return exchange.decoded(raw, status)
        return None, exchange.refusal(status, reason, raw)
    finally:  # (the server's words out of what a traceback passing through keeps)
        del answer
        reason, raw = "", b""


class _Exchange:
    def __init__(self, call: Call) -> None:
        self.call = call
        self.seconds = "%g s" % call.timeout
        left = call.timeout if call.deadline is None else min(
            call.timeout, call.deadline - time.monotonic())
        self.watchdog = Watchdog(left)
        self.tries = Tries(self.watchdog, self.seconds)

    def answer(self) -> _Answer:
        pools = manager(self.call.proxy, self.call.context)
        outer = getattr(current, "watchdog", None)
        current.watchdog = self.watchdog
        SHIELD.enter(self.call.secrets)
        try:
            try:
                self.watchdog.start()
            except RuntimeError as exc:  # (no thread can be started)
                answer: _Answer = self.error(
                    ConnectionFailed, "%s failed: cannot start the deadline's timer: %s"
                    % (self.call.where, exc))
            else:
                answer = self._try(pools)
        finally:
            SHIELD.leave(self.call.secrets)
            current.watchdog = outer
            pools.clear()
            self.watchdog.stop()
        # What went wrong once the deadline had passed is the deadline's doing.
        if isinstance(answer, RequestError) and self.watchdog.passed:
            return self._late()
        return answer

    def error(self, kind: Type[E], text: str, *extra: Any) -> E:
        return kind(text, self.call.verb, self.call.url, *extra, secrets=self.call.secrets)

    def wanted(self, status: int) -> bool:
        return 200 <= status < 300 or (status == 503 and self.call.allow_503)

    def _late(self) -> ConnectionFailed:
        return self.error(ConnectionFailed, "%s failed: no complete answer within the %s deadline"
                          % (self.call.where, self.seconds))

    def _try(self, pools: urllib3.PoolManager) -> _Answer:
        remaining = self.watchdog.remaining()
        if remaining <= 0:
            return self._late()
        try:
            response = pools.request(
                self.call.verb, self.call.url, body=self.call.data, headers=self.call.headers,
                timeout=urllib3.Timeout(connect=remaining, read=remaining),
                retries=Retries.of(self.tries),
                redirect=False, preload_content=False, decode_content=False,
            )
        except u3.MaxRetryError as exc:
            return self._transport_error(exc.reason or exc, self.tries.note)
        except (u3.HTTPError, OSError, HTTPException) as exc:
            return self._transport_error(exc)
        try:
            status, reason = response.status, response.reason or ""
            if self.wanted(status):
                body = self._body(response, self.call.max_bytes, self.call.progress)
            else:
                body = self._body(response, ERROR_BODY_BYTES, None)
                if isinstance(body, RequestError) and not self.watchdog.passed:
                    body = b""
            return body if isinstance(body, RequestError) else (status, reason, body)
        finally:
            response.close()
            response.release_conn()

    def _transport_error(self, exc: BaseException, note: str = "") -> RequestError:
        note = " (%s)" % note if note else ""
        if isinstance(exc, u3.TimeoutError) and not isinstance(exc, u3.NewConnectionError):
            return self._late()
        cause = _cause(exc)
        words = reason(cause, self.call.secrets)
        if isinstance(exc, u3.ProxyError):
            words = "the proxy failed: " + words
        # (A certificate not trusted is a setting to change, not a failure to retry.)
        kind = SettingError if isinstance(cause, ssl.SSLCertVerificationError) else (
            ConnectionFailed)
        return self.error(kind, "%s failed: %s%s" % (self.call.where, words, note))

    def refusal(self, status: int, reason: str, raw: bytes) -> RequestError:
        try:
            document = jsontext.loads(raw) if raw else None
        except ValueError:
            document = None
        # (Hidden before the description is cut, which would leave a part.)
        document = self.call.secrets.hidden_in(document)
        return self.error(HTTPStatusError, "%s answered %d %s%s%s" % (
            self.call.where, status, reason, _detail(document),
            " (%s)" % self.tries.note if self.tries.note else ""), status, document)

    def _body(self, response: urllib3.BaseHTTPResponse, limit: int,
              progress: Any) -> Union[bytes, RequestError]:
        """The body, decompressed in pieces that never pass `limit` by more
        than a byte, gzip's end checked as gzip.decompress checks it."""
        # (Hidden before it is lower-cased, which would hide it from the search.)
        encoding = self.call.secrets.hide(response.headers.get("Content-Encoding") or "identity")
        encoding = encoding.strip().lower()
        if encoding not in ("identity", "gzip", "x-gzip"):
            return self.error(
                ResponseNotJSON, "%s answered %d with a body in the content encoding %s, which "
                "was not asked for" % (self.call.where, response.status,
                                       NO_SECRETS.shown(encoding, 40)))
        gunzip = None if encoding == "identity" else _Gunzip()
        # (isdigit() alone takes "\xb2", superscript two, which int() refuses.)
        text = (response.headers.get("Content-Length") or "").strip()
        length = int(text) if text.isascii() and text.isdigit() else None
        if gunzip is None and length is not None and length > limit:
            return self._too_large(limit)
        if progress is not None:
            progress(0, length)
        parts: List[bytes] = []
        size = 0
        try:
            while True:
                if self.watchdog.passed:
                    return self._late()
                try:
                    raw = response.read(CHUNK_BYTES, decode_content=False)
                    pieces = [raw] if gunzip is None else gunzip.pieces(raw, limit - size + 1)
                except zlib.error as exc:
                    return self._not_gzip(response.status, str(exc))
                except (u3.HTTPError, OSError, HTTPException) as exc:
                    return self._transport_error(exc)
                except ValueError:  # (http.client's read of a negative chunk size)
                    return self.error(ConnectionFailed, "%s failed: the server broke off "
                                      "the answer: its framing is malformed" % self.call.where)
                if not raw:
                    break
                for piece in pieces:
                    size += len(piece)
                    if size > limit:
                        return self._too_large(limit)
                    parts.append(piece)
                if progress is not None:
                    progress(response.tell(), length)
        except BaseException:
            # (A host's progress= error, KeyboardInterrupt: the body out of
            # what its traceback keeps.)
            parts, raw, pieces, piece = [], b"", [], b""
            raise
        # The end of the body, unless the watchdog's shutdown made it.
        if self.watchdog.finish():
            return self._late()
        if gunzip is not None and not gunzip.ended:
            return self._not_gzip(response.status, "Compressed file ended before the "
                                  "end-of-stream marker was reached")
        return b"".join(parts)

    def _not_gzip(self, status: int, words: str) -> RequestError:
        return self.error(ResponseNotJSON, "%s answered %d with a gzip-compressed body that "
                          "cannot be decoded: %s" % (self.call.where, status, words))

    def _too_large(self, limit: int) -> ResponseTooLarge:
        return self.error(ResponseTooLarge, "%s refused: the answer's body is larger than the "
                          "limit of %s" % (self.call.where, settings.limit_text(limit)), limit)

    def decoded(self, raw: bytes, status: int) -> Outcome:
        if not raw.strip():
            return None, None
        size = len(raw)
        try:
            return self.call.decode(raw), None
        except ValueError as exc:
            problem = str(exc)
        finally:
            del raw
        return None, self.error(ResponseNotJSON, "%s answered %d with a body that is not JSON "
                                "(%d bytes): %s" % (self.call.where, status, size, problem))


class _Gunzip:
    """gzip's members (zeros between them skipped, as by gzip.decompress) in
    bounded pieces; `ended` when the last member ended, its trailer checked."""

    def __init__(self) -> None:
        self.member, self.ended = zlib.decompressobj(31), True

    def pieces(self, data: bytes, most: int) -> List[bytes]:
        pieces = []
        while most > 0 and (data.lstrip(b"\0") if self.member.eof else data):
            if self.member.eof:
                data, self.member = data.lstrip(b"\0"), zlib.decompressobj(31)
            pieces.append(self.member.decompress(data, most))
            most -= len(pieces[-1])
            self.ended = self.member.eof
            data = self.member.unused_data if self.ended else self.member.unconsumed_tail
        return pieces


def _cause(exc: BaseException) -> BaseException:
    for _ in range(10):
        inner = next((a for a in exc.args if isinstance(a, BaseException)), None)
        inner = inner or exc.__cause__ or exc.__context__
        if not isinstance(exc, u3.HTTPError) or inner is None:
            break
        exc = inner
    return exc


def _detail(document: Any) -> str:
    if isinstance(document, dict):
        for key in ("hydra:description", "hydra:title", "message"):
            text = document.get(key)
            if isinstance(text, str) and text.strip():
                return ": " + " ".join(text.split())[:200]
    return ""


def reason(exc: BaseException, secrets: Secrets) -> str:
    """What went wrong, for a failed try, in words."""
    if isinstance(exc, ssl.SSLCertVerificationError):
        return "TLS certificate verify failed: %s" % (exc.verify_message or exc.reason)
    if isinstance(exc, ssl.SSLError):
        return "TLS failed: %s" % (exc.reason or exc)
    if isinstance(exc, TimeoutError):
        return "timed out"
    if isinstance(exc, Unfinished):
        return str(exc)
    if isinstance(exc, ConnectionError):
        closed = isinstance(exc, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError))
        return "%s: %s" % ("the server closed the connection" if closed else
                           "cannot reach the server", exc.strerror or (
                               closed and str(exc)) or type(exc).__name__)
    if isinstance(exc, socket.gaierror):
        return "cannot find the server: %s" % (exc.strerror or exc)
    if isinstance(exc, LineTooLong):
        return "the answer has a %s longer than 64 KiB" % str(exc).rpartition(" reading ")[2]
    if isinstance(exc, (UnknownProtocol, BadStatusLine)):
        return "the answer is not HTTP/1.x: %s %s" % (
            "its protocol is" if isinstance(exc, UnknownProtocol) else "it begins",
            secrets.shown(str(exc.args[0]).rstrip("\r\n") if exc.args else "", 40))
    if isinstance(exc, HTTPException):
        # (http.client's own words: "got more than 100 headers".)
        return ("the answer is malformed: %s" if type(exc) is HTTPException else
                "the server broke off the answer: %s") % (str(exc) or type(exc).__name__)
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
