"""One call of the request function: its tries within the deadline, the
body read in bounded pieces, and the words of every failure.

Every text from outside reaches a message through `Secrets.shown`, and each
error is raised outside any except block, so that no ``__context__`` carries
urllib3's exception (whose words may quote the token) to the host.
"""

from __future__ import annotations

import socket
import ssl
from http.client import BadStatusLine, HTTPException, LineTooLong, UnknownProtocol
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Type, TypeVar, Union

import urllib3
from urllib3 import exceptions as u3

from orvane_mmd import jsontext, settings
from orvane_mmd.request.deadline import Watchdog, current
from orvane_mmd.request.errors import (
    ConnectionFailed, HTTPStatusError, RequestError, ResponseNotJSON, ResponseTooLarge,
)
from orvane_mmd.request.secrets import SHIELD, Secrets, hidden_in
from orvane_mmd.request.transport import Retries, manager

if TYPE_CHECKING:
    from orvane_mmd.request.requester import Requester

# How much of an error answer's body is read for its description.
ERROR_BODY_BYTES = 64 * 1024
CHUNK_BYTES = 64 * 1024

E = TypeVar("E", bound=RequestError)

# What a try gives: the status, the reason and the body, or the error.
Outcome = Union[Tuple[int, str, bytes], RequestError]


class Exchange:
    def __init__(self, requester: "Requester", verb: str, url: str, where: str,
                 data: Optional[bytes], headers: Dict[str, str], allow_503: bool) -> None:
        self.requester = requester
        self.verb, self.url, self.where = verb, url, where
        self.data, self.headers, self.allow_503 = data, headers, allow_503
        self.secrets = requester._secrets
        self.seconds = "%g s" % requester.timeout
        self.watchdog = Watchdog(requester.timeout)
        self.note = ""  # (what the retries did)

    def run(self) -> Any:
        assert self.requester._ssl is not None  # (no call is made without it)
        pools = manager(self.requester._proxy_for(self.url), self.requester._ssl)
        outer = getattr(current, "watchdog", None)
        current.watchdog = self.watchdog
        SHIELD.enter(self.secrets)
        outcome: Outcome
        try:
            try:
                self.watchdog.start()
            except RuntimeError as exc:  # (no thread can be started)
                outcome = self.error(ConnectionFailed, "%s failed: cannot start the deadline's "
                                     "timer: %s" % (self.where, exc))
            else:
                outcome = self._tries(pools)
        finally:
            SHIELD.leave(self.secrets)
            current.watchdog = outer
            pools.clear()
            self.watchdog.stop()
        # What went wrong once the deadline had passed is the deadline's doing.
        if isinstance(outcome, RequestError):
            raise self._late() if self.watchdog.passed else outcome
        # A body that came in full within the deadline is decoded outside it.
        status, reason, raw = outcome
        if self._wanted(status):
            return self._decode(raw, status)
        raise self._refusal(status, reason, raw)

    def error(self, kind: Type[E], text: str, *extra: Any) -> E:
        """The error `kind`, its message `text` shown as outside text is."""
        return kind(self.secrets.shown(text), self.verb, self.url, *extra)

    def _wanted(self, status: int) -> bool:
        return 200 <= status < 300 or (status == 503 and self.allow_503)

    def _late(self) -> ConnectionFailed:
        return self.error(ConnectionFailed, "%s failed: no complete answer within the %s deadline"
                          % (self.where, self.seconds))

    def _note(self) -> str:
        return " (%s)" % self.note if self.note else ""

    def _tries(self, pools: urllib3.PoolManager) -> Outcome:
        remaining = self.watchdog.remaining()
        if remaining <= 0:
            return self._late()
        # The errors are made here and raised by the caller, outside any
        # except block, so that none carries urllib3's exception along.
        try:
            response = pools.request(
                self.verb, self.url, body=self.data, headers=self.headers,
                timeout=urllib3.Timeout(connect=remaining, read=remaining),
                retries=Retries.of(self),
                redirect=False, preload_content=False, decode_content=True,
            )
        except u3.MaxRetryError as exc:
            return self._transport_error(exc.reason or exc, self._note())
        except (u3.HTTPError, OSError, HTTPException) as exc:
            return self._transport_error(exc)
        try:
            status, reason = response.status, response.reason or ""
            if self._wanted(status):
                body = self._body(response, self.requester.max_bytes, self.requester.progress)
            else:
                body = self._body(response, ERROR_BODY_BYTES, None)
                if isinstance(body, RequestError) and not self.watchdog.passed:
                    body = b""
            return body if isinstance(body, RequestError) else (status, reason, body)
        finally:
            response.close()
            response.release_conn()

    def _transport_error(self, exc: BaseException, note: str = "") -> RequestError:
        if isinstance(exc, u3.TimeoutError) and not isinstance(exc, u3.NewConnectionError):
            return self._late()
        words = reason(_cause(exc), self.secrets)
        if isinstance(exc, u3.ProxyError):
            words = "the proxy failed: " + words
        return self.error(ConnectionFailed, "%s failed: %s%s" % (self.where, words, note))

    def _refusal(self, status: int, reason: str, raw: bytes) -> RequestError:
        try:
            document = jsontext.loads(raw) if raw else None
        except ValueError:
            document = None
        # The server's words may quote the request, token and all.
        document = hidden_in(document, self.secrets)
        return self.error(HTTPStatusError, "%s answered %d %s%s%s" % (
            self.where, status, reason, _detail(document), self._note()), status, document)

    def _body(self, response: urllib3.BaseHTTPResponse, limit: int,
              progress: Any) -> Union[bytes, RequestError]:
        """The body, decoded by urllib3 in reads that never give more than
        asked for, up to `limit` bytes."""
        # (Hidden before it is lower-cased, which would hide it from the search.)
        encoding = self.secrets.hide(response.headers.get("Content-Encoding") or "identity")
        encoding = encoding.strip().lower()
        if encoding not in ("identity", "gzip", "x-gzip"):
            return self.error(
                ResponseNotJSON, "%s answered %d with a body in the content encoding %s, which "
                "was not asked for" % (self.where, response.status, self.secrets.shown(encoding, 40)))
        # (isdigit() alone takes "\xb2", superscript two, which int() refuses.)
        text = (response.headers.get("Content-Length") or "").strip()
        length = int(text) if text.isascii() and text.isdigit() else None
        if encoding == "identity" and length is not None and length > limit:
            return self._too_large(limit)
        if progress is not None:
            progress(0, length)
        parts: List[bytes] = []
        size = 0
        while True:
            if self.watchdog.passed:
                return self._late()
            try:
                chunk = response.read(min(CHUNK_BYTES, limit - size + 1))
            except u3.DecodeError as exc:
                return self.error(
                    ResponseNotJSON, "%s answered %d with a gzip-compressed body that cannot be "
                    "decoded: %s" % (self.where, response.status, _cause(exc)))
            except (u3.HTTPError, OSError, HTTPException) as exc:
                return self._transport_error(exc)
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                return self._too_large(limit)
            parts.append(chunk)
            if progress is not None:
                progress(response.tell(), length)
        # The end of the body, unless the watchdog's shutdown made it.
        if self.watchdog.finish():
            return self._late()
        return b"".join(parts)

    def _too_large(self, limit: int) -> ResponseTooLarge:
        return self.error(ResponseTooLarge, "%s refused: the answer's body is larger than the "
                          "limit of %s" % (self.where, settings.limit_text(limit)), limit)

    def _decode(self, raw: bytes, status: int) -> Any:
        if not raw.strip():
            return None
        problem = ""
        try:
            return self.requester.decode(raw)
        except ValueError as exc:
            problem = str(exc)
        raise self.error(ResponseNotJSON, "%s answered %d with a body that is not JSON (%d "
                         "bytes): %s" % (self.where, status, len(raw), problem))


