"""``orvane-mmd``: the module metadata summary of a platform, as a table.

Runs ``orvane.helpers.helper.get_mmd_meta()`` with a host made from the
command line, either over a saved model-metadata export::

    orvane-mmd examples/model_metadatas.json
    curl ... | orvane-mmd -

or live against a platform's record API over HTTPS::

    orvane-mmd --host records.dravix.example [--prefix /api/3/] [--ca-file CA.pem]
    orvane-mmd --config /etc/search/dravix.ini

and prints one row per module type (``--json``: the summary itself).
``orvane-mmd diff OLD NEW`` compares two summaries (see :mod:`orvane_mmd.diff`).
A bearer token for the live API is read from ``ORVANE_MMD_TOKEN``.
Progress goes to stderr.  A failure prints one line; the exit statuses are
``EXIT_STATUSES`` and ``DIFF_EXIT_STATUSES`` below, which ``--help`` lists.
``orvane-mmd --self-test`` summarises the bundled export with
the installed module and compares the result with its expected summary.

Nothing here needs urllib3 or ssl until a live fetch: the settings and
their parsers are :mod:`orvane_mmd.settings`'s (the size limit applies to
files too), and the request module (:mod:`orvane_mmd.communicator`) is
imported only for a live fetch.  The modules that only some paths use (ssl,
ipaddress, select, configparser) are imported where those paths begin, so
that the command's start over a FILE is the interpreter's and argparse's,
little more.
"""

from __future__ import annotations

import argparse
import codecs
import json
import os
import re
import sys
import time
from types import ModuleType
from typing import (
    TYPE_CHECKING, Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple, Type,
)

from orvane_mmd import __version__, diff, host, settings, table
from orvane_mmd.config import ConfigError, IniConfig
from orvane_mmd.document import (
    DEFAULT_MAX_BYTES,
    Failure,
    decode,
    kind_of,
    label_of,
    names_problem,
    problem,
    read_json,
    types_problem,
)

if TYPE_CHECKING:
    from orvane.helpers.helper import HostConfig, Summary

PROG = "orvane-mmd"
# The columns of the table that hold lists, which wrap to fit the terminal.
LIST_COLUMNS = (2, 3, 4)
# The exit statuses (EXIT_STATUSES below says when each is given): a
# failure; `diff`'s "different" and its failure; argparse's for a bad option
# or setting; the errno of a broken pipe, as `python -m json.tool` exits; an
# interrupt.
FAILED = 1
USAGE = 2
DIFFERENT = 1
DIFF_TROUBLE = 2
BROKEN_PIPE = 32
INTERRUPTED = 130

# The bundled sample export and its expected summary, installed beside this
# module for --self-test.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
SELF_TEST_EXPORT = os.path.join(DATA, "model_metadatas.json")
SELF_TEST_SUMMARY = os.path.join(DATA, "model_metadatas.summary.json")

# The errors that the module raises for a malformed document (a member that
# is not an object, a missing key, a list that is not a list).
MALFORMED = (KeyError, TypeError, AttributeError)

# The options that only a live fetch uses, as `args` names them.
LIVE_ONLY = (("--prefix", "prefix"), ("--ca-file", "ca_file"), ("--timeout", "timeout"))
# What --self-test takes nothing of: every source and option.
NOT_FOR_SELF_TEST = (("FILE", "file"), ("--host", "host"), ("--config", "config")) + LIVE_ONLY + (
    ("--max-bytes", "max_bytes"), ("--json", "json"), ("--quiet", "quiet"))

_LABEL = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\Z")
_PATH = re.compile(r"[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*\Z")

# Each exit status and when the command gives it, as --help lists them (and
# the README's tables, which tests/tools/test_cli.py holds to these).
EXIT_STATUSES: Tuple[Tuple[int, str], ...] = (
    (0, "the summary was printed (--self-test: when it matched)"),
    (FAILED, "an input or the fetch failed, the output could not be written, or the "
             "self-test did not match, with one '%s: error: ...' line" % PROG),
    (USAGE, "a bad option or setting"),
    (BROKEN_PIPE, "the reader of the output went away (EPIPE)"),
    (INTERRUPTED, "interrupted"),
)
DIFF_EXIT_STATUSES: Tuple[Tuple[int, str], ...] = (
    (0, "the summaries are the same"),
    (DIFFERENT, "the summaries differ"),
    (DIFF_TROUBLE, "a usage error, a bad setting, an input that cannot be read, a failed "
                   "fetch or an output that cannot be written, with one '%s: error: ...' line"
                   % PROG),
    (BROKEN_PIPE, "the reader of the output went away (EPIPE)"),
    (INTERRUPTED, "interrupted"),
)


