"""The request function's errors (which to retry: tools/README.md).  This
module imports neither urllib3 nor ssl."""

from __future__ import annotations

import urllib.parse
from typing import Any

from orvane_mmd import escapes

class RequestError(Exception):
    def __init__(self, message: str, method: str, url: str) -> None:
        super().__init__(message)
        self.method = method
        self.url = url


class SettingError(RequestError):
    """A setting cannot be used: nothing was sent."""


class HTTPStatusError(RequestError):
    def __init__(self, message: str, method: str, url: str, status: int, body: Any = None
                 ) -> None:
        super().__init__(message, method, url)
        self.status, self.body = status, body


class ResponseNotJSON(RequestError):
    """A body that is not strict JSON, or that ``decode`` refused."""


class ResponseTooLarge(RequestError):
    def __init__(self, message: str, method: str, url: str, limit: int) -> None:
        super().__init__(message, method, url)
        self.limit = limit


class ConnectionFailed(RequestError):
    """No complete HTTP/1.x answer within the deadline."""


def shown_url(url: str) -> str:
    """`url` without its user name and password, escaped."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" in parts.netloc:
        url = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    return escapes.printable(url)
