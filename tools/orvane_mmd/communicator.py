"""The request function's former module: what the command's cli.py still
imports, until it imports ``orvane_mmd.request`` itself."""

from orvane_mmd.request.errors import *  # noqa: F401,F403
from orvane_mmd.request.errors import shown_url  # noqa: F401
from orvane_mmd.request.requester import Requester  # noqa: F401
