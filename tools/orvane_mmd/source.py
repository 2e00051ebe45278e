"""The command's model metadata, saved or live, and the module's run over it."""

from __future__ import annotations

import sys
import time
from typing import TYPE_CHECKING

from orvane_mmd import document, host, output, table
from orvane_mmd.settings import DEFAULT_MAX_BYTES, shown_size
from orvane_mmd.config import ConfigError, IniConfig
from orvane_mmd.document import Failure
from orvane_mmd.options import host_problem

if TYPE_CHECKING:
    import argparse
    from typing import Any, Callable, Dict, List, Mapping, Optional

    from orvane.helpers.helper import HostConfig, Summary

MALFORMED = (KeyError, TypeError, AttributeError)
PROGRESS_INTERVAL = 0.1  # (seconds between two drawings, at least)


class FixedHost:
    """``config``: the host given on the command line."""

    def __init__(self, host_name: str) -> None:
        self.host_name = host_name

    def get(self, section: str, key: str) -> str:
        return self.host_name


class BadSetting(ConfigError):
    """A setting that cannot be used: the command's status 2, in one line."""

    exit_status = 2


class CheckedConfig(IniConfig):
    """An INI file's settings, with the host checked as --host is."""

    def get(self, section: str, key: str) -> str:
        value = super().get(section, key)
        found = host_problem(value) if (section, key) == (host.SECTION, host.KEY) else None
        if found is not None:
            raise BadSetting("configuration file %s: the key %r of section [%s] %s"
                             % (table.printable(self.path), key, section, found))
        return value


class Progress:
    """The progress line of a download, on stderr where it is a terminal."""

    def __init__(self) -> None:
        self.label, self.shown_at, self.width = "", -1e300, 0
        try:
            self.on = sys.stderr is not None and sys.stderr.isatty()
        except (AttributeError, ValueError):
            self.on = False

    def __call__(self, received: int, total: Optional[int]) -> None:
        now = time.monotonic()
        if not self.on or (now - self.shown_at < PROGRESS_INTERVAL and received != total):
            return
        self.shown_at = now
        text = "%s: %s" % (self.label, shown_size(received))
        if total is not None:
            text += " of %s" % shown_size(total)
        output.stderr("\r" + text.ljust(self.width))
        self.width = len(text)

    def clear(self) -> None:
        if self.width:
            output.stderr("\r" + " " * self.width + "\r")
            self.width = 0


class Watch:
    """The module's ``_make_request``, keeping the document for a diagnosis."""

    def __init__(self, request: Callable[..., Any], quiet: bool,
                 progress: Optional[Progress] = None, live: bool = True) -> None:
        self.request, self.quiet, self.live, self.progress = request, quiet, live, progress
        self.returned = False
        self.document: Any = None

    def __call__(self, method: str, url: str, body: Any = None,
                 headers: Optional[Mapping[str, str]] = None, allow_503: bool = False) -> Any:
        if self.live:
            from orvane_mmd.request.errors import shown_url

            output.say(self.quiet, "fetching the model metadata: %s %s"
                       % (method.upper(), shown_url(url)))
        if self.progress is not None:
            import urllib.parse

            where = urllib.parse.urlsplit(url).netloc.rpartition("@")[2]
            self.progress.label = "receiving from %s" % table.printable(where)
        start = time.monotonic()
        try:
            self.document = found = self.request(
                method, url, body=body, headers=headers, allow_503=allow_503)
        finally:
            if self.progress is not None:
                self.progress.clear()
        self.returned = True
        if isinstance(found, dict):
            members = found.get("hydra:member")
            count = len(members) if isinstance(members, list) else 0
            if self.live:
                output.say(self.quiet, "received %d module record%s in %.2f s" % (
                    count, "" if count == 1 else "s", time.monotonic() - start))
            if not found.get("hydra:totalItems"):
                output.say(self.quiet, "warning: the document reports no module records (no "
                           "true 'hydra:totalItems'); only the system modules are listed")
        return found


