"""``https_proxy`` and ``no_proxy`` as curl (7.86 and later) reads them.  (urllib's
getproxies() reads only os.environ, where an empty https_proxy hides HTTPS_PROXY;
its proxy_bypass_environment() knows no CIDR range and matches ports.)"""

from __future__ import annotations

import ipaddress
import re
import urllib.parse
from typing import Any, Mapping, Optional, Tuple

from orvane_mmd.settings import CONTROL


def parse_proxy(name: str, text: str) -> Tuple[Optional[str], Optional[str]]:
    """(the proxy URL or None, what keeps it from being used or None): words,
    not an exception whose __context__ would carry the parser's password."""
    url = text.strip()
    if not url:
        return None, None
    if "://" not in url:
        url = "http://" + url
    problem = _problem(url)
    return (url, None) if problem is None else (None, "%s %s" % (name, problem))


def _problem(url: str) -> Optional[str]:
    from urllib3.exceptions import LocationParseError
    from urllib3.util import parse_url

    if CONTROL.search(url) or " " in url:
        return "holds a space or a control character"
    scheme = url.partition("://")[0].lower()
    if scheme not in ("http", "https"):
        kind = "a %s://" % scheme if re.fullmatch(r"[a-z][a-z0-9+.-]{0,15}", scheme) else "a"
        return "names %s proxy: only http:// and https:// proxies can be used" % kind
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        return "is not a valid proxy URL"
    try:
        port = parts.port
    except ValueError:
        port = 0
    if port == 0:
        return "has a port that is not a number from 1 to 65535"
    if not parts.hostname:
        return "names no proxy host"
    try:
        parse_url(url)
    except LocationParseError:
        return "is not a valid proxy URL"
    return None


def variable(env: Mapping[str, str], name: str) -> Tuple[str, str]:
    """(name, value) of `name`, or of its upper case where that is unset or empty."""
    for candidate in (name, name.upper()):
        if env.get(candidate, "").strip():
            return candidate, env[candidate]
    return name, ""


def _without_port(entry: str) -> str:
    if entry.startswith("["):
        return entry[1:].partition("]")[0]
    if entry.count(":") == 1:
        return entry.partition(":")[0]
    return entry


def bypassed(host: str, no_proxy: str) -> bool:
    """Whether `no_proxy` bypasses the proxy for `host`, on every port (as curl's)."""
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
