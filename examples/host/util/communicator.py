"""util.communicator: the host application's request function.

``orvane.helpers.helper`` imports ``_make_request`` from here when it loads
and calls it once per fetch::

    _make_request("get", url, body=None,
                  headers={"Content-Type": "application/json"}, allow_503=False)

It makes the request over HTTPS with certificate verification, asking for a
gzip-compressed answer, and returns the decoded JSON body; an error status,
a body that is not strict JSON or over the size limit, a server that cannot
be reached, an answer that is not HTTP/1.x or no complete answer within the
deadline raises ``orvane_mmd.communicator.RequestError`` naming the URL (and
the status).  A GET that could not connect, was reset or was answered 502
or 504 is tried again, at most three times, within the deadline.  With
``allow_503`` true a 503 answer gives its decoded body, or None, instead.

Settings come from the environment: ORVANE_MMD_CA_FILE (a PEM bundle of
certificate authorities to trust instead of the system's, for the platform
and an https:// proxy), ORVANE_MMD_TOKEN (a bearer token, one line of
Latin-1, sent in the Authorization header and never printed),
ORVANE_MMD_TIMEOUT (seconds for the whole exchange, every phase and retry
included, default 30), ORVANE_MMD_MAX_BYTES (the largest body accepted,
decoded, default 256MiB) and https_proxy / no_proxy.  A setting that is not
valid makes every request fail with a message that names it (and never shows
the token); the import itself never fails on one.

The request needs urllib3 (``pip install 'orvane-helpers[fetch]'``): without
it, importing this module raises ``orvane_mmd.communicator.FetchUnavailable``,
which says so in one line.
"""

from orvane_mmd.communicator import Requester

_make_request = Requester.from_environment()