def _communicator() -> ModuleType:
    """The request module, imported when a live fetch needs it."""
    try:
        from orvane_mmd import communicator
    except ImportError as exc:
        raise Failure("the live fetch cannot load its request function: %s" % exc) from None
    return communicator


def _failures() -> Tuple[Type[BaseException], ...]:
    """The exceptions that end the command with one line: the request's own
    only once it is loaded, since only a live fetch raises them."""
    loaded = sys.modules.get("orvane_mmd.communicator")
    request_error = getattr(loaded, "RequestError", None)
    return (Failure, ConfigError) + ((request_error,) if request_error is not None else ())


def host_problem(text: str) -> Optional[str]:
    """What is wrong with `text` as a host, "NAME" or "NAME:PORT" ("[IPV6]"
    or "[IPV6]:PORT"), in words; None when nothing is."""
    if not text or "/" in text:
        return "takes a host name, with :PORT if needed, without https:// or a path"
    if any(c <= " " or c == "\x7f" for c in text):
        return "%s holds a space or a control character" % table.quoted(text)
    name, port = text, None
    if text.startswith("["):
        end = text.find("]")
        name, rest = text[1:end], text[end + 1:]
        if end < 0 or (rest and not rest.startswith(":")):
            return "%s: an IPv6 address goes in brackets, as in [::1]:8443" % table.quoted(text)
        port = rest[1:] if rest else None
        import ipaddress  # only for a host in brackets

        try:
            if "%" in name:  # a zone, which a URL cannot hold as it is
                raise ValueError(name)
            ipaddress.IPv6Address(name)
        except ValueError:
            return "%s: %s is not an IPv6 address" % (table.quoted(text), table.quoted(name))
    elif text.count(":") > 1:
        return "%s: an IPv6 address goes in brackets, as in [::1]:8443" % table.quoted(text)
    else:
        if ":" in text:
            name, _, port = text.partition(":")
        labels = name[:-1].split(".") if name.endswith(".") else name.split(".")
        if not all(_LABEL.match(label) for label in labels) or len(name) > 253:
            return "%s: %s is not a host name (letters, digits, '-' and '.')" % (
                table.quoted(text), table.quoted(name))
    if port is not None and not (port.isdigit() and port.isascii() and 1 <= int(port) <= 65535):
        return "%s: the port must be a number from 1 to 65535, not %s" % (
            table.quoted(text), table.quoted(port))
    return None


class _FixedHost:
    """``config`` for a live fetch: the host given on the command line."""

    def __init__(self, host_name: str) -> None:
        self.host_name = host_name

    def get(self, section: str, key: str) -> str:
        if (section, key) != (host.SECTION, host.KEY):
            raise ConfigError("no setting %r in section [%s] on the command line" % (key, section))
        return self.host_name


class _BadSetting(ConfigError):
    """A setting that was read but cannot be used: a usage error, as the
    same value given as an option is."""


class _CheckedConfig(IniConfig):
    """An INI file's settings, with the host checked as --host is."""

    def get(self, section: str, key: str) -> str:
        value = super().get(section, key)
        found = host_problem(value) if (section, key) == (host.SECTION, host.KEY) else None
        if found is not None:
            raise _BadSetting("configuration file %s: the key %r of section [%s] %s"
                              % (table.printable(self.path), key, section, found))
        return value


