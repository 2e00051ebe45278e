"""util.communicator: the host application's request function.

``orvane.helpers.helper`` imports ``_make_request`` from here when it loads.
It is ``orvane_mmd.communicator.Requester``, with its settings read from the
environment; what it does and what it needs are the README's ("What a host
must provide").  It is made here, on import: without urllib3 (the ``fetch``
extra) importing this module raises ``FetchUnavailable``.
"""

from orvane_mmd.communicator import Requester

_make_request = Requester.from_environment()
