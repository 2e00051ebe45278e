"""Host services for ``orvane.helpers.helper``, and a command line on top.

The extension module imports three modules from the application that loads
it: ``constants``, ``util.config`` and ``util.communicator``.  This package
holds the working parts of such a host, so that a host's own files can stay a
few lines long (see ``examples/host/``) and the ``orvane-mmd`` command can run
the module with the very same behaviour:

- :mod:`orvane_mmd.config`: ``IniConfig``, ``config.get(section, key)`` over
  an INI file;
- :mod:`orvane_mmd.request`: ``Requester``, the request function, a JSON
  exchange over HTTPS with urllib3 (compressed, bounded, retried), and its
  errors; ``from orvane_mmd import Requester, RequestError, ...`` imports
  them when first asked for, so that ``import orvane_mmd`` imports no
  urllib3;
- :mod:`orvane_mmd.host`: the default constants, the names that the module
  and its summary use, and the installation of host modules into a process
  before the extension module loads;
- :mod:`orvane_mmd.cli`: the ``orvane-mmd`` command, with
  :mod:`orvane_mmd.document`, :mod:`orvane_mmd.diff` and
  :mod:`orvane_mmd.table`.
"""

from typing import TYPE_CHECKING, Any

# The distribution's version (flit reads it here), which pins the
# orvane-helpers of the same release.
__version__ = "0.1.0"

_ERRORS = ("RequestError", "HTTPStatusError", "ResponseNotJSON", "ResponseTooLarge",
           "ConnectionFailed", "SettingError")
__all__ = ("Requester",) + _ERRORS

if TYPE_CHECKING:
    from orvane_mmd.request.errors import (
        ConnectionFailed, HTTPStatusError, RequestError, ResponseNotJSON, ResponseTooLarge,
        SettingError,
    )
    from orvane_mmd.request.requester import Requester


def __getattr__(name: str) -> Any:
    # (PEP 562: the request function's modules are imported when first asked
    # for, so that the command imports urllib3 and ssl only to fetch.)
    if name == "Requester":
        from orvane_mmd.request.requester import Requester

        return Requester
    if name in _ERRORS:
        from orvane_mmd.request import errors

        return getattr(errors, name)
    raise AttributeError("module 'orvane_mmd' has no attribute %r" % name)