def summarise(config: HostConfig, prefix: str, watch: Watch) -> Summary:
    """The module's run with this host; a malformed document in words."""
    host.install(config, watch, api_prefix=prefix)
    try:
        from orvane.helpers import helper
    except ImportError as exc:
        raise Failure("cannot load %s: %s" % (host.MODULE_NAME, exc)) from None
    try:
        summary = helper.get_mmd_meta()
    except MALFORMED:
        # (Only a document that came back can be malformed; any other fault shows.)
        found = document.problem(watch.document) if watch.returned else None
        if found is None:
            raise
        raise Failure("the model metadata is malformed: %s" % found) from None
    found = document.types_problem(watch.document) or document.names_problem(summary)
    if found is not None:
        raise Failure("the model metadata is malformed: %s" % found)
    _warn_about_types(watch.document, watch.quiet)
    watch.document = None  # (nothing of it is held past here, through the host module)
    return summary


def _warn_about_types(found: Any, quiet: bool) -> None:
    if not isinstance(found, dict) or not found.get("hydra:totalItems"):
        return
    positions: Dict[Any, List[int]] = {}
    for index, member in enumerate(found.get("hydra:member") or ()):
        if isinstance(member, dict):
            positions.setdefault(member.get("type"), []).append(index)
    for kind, at in positions.items():
        if len(at) > 1:
            output.say(quiet, "warning: the module type %s is given by %d module records (%s); "
                       "the summary keeps the last" % (table.quoted(kind), len(at), ", ".join(
                           "hydra:member[%d]" % i for i in at)))
        if kind in host.SYSTEM_MODULES:
            output.say(quiet, "warning: hydra:member[%d] is named %s, like a system module; "
                       "the summary's system module entry takes its place"
                       % (at[-1], table.quoted(kind)))


def summary_of_saved(saved: document.Saved, quiet: bool, labelled: bool = False) -> Summary:
    """The summary of a saved export, dropped once summarised."""
    held = [saved.document]

    def request(method: str, url: str, **_: Any) -> Any:
        return held.pop()  # (and holds it no more)

    try:
        return summarise(FixedHost("saved-export.invalid"), host.API_PREFIX,
                         Watch(request, quiet, live=False))
    except Failure as exc:
        saved.check_strictly()
        if labelled:
            raise Failure("%s: %s" % (saved.label, exc)) from None
        raise
    finally:
        saved.drop()


def summary_of_platform(args: argparse.Namespace, requester: Any, deadline: float) -> Summary:
    config: HostConfig = (
        CheckedConfig(args.config, requester.max_bytes, requester.timeout, deadline)
        if args.config else FixedHost(args.host))
    return summarise(config, args.prefix or host.API_PREFIX,
                     Watch(requester, args.quiet, requester.progress))


def read_export(name: str, limit: int = DEFAULT_MAX_BYTES, deadline: Optional[float] = None,
                summaries: bool = False) -> document.Saved:
    """The export (or with `summaries`, a saved summary) in `name`."""
    saved = document.Saved(name, limit, deadline)
    label, found = saved.label, saved.document
    kind = document.kind_of(found)
    if kind == "summary" and not summaries:
        raise Failure(
            "%s looks like a summary saved with '%s --json', not a model-metadata export; "
            "to compare two summaries: %s diff OLD NEW" % (label, output.PROG, output.PROG))
    if kind is None and summaries:
        raise Failure(
            "%s is neither a model-metadata export (an object with 'hydra:member') nor a "
            "summary saved with '%s --json' (an object of module entries)" % (label, output.PROG))
    if not isinstance(found, dict):
        raise Failure("%s is not a model-metadata document: expected a JSON object, found %s"
                      % (label, type(found).__name__))
    if kind is None:
        raise Failure("%s is not a model-metadata export: it has neither 'hydra:member' nor "
                      "'hydra:totalItems'" % label)
    return saved


def requester(args: argparse.Namespace, deadline: float) -> Any:
    """The live source's request function; BadSetting for a setting it cannot use."""
    try:
        from orvane_mmd.request.requester import Requester
    except ImportError as exc:
        raise Failure("the live fetch cannot load its request function: %s" % exc) from None
    made = Requester.from_environment(
        ca_file=args.ca_file, timeout=args.timeout, max_bytes=args.max_bytes,
        decode=document.decode, progress=None if args.quiet else Progress(), deadline=deadline)
    output.hide_secrets(made.secrets)
    problem = made.setting_problem
    if problem:
        if args.ca_file is not None:
            problem = problem.replace("cannot load the CA file ",
                                      "--ca-file: cannot load the CA file ", 1)
        raise BadSetting(problem)
    return made
