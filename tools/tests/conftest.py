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


# The canary: every test gives each Requester and each command it runs a
# token and a proxy password (through the variables that the command and
# Requester.from_environment read, and as the default of a Requester made
# here), and at its end no form of them, nor of a token a test adds, may
# show in its output, log records, warnings or the exceptions it saw.
import base64  # noqa: E402
import logging  # noqa: E402
import pickle  # noqa: E402
import subprocess  # noqa: E402
import warnings  # noqa: E402

import pytest  # noqa: E402

from support import chained, package_frames, secret_forms  # noqa: E402

_PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")


class Canaries:
    """The secrets to look for, and what a test saw."""

    def __init__(self):
        from https_platform import CANARY_PASSWORD, CANARY_TOKEN, CANARY_USER, TOKEN

        self.forms = []
        self.exceptions, self.outputs, self.records = [], [], []
        for secret in (CANARY_TOKEN, CANARY_PASSWORD, TOKEN, base64.b64encode(
                ("%s:%s" % (CANARY_USER, CANARY_PASSWORD)).encode("latin-1")).decode()):
            self.add(secret)

    def add(self, secret):
        """Looks for `secret` too, in every form the request package hides."""
        self.forms += [form.lower() for form in secret_forms(secret)]

    def found(self, text):
        if isinstance(text, bytes):
            text = text.decode("utf-8", "replace") + text.decode("latin-1")
        text = str(text).lower()
        return [form for form in self.forms if form in text]

    def problems(self):
        seen = []
        for where, text in self.outputs + self.records:
            seen += ["%s: %r" % (where, form) for form in self.found(text)]
        for error in self.exceptions:
            for where, text in _views(error):
                seen += ["%s %s: %r" % (type(error).__name__, where, form)
                         for form in self.found(text)]
        return seen


def _views(error):
    """What a host or an error reporter may see of `error`: its words, its
    attributes, its pickle, and so for each exception chained to it, and
    the locals of the package's frames that its traceback keeps."""
    for exc in chained(error):
        yield "str", _safely(str, exc)
        yield "repr", _safely(repr, exc) + _safely(repr, exc.args)
        yield "attributes", _safely(lambda e: repr(vars(e)), exc)
        yield "pickle", _safely(pickle.dumps, exc, default=b"")
        for frame in package_frames(exc):
            yield "frame %s" % frame.f_code.co_name, _safely(lambda f: repr(f.f_locals), frame)


def _safely(function, value, default=""):
    try:
        return function(value)
    except Exception:
        return default


class _Recorder(logging.Handler):
    def __init__(self, canaries):
        super().__init__(logging.NOTSET)
        self.canaries = canaries
        self.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))

    def emit(self, record):
        self.canaries.records.append(("log record of %s" % record.name, self.format(record)))


@pytest.fixture(autouse=True)
def canary(monkeypatch):
    """The test's canaries (`canary.add(secret)` for a token of its own)."""
    from https_platform import CANARY_ENV, CANARY_TOKEN

    canaries = Canaries()
    own_proxy = any(os.environ.get(name) for name in _PROXY_VARIABLES)
    for name, value in CANARY_ENV.items():
        if not (own_proxy and name in _PROXY_VARIABLES):
            monkeypatch.setenv(name, value)
    from orvane_mmd.request.requester import Requester

    made = Requester.__init__

    def init(self, **options):
        options.setdefault("token", CANARY_TOKEN)
        environ = options.get("environ")
        if environ is not None and not any(n in environ for n in _PROXY_VARIABLES):
            options["environ"] = dict(environ, **{n: v for n, v in CANARY_ENV.items()
                                                   if n in _PROXY_VARIABLES})
        made(self, **options)

    monkeypatch.setattr(Requester, "__init__", init)
    raises = pytest.raises

    class Raises:
        def __init__(self, context):
            self.context = context

        def __enter__(self):
            info = self.context.__enter__()
            canaries.exceptions.append(info)
            return info

        def __exit__(self, *exc_info):
            return self.context.__exit__(*exc_info)

    def checked_raises(*args, **kwargs):
        context = raises(*args, **kwargs)
        return context if not hasattr(context, "__enter__") else Raises(context)

    monkeypatch.setattr(pytest, "raises", checked_raises)
    communicate = subprocess.Popen.communicate

    def checked_communicate(self, *args, **kwargs):
        out, err = communicate(self, *args, **kwargs)
        canaries.outputs += [("a subprocess's stdout", out or ""),
                             ("a subprocess's stderr", err or "")]
        return out, err

    monkeypatch.setattr(subprocess.Popen, "communicate", checked_communicate)
    root = logging.getLogger()
    recorder, level = _Recorder(canaries), root.level
    root.addHandler(recorder)
    root.setLevel(logging.DEBUG)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield canaries
    finally:
        root.removeHandler(recorder)
        root.setLevel(level)
    for message in caught:
        warnings.warn_explicit(message.message, message.category, message.filename,
                               message.lineno)
    canaries.outputs += [("a warning", str(m.message)) for m in caught]
    infos, canaries.exceptions = canaries.exceptions, []
    for info in infos:
        if info._excinfo is not None:
            canaries.exceptions.append(info.value)
    problems = canaries.problems()
    assert not problems, "a canary secret shows: " + "; ".join(problems[:10])


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """The canaries in the test's captured stdout and stderr fail it."""
    outcome = yield
    report = outcome.get_result()
    canaries = getattr(item, "funcargs", {}).get("canary") or Canaries()
    if report.passed:
        found = [(name, form) for name, text in report.sections
                 if name in ("Captured stdout " + report.when, "Captured stderr " + report.when)
                 for form in canaries.found(text)]
        if found:
            report.outcome = "failed"
            report.longrepr = "a canary secret shows in %s" % ", ".join(
                "%s (%r)" % pair for pair in found[:10])


@pytest.fixture
def command_here(monkeypatch):
    """run(capsys, *arguments, full=False) -> (status, stdout, stderr) of
    orvane-mmd run in this process, with the summary's decode or (`full`)
    the full decode in its place.  The host modules and the module's
    bindings that the command installs are put back afterwards."""
    from orvane.helpers import helper
    from orvane_mmd import cli, jsontext, output

    for name in ("constants", "util", "util.config", "util.communicator"):
        monkeypatch.setitem(sys.modules, name, sys.modules.get(name))
    for name in ("API_PREFIX", "IGNORE_REVERSE_INDEXING_FOR_FORM_TYPE", "config",
                 "_make_request"):
        monkeypatch.setattr(helper, name, getattr(helper, name))
    monkeypatch.setattr(output, "reconfigure_streams", lambda: None)
    summary_decode = jsontext.loads_summary

    def run(capsys, *arguments, full=False):
        monkeypatch.setattr(jsontext, "loads_summary", jsontext.loads if full else summary_decode)
        capsys.readouterr()
        try:
            status = cli.main(list(arguments))
        except SystemExit as exc:
            status = exc.code
        out, err = capsys.readouterr()
        return status, out, err

    return run

