"""The proxy variables: ``https_proxy`` (or ``HTTPS_PROXY``) and
``no_proxy`` (or ``NO_PROXY``), read as curl (7.86 and later) reads them.

urllib's getproxies() reads only os.environ, and an empty https_proxy there
hides HTTPS_PROXY; its proxy_bypass_environment() knows no CIDR range and
matches a port against the URL's: so neither is used.
"""

from __future__ import annotations

import ipaddress
import re
import urllib.parse
from typing import Any, Mapping, Optional, Tuple

# C0 and C1 control characters, and DEL.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def parse_proxy(name: str, text: str) -> Optional[str]:
    """The proxy URL, http:// added when it names no scheme, or None.
    ValueError's words name the variable and never show a password."""
    from urllib3.exceptions import LocationParseError
    from urllib3.util import parse_url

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
    # (Each error is raised outside the except block, so that no
    # __context__ carries the parser's words, which quote the password.)
    try:
        parts: Optional[urllib.parse.SplitResult] = urllib.parse.urlsplit(url)
    except ValueError:
        parts = None
    if parts is None:
        raise ValueError("%s is not a valid proxy URL" % name)
    try:
        port = parts.port
    except ValueError:
        port = 0
    if port == 0:
        raise ValueError("%s has a port that is not a number from 1 to 65535" % name)
    if not parts.hostname:
        raise ValueError("%s names no proxy host" % name)
    valid = True
    try:
        parse_url(url)
    except LocationParseError:
        valid = False
    if not valid:
        raise ValueError("%s is not a valid proxy URL" % name)
    return url


def variable(env: Mapping[str, str], name: str) -> Tuple[str, str]:
    """(name, value) of `name`, or of its upper case when that is unset or empty."""
    for candidate in (name, name.upper()):
        if env.get(candidate, "").strip():
            return candidate, env[candidate]
    return name, ""


def _without_port(entry: str) -> str:
    """A no_proxy entry without its port: "[::1]:8080" and "::1" give "::1",
    "host:8080" gives "host"."""
    if entry.startswith("["):
        return entry[1:].partition("]")[0]
    if entry.count(":") == 1:
        return entry.partition(":")[0]
    return entry


def bypassed(host: str, no_proxy: str) -> bool:
    """Whether `no_proxy` bypasses the proxy for `host`.  A port in an entry
    plays no part: curl's documentation has a name match the host on every
    port."""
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
