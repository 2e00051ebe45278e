"""Shared fixtures: a stand-in host application and helpers to read results.

The module imports `constants`, `util.communicator` and `util.config` from
its host when it loads, and a loaded module stays for the life of the
process.  In-process tests therefore load it once, against stand-in host
modules made here, and swap the host names in the module namespace per
test (the module reads them there at every use).  Tests of the load itself
run in a fresh interpreter each (`run_python`).
"""

import os
import subprocess
import sys
import textwrap
import types

import pytest

from model import Entry
from objects import Config, module_entries

TESTS = os.path.dirname(os.path.abspath(__file__))


def _install_host_modules():
    """`constants`, `util`, `util.config` and `util.communicator` as module
    objects, for the module's load; the fixtures below bind a configuration
    and a request function per test."""
    constants = types.ModuleType("constants")
    constants.API_PREFIX = "/api/v1/"
    constants.IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("hidden",)
    config = types.ModuleType("util.config")
    config.config = None
    communicator = types.ModuleType("util.communicator")
    communicator._make_request = None
    util = types.ModuleType("util")
    util.__path__ = []
    util.config, util.communicator = config, communicator
    for module in (constants, util, config, communicator):
        sys.modules[module.__name__] = module


_install_host_modules()

import orvane.helpers.helper as _helper  # noqa: E402  (needs the host modules)


class Host:
    """A host application: configuration, API prefix and a request function
    that records what it was called with and answers with `document`."""

    def __init__(self):
        self.config = Config("platform.example")
        self.api_prefix = "/api/v1/"
        self.document = {"hydra:totalItems": 0, "hydra:member": []}
        self.requests = []

    def make_request(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        return self.document

    def serve(self, members):
        """Answer with a collection holding `members`."""
        self.document = {"hydra:totalItems": len(members), "hydra:member": members}
        return self.document


def pytest_make_parametrize_id(config, val, argname):
    """A step (model.Entry) in a test's id is its line."""
    if isinstance(val, Entry):
        return str(val.line)
    return None


@pytest.fixture
def helper():
    return _helper


@pytest.fixture
def host(helper, monkeypatch):
    h = Host()
    monkeypatch.setattr(helper, "config", h.config)
    monkeypatch.setattr(helper, "API_PREFIX", h.api_prefix)
    monkeypatch.setattr(helper, "_make_request", h.make_request)
    return h


def raises_at(exc_type, func, *args, **kwargs):
    """Calls func, expects `exc_type`, returns (exception, module entries)."""
    with pytest.raises(exc_type) as info:
        func(*args, **kwargs)
    return info.value, module_entries(info.value)


def run_python(tmp_path, code, files=None, env=None, check=True):
    """Runs `code` in a fresh interpreter whose working directory and first
    path entry is `tmp_path` (the tests' own folder comes next, for
    objects.py), after writing `files` ({relative path: text}) there.
    Returns the completed process (stdout and stderr as text)."""
    for name, text in (files or {}).items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), TESTS])
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(tmp_path),
        env=full_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check:
        assert proc.returncode == 0, proc.stderr + proc.stdout
    return proc


# The host modules that a fresh interpreter imports, as files.
HOST_FILES = {
    "constants.py": """
        API_PREFIX = "/api/v1/"
        IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE = ("hidden",)
    """,
    "util/__init__.py": "",
    "util/config.py": """
        class _Config:
            def get(self, section, key):
                return "platform.example"
        config = _Config()
    """,
    "util/communicator.py": """
        requests = []
        def _make_request(method, url, body=None, headers=None, allow_503=True):
            requests.append((method, url, body, headers, allow_503))
            return {"hydra:totalItems": 0, "hydra:member": []}
    """,
}
