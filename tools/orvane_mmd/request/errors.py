"""The request function's errors.  Every message passes `RequestError`'s step:
the secrets hidden, then escaped; an error holds only words and attributes."""

from __future__ import annotations

import urllib.parse
from typing import Any, Tuple

from orvane_mmd import escapes
from orvane_mmd.request.secrets import NO_SECRETS, Secrets


class RequestError(Exception):
    def __init__(self, message: str, method: str, url: str, *,
                 secrets: Secrets = NO_SECRETS) -> None:
        super().__init__(escapes.printable(secrets.hide(message)))
        self.method, self.url = secrets.hide(method), secrets.hide(url)

    def __reduce__(self) -> Tuple[Any, ...]:
        # (Exception's own would call the class with its args alone; its
        # BaseException.__new__ sets them, and the attributes follow.)
        return type(self).__new__, (type(self),) + self.args, self.__dict__


class SettingError(RequestError):
    """A setting cannot be used, or the certificate is not trusted: nothing sent."""


class HTTPStatusError(RequestError):
    def __init__(self, message: str, method: str, url: str, status: int, body: Any = None,
                 *, secrets: Secrets = NO_SECRETS) -> None:
        super().__init__(message, method, url, secrets=secrets)
        self.status, self.body = status, secrets.hidden_in(body)


class ResponseNotJSON(RequestError):
    """A body that is not strict JSON, or that ``decode`` refused."""


class ResponseTooLarge(RequestError):
    def __init__(self, message: str, method: str, url: str, limit: int,
                 *, secrets: Secrets = NO_SECRETS) -> None:
        super().__init__(message, method, url, secrets=secrets)
        self.limit = limit


class ConnectionFailed(RequestError):
    """No complete HTTP/1.x answer within the deadline."""


def without_user(url: str) -> str:
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "<malformed URL>"
    if "@" in parts.netloc:
        url = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))
    return url


def shown_url(url: str) -> str:
    """`url` without its user name and password, escaped."""
    return escapes.printable(without_user(url))