def _option(setting: settings.Setting) -> Callable[[str], Any]:
    """The parser of `setting` as an argparse type: its ValueError becomes
    argparse's one line, "argument --timeout: must be ..."."""

    def option(text: str) -> Any:
        try:
            return setting.parse(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    option.__name__ = setting.parse.__name__
    return option


def _setting_help(setting: settings.Setting, meaning: Optional[str] = None) -> str:
    """The help of `setting`'s option: what it means, its variable and its
    default."""
    return "%s (default: $%s, else %s)" % (
        meaning or setting.meaning, setting.variable, setting.shown_default)


def parse_prefix(text: str) -> str:
    """The record API's path: it begins and ends with '/', since the URL is
    "https://" + host + prefix + "model_metadatas", and holds only the
    characters of a URL path."""
    if not (text.startswith("/") and text.endswith("/")):
        raise argparse.ArgumentTypeError(
            "must begin and end with '/', as in /api/3/, not %r" % (text,))
    if not _PATH.match(text):
        raise argparse.ArgumentTypeError(
            "may hold only the characters of a URL path (letters, digits and "
            "-._~!$&'()*+,;=:@%%/), not %s" % table.quoted(text))
    return text


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose help and version reach standard output as
    the command's other output does: a reader that went away or an output
    that cannot be written is a non-zero exit.  Its messages on stderr
    never raise, and show the arguments escaped."""

    _output_status = 0
    _checking = False
    # (status, when) of each exit status, listed at the end of the help.
    exit_statuses: Sequence[Tuple[int, str]] = ()

    # argparse makes a formatter at each add_argument, only to check the
    # argument's metavar, and a formatter of no given width asks shutil for
    # the terminal's (shutil brings compression modules with it): those
    # checks get a fixed width, and only help, usage and the version, which
    # are laid out, ask for the terminal's.
    def add_argument(self, *args: Any, **kwargs: Any) -> argparse.Action:
        self._checking = True
        try:
            return super().add_argument(*args, **kwargs)
        finally:
            self._checking = False

    def _get_formatter(self, *args: Any, **kwargs: Any) -> argparse.HelpFormatter:
        # (argparse's own arguments pass through: 3.14 added `file`.)
        if self._checking:
            return _HelpFormatter(prog=self.prog, width=80)
        return super()._get_formatter(*args, **kwargs)

    def format_help(self) -> str:
        text = super().format_help()
        if not self.exit_statuses:
            return text
        import textwrap

        width = max(self._get_formatter()._width, 40)
        column = max(len(str(status)) for status, _ in self.exit_statuses) + 4
        lines = ["", "exit status:"]
        for status, when in self.exit_statuses:
            lines += textwrap.wrap(when, width, initial_indent=("  %d" % status).ljust(column),
                                   subsequent_indent=" " * column, break_on_hyphens=False)
        return text + "\n".join(lines) + "\n"

    # (The messages on stderr are the usage, which is the command's own, and
    # the error line, escaped.)
    def _print_message(self, message: str, file: Any = None) -> None:
        if not message:
            return
        if file is None or file is sys.stderr:
            _stderr(message)
        else:
            self._output_status = self._output_status or _write(message)

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE, "%s: error: %s\n" % (self.prog, table.printable(message)))

    def exit(self, status: int = 0, message: Optional[str] = None) -> NoReturn:
        if message:
            self._print_message(message, sys.stderr)
        sys.exit(status or self._output_status)


class _HelpFormatter(argparse.HelpFormatter):
    """Fills the settings' variable names into the help
    (orvane_mmd.settings)."""

    @staticmethod
    def _filled(text: str) -> str:
        if "{ENV_" not in text:
            return text
        # {ENV_TOKEN} for ORVANE_MMD_TOKEN, and so on.
        return text.format(**{"ENV_" + s.variable[len("ORVANE_MMD_"):]: s.variable
                              for s in settings.SETTINGS})

    def _get_help_string(self, action: argparse.Action) -> Optional[str]:
        return self._filled(action.help) if action.help else action.help

    def _format_text(self, text: str) -> str:
        return super()._format_text(self._filled(text))


def _add_live_options(parser: argparse.ArgumentParser, title: str) -> None:
    live = parser.add_argument_group(title)
    live.add_argument(
        "--host", help="the record API's host, e.g. records.dravix.example, HOST:PORT or "
        "[IPV6]:PORT"
    )
    live.add_argument(
        "--config",
        metavar="INI",
        help="read the host from this INI file: key '%s' of section [%s]"
        % (host.KEY, host.SECTION),
    )
    live.add_argument(
        "--prefix",
        type=parse_prefix,
        help="the record API's path under the host, with both slashes (default: %s)"
        % host.API_PREFIX,
    )
    live.add_argument(
        "--ca-file",
        metavar="PEM",
        help=_setting_help(settings.CA_FILE),
    )
    live.add_argument(
        "--timeout",
        type=_option(settings.TIMEOUT),
        metavar="SECONDS",
        help=_setting_help(settings.TIMEOUT),
    )
    live.add_argument(
        "--max-bytes",
        type=_option(settings.MAX_BYTES),
        metavar="N",
        help=_setting_help(settings.MAX_BYTES),
    )


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        formatter_class=_HelpFormatter,
        description=(
            "Print the module metadata summary of a platform: for every module type its "
            "display name, its encrypted, date-time and JSON fields, and whether its "
            "records are replicated to peers.  The model metadata comes from a saved "
            "export (FILE) or from the platform's record API (--host or --config)."
        ),
        epilog=(
            "The live API is reached over HTTPS with certificate verification; a bearer "
            "token, if the API needs one, is read from the environment variable "
            "{ENV_TOKEN}.  To compare two summaries: %s diff OLD NEW (see %s diff "
            "--help)." % (PROG, PROG)
        ),
    )
    parser.exit_statuses = EXIT_STATUSES
    parser.add_argument(
        "file",
        nargs="?",
        metavar="FILE",
        help="a saved model-metadata export (JSON); '-' reads standard input",
    )
    _add_live_options(parser, "live platform")
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the summary as JSON")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    parser.add_argument(
        "--self-test",
        action="store_true",
        help="summarise the bundled sample export with the installed module, compare the "
        "result with its expected summary, and print one line",
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def _diff_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        formatter_class=_HelpFormatter,
        usage="%(prog)s diff [options] OLD [NEW | --host HOST | --config INI]",
        description=(
            "Compare two module metadata summaries: the module types added and removed, "
            "and per module the names that entered or left %s, %s and %s, and a change of "
            "display_name or peer_replicable.  The modules that need a re-index (a name "
            "entered one of the three lists) come first.  Each side is a saved "
            "model-metadata export or a summary saved with '%s --json', told apart by "
            "their shape; '-' reads standard input (on one side only).  The NEW side can "
            "be a live platform." % (host.LISTS + (PROG,))
        ),
    )
    parser.exit_statuses = DIFF_EXIT_STATUSES
    parser.add_argument("old", metavar="OLD", help="the summary before (a file, or '-')")
    parser.add_argument(
        "new", metavar="NEW", nargs="?", help="the summary after (a file, or '-')"
    )
    _add_live_options(parser, "live platform as NEW")
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the difference as JSON")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    return parser


def _stderr(text: str) -> None:
    """Writes `text` to stderr, if it can: a stderr that is closed, full or
    whose reader went away loses the text, and the command goes on to its
    own exit status (stderr then goes to the null device, so that neither
    a later line nor the interpreter's flush at exit fails again)."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(text)
        stream.flush()
    except (OSError, ValueError):
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, stream.fileno())
            finally:
                os.close(devnull)
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass


def _say(quiet: bool, message: str) -> None:
    if not quiet:
        _stderr("%s: %s\n" % (PROG, table.printable(message)))


class _Watch:
    """A request function as the module's ``_make_request``: reports on
    stderr, and keeps the document it returned for the diagnosis of a
    malformed one."""

    def __init__(self, request: Callable[..., Any], quiet: bool, live: bool) -> None:
        self.request = request
        self.quiet = quiet
        self.live = live
        self.returned = False
        self.document: Any = None

    def __call__(
        self,
        method: str,
        url: str,
        body: Any = None,
        headers: Optional[Mapping[str, str]] = None,
        allow_503: bool = False,
    ) -> Any:
        if self.live:
            _say(
                self.quiet,
                "fetching the model metadata: %s %s"
                % (method.upper(), _communicator().shown_url(url)),
            )
        start = time.monotonic()
        self.document = document = self.request(
            method, url, body=body, headers=headers, allow_503=allow_503
        )
        self.returned = True
        if isinstance(document, dict):
            members = document.get("hydra:member")
            count = len(members) if isinstance(members, list) else 0
            if self.live:
                _say(
                    self.quiet,
                    "received %d module record%s in %.2f s"
                    % (count, "" if count == 1 else "s", time.monotonic() - start),
                )
            if not document.get("hydra:totalItems"):
                _say(
                    self.quiet,
                    "warning: the document reports no module records (no true "
                    "'hydra:totalItems'); only the system modules are listed",
                )
        return document


def _summarise(config: HostConfig, prefix: str, watch: _Watch) -> "Summary":
    """The fetch-and-summarise call: the module, loaded with this host, run
    once.  A malformed document is reported in words (`Failure`); any other
    fault of the module or of this code shows as it is."""
    host.install(config, watch, api_prefix=prefix)
    try:
        from orvane.helpers import helper
    except ImportError as exc:
        raise Failure("cannot load %s: %s" % (host.MODULE_NAME, exc)) from None
    try:
        summary = helper.get_mmd_meta()
    except MALFORMED:
        # Only a document that came back can be malformed: an error from
        # the request itself is a fault, and shows as one.
        found = problem(watch.document) if watch.returned else None
        if found is None:
            raise
        raise Failure("the model metadata is malformed: %s" % found) from None
    found = types_problem(watch.document) or names_problem(summary)
    if found is not None:
        raise Failure("the model metadata is malformed: %s" % found)
    _warn_about_types(watch.document, watch.quiet)
    return summary


def _warn_about_types(document: Any, quiet: bool) -> None:
    """Warnings for module types that the summary cannot show as the
    platform has them: one that repeats (the last record wins) and one
    named like a system module (the system entry wins)."""
    if not isinstance(document, dict) or not document.get("hydra:totalItems"):
        return
    positions: Dict[Any, List[int]] = {}
    for index, member in enumerate(document.get("hydra:member") or ()):
        if isinstance(member, dict):
            positions.setdefault(member.get("type"), []).append(index)
    for kind, found in positions.items():
        if len(found) > 1:
            _say(quiet, "warning: the module type %s is given by %d module records (%s); "
                 "the summary keeps the last" % (
                     table.quoted(kind), len(found),
                     ", ".join("hydra:member[%d]" % i for i in found)))
        if kind in host.SYSTEM_MODULES:
            _say(quiet, "warning: hydra:member[%d] is named %s, like a system module; the "
                 "summary's system module entry takes its place" % (found[-1],
                                                                   table.quoted(kind)))


def _summary_of_document(document: Any, quiet: bool) -> "Summary":
    def request(method: str, url: str, **_: Any) -> Any:
        return document

    return _summarise(_FixedHost("saved-export.invalid"), host.API_PREFIX,
                      _Watch(request, quiet, live=False))


def _summary_of_platform(args: argparse.Namespace, requester: Any) -> "Summary":
    config: HostConfig = (_CheckedConfig(args.config, requester.max_bytes) if args.config
                           else _FixedHost(args.host))
    return _summarise(config, args.prefix or host.API_PREFIX,
                      _Watch(requester, args.quiet, live=True))


def _read_export(name: str, limit: int = DEFAULT_MAX_BYTES) -> Any:
    """The model-metadata export in the file `name` ('-': standard input),
    of at most `limit` bytes; anything else is refused in words."""
    label = label_of(name)
    document = read_json(name, limit)
    if not isinstance(document, dict):
        raise Failure(
            "%s is not a model-metadata document: expected a JSON object, found %s"
            % (label, type(document).__name__)
        )
    kind = kind_of(document)
    if kind == "summary":
        raise Failure(
            "%s looks like a summary saved with '%s --json', not a model-metadata export; "
            "to compare two summaries: %s diff OLD NEW" % (label, PROG, PROG))
    if kind != "export":
        raise Failure(
            "%s is not a model-metadata export: it has neither 'hydra:member' nor "
            "'hydra:totalItems'" % label)
    return document


def _check_options(parser: argparse.ArgumentParser, args: argparse.Namespace,
                   live: bool, saved: str) -> None:
    """A bad --host, or a live-only option without a live source, is a usage
    error."""
    if args.host is not None:
        found = host_problem(args.host)
        if found is not None:
            parser.error("--host " + found)
    if not live:
        given = [option for option, name in LIVE_ONLY if getattr(args, name) is not None]
        if given:
            parser.error("%s %s only for a live fetch (--host or --config), not for %s" % (
                " and ".join(given), "is" if len(given) == 1 else "are", saved))


def _input_limit(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """The size limit of the inputs read from files, as the live fetch's
    body has it: --max-bytes, else its variable; a bad one is a usage
    error."""
    if args.max_bytes is not None:
        limit: int = args.max_bytes
        return limit
    text = os.environ.get(settings.MAX_BYTES.variable, "")
    if not text.strip():
        return DEFAULT_MAX_BYTES
    try:
        limit = int(settings.parse_max_bytes(text))
    except ValueError as exc:
        parser.error("%s %s" % (settings.MAX_BYTES.variable, exc))
    return limit


def _requester(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Any:
    """The request function for the live source; a bad setting for it, from
    the options or the environment, is a usage error."""
    communicator = _communicator()
    requester = communicator.Requester.from_environment(
        ca_file=args.ca_file,
        timeout=args.timeout,
        max_bytes=args.max_bytes,
        decode=decode,
    )
    problem_text = requester.setting_problem
    if problem_text:
        if args.ca_file is not None:
            problem_text = problem_text.replace(
                "cannot load the CA file", "--ca-file: cannot load the CA file")
        parser.error(problem_text)
    return requester


def _value(value: object) -> str:
    return "(none)" if value is None else table.shown_json(value)


def _fields(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, list):
        return ", ".join(table.shown_json(v) for v in value) if value else "-"
    return _value(value)


def _replicated(entry: Mapping[str, object]) -> str:
    if "peer_replicable" not in entry:
        return "-"
    value = entry["peer_replicable"]
    if value is True:
        return "yes"
    if value is False:
        return "no"
    return _value(value)


def render_table(
    summary: Mapping[Any, Mapping[str, object]], width: Optional[int] = None
) -> str:
    """The summary as a text table, one row per module type; the system
    modules, which share one entry, are marked with '*'.  It fits in `width`
    columns (default: the terminal's, or $COLUMNS; none when the output is
    not a terminal): the field lists wrap, and where even that does not fit,
    each module becomes a block of lines."""
    if width is None:
        width = table.terminal_width()
    header = ["MODULE TYPE", "DISPLAY NAME", "ENCRYPTED", "DATE-TIME", "JSON", "REPLICATED"]
    rows: List[List[str]] = []
    systems = 0
    for kind, entry in summary.items():
        is_system = kind in host.SYSTEM_MODULES and host.LISTS[0] not in entry
        systems += is_system
        rows.append(
            [table.shown_json(kind) + (" *" if is_system else ""),
             _value(entry.get("display_name"))]
            + [_fields(entry.get(key, [])) for key in host.LISTS]
            + [_replicated(entry)]
        )
    modules = len(rows) - systems
    footer = "%d module type%s" % (modules, "" if modules == 1 else "s") + (
        "; * system module (one entry shared by all four)" if systems else "")
    lines = table.render(header, rows, width, LIST_COLUMNS)
    return "\n".join(lines + [""] + table.paragraph(footer, width)) + "\n"


def _error(message: object) -> None:
    _stderr("%s: error: %s\n" % (PROG, table.printable(str(message))))


def _write(text: str, failed: int = FAILED) -> int:
    """Prints `text`; the exit status for a reader that went away, as
    `python -m json.tool` gives it, `failed` for an output that cannot be
    written, else 0.

    The text goes to the file descriptor in a loop of writes, each of which
    moves at least one byte, so a reader that leaves at any point is seen:
    a single large write can reach a pipe in part, and its end lost."""
    stream = sys.stdout
    if stream is None:
        _error("cannot write the output: standard output is closed")
        return failed
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):  # not a file (a test's capture)
        stream.write(text)
        stream.flush()
        return 0
    data = memoryview(text.encode(stream.encoding or "utf-8", "backslashreplace"))
    try:
        stream.flush()
        while data:
            try:
                sent = os.write(fd, data)
            except BlockingIOError:  # a descriptor left non-blocking by another program
                import select

                select.select([], [fd], [])
                continue
            if sent <= 0:
                raise BrokenPipeError("the output accepts no more bytes")
            data = data[sent:]
    except BrokenPipeError as exc:
        # Nothing more can reach the reader; keep the interpreter's own flush
        # at exit from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, fd)
        os.close(devnull)
        return exc.errno or failed
    except OSError as exc:
        _error("cannot write the output: %s" % (exc.strerror or exc))
        return failed
    return 0


def _json_text(value: object) -> str:
    """`value` as --json prints it: with its characters as they are where
    the output is UTF-8, else with each one beyond ASCII as a \\u escape.
    Either is JSON in the output's encoding and reads back as UTF-8, as
    JSON is read; the escapes that the output's encoder gives what it
    cannot hold (\\xe9) are no JSON escapes."""
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    try:
        utf8 = codecs.lookup(encoding).name == "utf-8"
    except LookupError:
        utf8 = False
    return json.dumps(value, indent=2, ensure_ascii=not utf8) + "\n"


def _reconfigure_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def _self_test() -> int:
    """Summarises the bundled export with the installed module and the
    stand-in host, and compares the result with the bundled summary; the
    exit status, as for the command's other output."""
    try:
        document = _read_export(SELF_TEST_EXPORT)
        expected = read_json(SELF_TEST_SUMMARY)
        summary = _plain(_summary_of_document(document, quiet=True))
    except Failure as exc:
        _error("self-test failed: %s" % exc)
        return FAILED
    module = sys.modules[host.MODULE_NAME]
    where = "%s (%s)" % (host.MODULE_NAME, getattr(module, "__file__", "built in"))
    if json.dumps(summary) != json.dumps(expected):
        difference = diff.compare(expected, summary)
        _error("self-test failed: %s gave a summary of the bundled export that differs from "
               "the expected one: %s" % (where, diff.describe(difference)))
        return FAILED
    return _write("%s: self-test passed: %s gave the expected summary of the bundled export "
                  "(%d module records)\n" % (PROG, where, len(document["hydra:member"])))


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        if arguments[:1] == ["diff"]:
            return _diff_main(arguments[1:])
        return _summary_main(arguments)
    except KeyboardInterrupt:
        _say(False, "interrupted")
        return INTERRUPTED


def _summary_main(arguments: Sequence[str]) -> int:
    parser = _parser()
    args = parser.parse_args(arguments)
    sources = [args.file is not None, args.host is not None, args.config is not None]
    if args.self_test:
        given = [option for option, name in NOT_FOR_SELF_TEST
                 if getattr(args, name) not in (None, False)]
        if given:
            parser.error("--self-test is given alone, not with %s" % " or ".join(given))
        _reconfigure_streams()
        return _self_test()
    if sum(sources) != 1:
        parser.error("give one source: FILE, --host HOST or --config INI")
    live = args.file is None
    _check_options(parser, args, live, saved="a FILE")
    _reconfigure_streams()
    try:
        if live:
            summary = _summary_of_platform(args, _requester(parser, args))
        else:
            summary = _summary_of_document(
                _read_export(args.file, _input_limit(parser, args)), args.quiet)
    except _BadSetting as exc:
        parser.error(str(exc))
    except _failures() as exc:
        _error(exc)
        return FAILED
    if args.json:
        text = _json_text(summary)
    else:
        text = render_table(summary)
    return _write(text)


def _side(name: str, quiet: bool, limit: int) -> diff.Summary:
    """One side of `diff` from a file or standard input (of at most `limit`
    bytes): a summary saved with --json as it is, an export through the
    module."""
    label = label_of(name)
    document = read_json(name, limit)
    kind = kind_of(document)
    if kind == "summary":
        return diff.check_summary(document, label)
    if kind != "export":
        raise Failure(
            "%s is neither a model-metadata export (an object with 'hydra:member') nor a "
            "summary saved with '%s --json' (an object of module entries)" % (label, PROG)
        )
    try:
        return _plain(_summary_of_document(document, quiet))
    except Failure as exc:
        raise Failure("%s: %s" % (label, exc)) from None


def _plain(summary: "Summary") -> diff.Summary:
    """`summary` as it would read back from its JSON, so that a summary made
    here compares like one saved with --json."""
    plain: diff.Summary = json.loads(json.dumps(summary))
    return plain


def _diff_main(argv: Sequence[str]) -> int:
    parser = _diff_parser()
    args = parser.parse_args(argv)
    if (args.new is not None) + (args.host is not None) + (args.config is not None) != 1:
        parser.error("give one NEW side: NEW, --host HOST or --config INI")
    if args.old == "-" and args.new == "-":
        parser.error("'-' (standard input) can stand on one side only")
    live = args.new is None
    _check_options(parser, args, live, saved="two saved sides")
    _reconfigure_streams()
    try:
        requester = _requester(parser, args) if live else None
        limit = requester.max_bytes if requester is not None else _input_limit(parser, args)
        old = _side(args.old, args.quiet, limit)
        if requester is not None:
            new = _plain(_summary_of_platform(args, requester))
        else:
            new = _side(args.new, args.quiet, limit)
    except _BadSetting as exc:
        parser.error(str(exc))
    except _failures() as exc:
        _error(exc)
        return DIFF_TROUBLE
    difference = diff.compare(old, new)
    if args.json:
        text = _json_text(difference)
    else:
        text = diff.render_table(difference)
    return _write(text, DIFF_TROUBLE) or (DIFFERENT if diff.differs(difference) else 0)
