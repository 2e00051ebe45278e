"""util.communicator: the host application's request function.

``orvane.helpers.helper`` imports ``_make_request`` from here when it loads.
It is ``orvane_mmd.communicator.Requester``, with its settings read from the
environment; what it does and what it needs are the README's ("What a host
must provide").  It is made here, on import: without urllib3 (the ``fetch``
extra) importing this module raises ``FetchUnavailable``.  The annotation
lets mypy and pyright check it against what the module calls.
"""

from typing import TYPE_CHECKING

from orvane_mmd.communicator import Requester

if TYPE_CHECKING:
    from orvane.helpers.helper import RequestFunction

_make_request: "RequestFunction" = Requester.from_environment()
