"""util.communicator: the host application's request function.

``orvane.helpers.helper`` imports ``_make_request`` from here when it loads.
It is ``orvane_mmd.Requester``, with its settings read from the environment;
a setting that cannot be used does not fail the import: each call raises
``SettingError`` with it.  The annotation lets mypy and pyright check it
against what the module calls.
"""

from typing import TYPE_CHECKING

from orvane_mmd import Requester

if TYPE_CHECKING:
    from orvane.helpers.helper import RequestFunction

_make_request: "RequestFunction" = Requester.from_environment()
