"""The host's request function: one JSON exchange over HTTPS.

``Requester`` is the callable that a host binds as ``_make_request``::

    _make_request(method, url, body=None, headers=None, allow_503=False)

It sends the request with the standard library (``urllib``), verifying the
server's certificate and host name against the system's certificate store,
or against ``ca_file`` when one is given, and returns the answer's JSON body
decoded (``None`` for an empty body).  Failures raise ``RequestError``
subclasses whose message names the method, the URL and what went wrong:
``HTTPStatusError`` for an error status (``allow_503`` true turns a 503 into
an ordinary answer), ``ResponseNotJSON`` for a body that is not JSON, and
``ConnectionFailed`` when the server cannot be reached, refuses the
certificate check or times out.

A bearer token, when configured, is sent in the ``Authorization`` header and
appears in no message and no representation.  Redirects are not followed, so
the token never travels to another server.
"""

from __future__ import annotations

import json
import os
import socket
import ssl
import urllib.error
import urllib.parse
import urllib.request
from http.client import HTTPException, HTTPMessage
from typing import IO, Any, Mapping, Optional

DEFAULT_TIMEOUT = 30.0

# The settings that `Requester.from_environment()` reads.
ENV_CA_FILE = "ORVANE_MMD_CA_FILE"
ENV_TOKEN = "ORVANE_MMD_TOKEN"
ENV_TIMEOUT = "ORVANE_MMD_TIMEOUT"

USER_AGENT = "orvane-mmd/0.1.0"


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


class ConnectionFailed(RequestError):
    """No answer: the server could not be reached, the TLS handshake or the
    certificate check failed, or the exchange timed out."""


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # Returning None makes urllib raise HTTPError for the 3xx answer itself.
    def redirect_request(
        self,
        req: urllib.request.Request,
        fp: IO[bytes],
        code: int,
        msg: str,
        headers: HTTPMessage,
        newurl: str,
    ) -> Optional[urllib.request.Request]:
        return None


def shown_url(url: str) -> str:
    """`url` as error messages show it: without any user name or password."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


class Requester:
    """The request function, with its transport settings.

    ``ca_file``: a PEM file of certificate authorities to trust instead of the
    system's store; ``token``: a bearer token for the ``Authorization``
    header; ``timeout``: seconds allowed for connecting and for each read.
    """

    def __init__(
        self,
        *,
        ca_file: Optional[str] = None,
        token: Optional[str] = None,
        timeout: float = DEFAULT_TIMEOUT,
    ) -> None:
        self.ca_file = ca_file
        self.timeout = timeout
        self._token = token or None
        self._opener: Optional[urllib.request.OpenerDirector] = None

    @classmethod
    def from_environment(
        cls, environ: Optional[Mapping[str, str]] = None
    ) -> "Requester":
        """Settings from ``ORVANE_MMD_CA_FILE``, ``ORVANE_MMD_TOKEN`` and
        ``ORVANE_MMD_TIMEOUT`` (each optional)."""
        env = os.environ if environ is None else environ
        timeout_text = env.get(ENV_TIMEOUT, "").strip()
        try:
            timeout = float(timeout_text) if timeout_text else DEFAULT_TIMEOUT
        except ValueError:
            raise ValueError(
                "%s must be a number of seconds, not %r" % (ENV_TIMEOUT, timeout_text)
            ) from None
        return cls(
            ca_file=env.get(ENV_CA_FILE) or None,
            token=env.get(ENV_TOKEN) or None,
            timeout=timeout,
        )

    def __repr__(self) -> str:
        return "Requester(ca_file=%r, token=%s, timeout=%r)" % (
            self.ca_file,
            "<set>" if self._token else None,
            self.timeout,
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
        request = self._build(verb, url, body, headers, where)
        opener = self._get_opener(verb, url, where)
        try:
            with opener.open(request, timeout=self.timeout) as answer:
                status = answer.status
                raw = answer.read()
        except urllib.error.HTTPError as exc:
            status = exc.code
            with exc:  # the answer's connection, which the error holds open
                raw = _read_quietly(exc)
            if status == 503 and allow_503:
                return _decode(raw, verb, url, where, status)
            document = _decode_or_none(raw)
            raise HTTPStatusError(
                "%s answered %d %s%s" % (where, status, exc.reason, _detail(document)),
                verb,
                url,
                status,
                document,
            ) from None
        except urllib.error.URLError as exc:
            raise ConnectionFailed(
                "%s failed: %s" % (where, _reason(exc.reason)),
                verb,
                url,
            ) from None
        except (OSError, HTTPException) as exc:
            raise ConnectionFailed(
                "%s failed: %s" % (where, _reason(exc)), verb, url
            ) from None
        return _decode(raw, verb, url, where, status)

    def _build(
        self,
        verb: str,
        url: str,
        body: Any,
        headers: Optional[Mapping[str, str]],
        where: str,
    ) -> urllib.request.Request:
        if not url.lower().startswith("https://"):
            raise RequestError("%s refused: only https:// URLs are requested" % where, verb, url)
        data: Optional[bytes]
        if body is None:
            data = None
        elif isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode("utf-8")
        else:
            data = json.dumps(body).encode("utf-8")
        all_headers = {"Accept": "application/ld+json, application/json", "User-Agent": USER_AGENT}
        all_headers.update(headers or {})
        if self._token and not any(k.lower() == "authorization" for k in all_headers):
            all_headers["Authorization"] = "Bearer " + self._token
        try:
            return urllib.request.Request(url, data=data, headers=all_headers, method=verb)
        except ValueError as exc:
            raise RequestError("%s refused: %s" % (where, exc), verb, url) from None

    def _get_opener(self, verb: str, url: str, where: str) -> urllib.request.OpenerDirector:
        if self._opener is None:
            try:
                context = ssl.create_default_context(cafile=self.ca_file)
            except (OSError, ssl.SSLError) as exc:
                raise ConnectionFailed(
                    "%s not sent: cannot load the CA file %s: %s"
                    % (where, self.ca_file, getattr(exc, "reason", None) or exc.strerror or exc),
                    verb,
                    url,
                ) from None
            self._opener = urllib.request.build_opener(
                urllib.request.HTTPSHandler(context=context), _NoRedirect()
            )
        return self._opener


def _read_quietly(answer: IO[bytes]) -> bytes:
    try:
        return answer.read()
    except (OSError, HTTPException):
        return b""


def _decode(raw: bytes, verb: str, url: str, where: str, status: int) -> Any:
    if not raw.strip():
        return None
    try:
        return json.loads(raw)
    except ValueError as exc:
        raise ResponseNotJSON(
            "%s answered %d with a body that is not JSON (%d bytes): %s"
            % (where, status, len(raw), exc),
            verb,
            url,
        ) from None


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
    if isinstance(reason, ConnectionError):
        return "cannot reach the server: %s" % (reason.strerror or type(reason).__name__)
    if isinstance(reason, socket.gaierror):
        return "cannot find the server: %s" % (reason.strerror or reason)
    if isinstance(reason, OSError) and reason.strerror:
        return reason.strerror
    text = str(reason)
    return text or type(reason).__name__
