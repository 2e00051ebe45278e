"""Host services for ``orvane.helpers.helper`` and the ``orvane-mmd`` command;
see tools/README.md."""

# (In a module of its own, which the request function imports without this one.)
from orvane_mmd.version import VERSION as __version__

__all__ = ["Requester", "RequestError", "HTTPStatusError", "ResponseNotJSON",
           "ResponseTooLarge", "ConnectionFailed", "SettingError"]

# (Not typing's, which costs an import: mypy and pyright read TYPE_CHECKING as true.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    # (Each "as" marks an export, for mypy --strict.)
    from typing import Any, List

    from orvane_mmd.request.errors import (
        ConnectionFailed as ConnectionFailed, HTTPStatusError as HTTPStatusError,
        RequestError as RequestError, ResponseNotJSON as ResponseNotJSON,
        ResponseTooLarge as ResponseTooLarge, SettingError as SettingError,
    )
    from orvane_mmd.request.requester import Requester as Requester


def __getattr__(name: str) -> "Any":
    # (Imported when first asked for: ``import orvane_mmd`` imports neither urllib3 nor ssl.)
    if name not in __all__:
        raise AttributeError("module 'orvane_mmd' has no attribute %r" % name)
    module = "orvane_mmd.request." + ("requester" if name == "Requester" else "errors")
    return getattr(__import__(module, fromlist=[name]), name)


def __dir__() -> "List[str]":
    return sorted({n for n in globals() if n.startswith("__")} | set(__all__))