def _cause(exc: BaseException) -> BaseException:
    """The error underneath urllib3's wrappers."""
    for _ in range(10):
        if not isinstance(exc, u3.HTTPError):
            break
        inner = next((a for a in exc.args if isinstance(a, BaseException)), None)
        inner = inner or exc.__cause__ or exc.__context__
        if inner is None:
            break
        exc = inner
    return exc


def _detail(document: Any) -> str:
    """The description of a Hydra error document, if it has one."""
    if isinstance(document, dict):
        for key in ("hydra:description", "hydra:title", "message"):
            text = document.get(key)
            if isinstance(text, str) and text.strip():
                return ": " + " ".join(text.split())[:200]
    return ""


def reason(exc: BaseException, secrets: Secrets) -> str:
    """What went wrong, for a failed try, in words; a status line that is
    not HTTP's shown by its beginning, its secrets hidden first."""
    if isinstance(exc, ssl.SSLCertVerificationError):
        return "TLS certificate verify failed: %s" % (exc.verify_message or exc.reason)
    if isinstance(exc, ssl.SSLError):
        return "TLS failed: %s" % (exc.reason or exc)
    if isinstance(exc, TimeoutError):
        return "timed out"
    if isinstance(exc, (ConnectionResetError, ConnectionAbortedError, BrokenPipeError)):
        return "the server closed the connection: %s" % (
            exc.strerror or str(exc) or type(exc).__name__)
    if isinstance(exc, ConnectionError):
        return "cannot reach the server: %s" % (exc.strerror or type(exc).__name__)
    if isinstance(exc, socket.gaierror):
        return "cannot find the server: %s" % (exc.strerror or exc)
    if isinstance(exc, LineTooLong):
        return "the answer has a %s longer than 64 KiB" % str(exc).rpartition(" reading ")[2]
    if isinstance(exc, UnknownProtocol):
        return "the answer is not HTTP/1.x: its protocol is %s" % _excerpt(exc, secrets)
    if isinstance(exc, BadStatusLine):
        return "the answer is not HTTP/1.x: it begins %s" % _excerpt(exc, secrets)
    if type(exc) is HTTPException:
        # http.client's own words ("got more than 100 headers").
        return "the answer is malformed: %s" % exc
    if isinstance(exc, HTTPException):
        return "the server broke off the answer: %s" % (str(exc) or type(exc).__name__)
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc) or type(exc).__name__


def _excerpt(exc: BaseException, secrets: Secrets) -> str:
    return secrets.shown(str(exc.args[0]).rstrip("\r\n") if exc.args else "", 40)
