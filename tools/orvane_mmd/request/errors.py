"""The request function's errors, each with a one-line message that names
the method and the URL.  Which to retry: ``ConnectionFailed``, and an
``HTTPStatusError`` of status 502, 503 or 504 (a GET has been retried
within its deadline already); every other error needs a change first.
This module imports neither urllib3 nor ssl."""

from __future__ import annotations

import urllib.parse
from typing import Any

from orvane_mmd import table

__all__ = ("RequestError", "SettingError", "HTTPStatusError", "ResponseNotJSON",
           "ResponseTooLarge", "ConnectionFailed", "shown_url")


class RequestError(Exception):
    """A request that did not give a usable answer."""

    def __init__(self, message: str, method: str, url: str) -> None:
        super().__init__(message)
        self.method = method
        self.url = url


class SettingError(RequestError):
    """A setting cannot be used (a variable, a proxy variable, the CA file):
    nothing was sent, and nothing will be until the setting changes."""


class HTTPStatusError(RequestError):
    """An error status (``status``); ``body``: the answer's JSON document,
    the secrets hidden, or None."""

    def __init__(self, message: str, method: str, url: str, status: int, body: Any = None
                 ) -> None:
        super().__init__(message, method, url)
        self.status, self.body = status, body


class ResponseNotJSON(RequestError):
    """A body that is not strict JSON (or that ``decode`` refused)."""


class ResponseTooLarge(RequestError):
    """A body, decoded, larger than the limit (``limit``)."""

    def __init__(self, message: str, method: str, url: str, limit: int) -> None:
        super().__init__(message, method, url)
        self.limit = limit


class ConnectionFailed(RequestError):
    """No answer: the server could not be reached, TLS or the certificate
    check failed, the answer was not HTTP/1.x, or no complete answer came
    within the deadline."""


def shown_url(url: str) -> str:
    """`url` as messages show it: without a user name or password, and every
    character that does not print escaped."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" in parts.netloc:
        url = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    return table.printable(url)
