"""Host services for ``orvane.helpers.helper`` (``config``, ``host``, the
request function ``Requester`` and its errors), and the ``orvane-mmd``
command on top (``cli``); see tools/README.md.
"""

# The distribution's version (flit reads it here), which pins the
# orvane-helpers of the same release.
__version__ = "0.1.0"

__all__ = ["Requester", "RequestError", "HTTPStatusError", "ResponseNotJSON",
           "ResponseTooLarge", "ConnectionFailed", "SettingError"]

# (Not typing's, which costs an import: mypy and pyright read a name
# TYPE_CHECKING as true.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    # (Each "as" marks a name this package exports, for mypy --strict.)
    from typing import Any, List

    from orvane_mmd.request.errors import (
        ConnectionFailed as ConnectionFailed, HTTPStatusError as HTTPStatusError,
        RequestError as RequestError, ResponseNotJSON as ResponseNotJSON,
        ResponseTooLarge as ResponseTooLarge, SettingError as SettingError,
    )
    from orvane_mmd.request.requester import Requester as Requester


def __getattr__(name: str) -> "Any":
    # (PEP 562: imported when first asked for, so that ``import orvane_mmd``
    # and the command without a live fetch import neither urllib3 nor ssl.)
    if name == "Requester":
        from orvane_mmd.request.requester import Requester

        return Requester
    if name in __all__:
        from orvane_mmd.request import errors

        return getattr(errors, name)
    raise AttributeError("module 'orvane_mmd' has no attribute %r" % name)


def __dir__() -> "List[str]":
    # (dir() and help() list the exports, which __getattr__ gives.)
    return sorted(set(globals()) | set(__all__))
