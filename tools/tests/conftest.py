"""The HTTPS platform's fixtures (ca, ca_file, platform, connect_proxy,
closed_port), for the tests of the command line, the request function and
the example host."""

pytest_plugins = ["https_platform"]

from orvane_mmd import host  # noqa: E402

# Host modules for the tests that load the extension in-process; each binds
# its own configuration and request function.
host.install(config=None, make_request=None)
