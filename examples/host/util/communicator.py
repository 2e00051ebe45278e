"""util.communicator: the host application's request function.

``orvane.helpers.helper`` imports ``_make_request`` from here when it loads
and calls it once per fetch::

    _make_request("get", url, body=None,
                  headers={"Content-Type": "application/json"}, allow_503=False)

It makes the request over HTTPS with certificate verification and returns
the decoded JSON body; an error status, a body that is not JSON or a server
that cannot be reached raises ``orvane_mmd.communicator.RequestError``
naming the URL (and the status).  With ``allow_503`` true a 503 answer gives
its decoded body, or None, instead.

Settings come from the environment: ORVANE_MMD_CA_FILE (a PEM bundle of
certificate authorities to trust instead of the system's), ORVANE_MMD_TOKEN
(a bearer token, sent in the Authorization header and never printed) and
ORVANE_MMD_TIMEOUT (seconds, default 30).
"""

from orvane_mmd.communicator import Requester

_make_request = Requester.from_environment()
