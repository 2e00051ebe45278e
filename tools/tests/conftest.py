"""The HTTPS platform's fixtures (ca, ca_file, platform, connect_proxy,
closed_port), for the tests of the command line, the request function and
the example host; and the host modules for the tests that load the
extension in-process."""

import os
import sys

# The tests are of the installed orvane_mmd.  `python -m pytest`, run in
# tools/, puts that folder first on sys.path, where the checkout's package
# would take the installed one's place: it goes from the path first.
_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry or os.curdir) != _TOOLS]

from orvane_mmd import host  # noqa: E402

assert not os.path.abspath(host.__file__).startswith(_TOOLS + os.sep), (
    "orvane_mmd is imported from the checkout, not from the installed package: " + host.__file__)

pytest_plugins = ["https_platform"]

# Each test binds its own configuration and request function.
host.install(config=None, make_request=None)
