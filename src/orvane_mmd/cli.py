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
Progress goes to stderr.  A bad option exits with 2; a failure prints one
line and exits with 1 (``diff``: 2, since 1 there means "different").
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import textwrap
import time
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, Optional, Sequence

from orvane_mmd import __version__, diff, host
from orvane_mmd.communicator import (
    ENV_CA_FILE,
    ENV_MAX_BYTES,
    ENV_TIMEOUT,
    ENV_TOKEN,
    RequestError,
    Requester,
    parse_max_bytes,
    parse_timeout,
    shown_url,
)
from orvane_mmd.config import ConfigError, IniConfig
from orvane_mmd.document import Failure, label_of, problem, read_json

if TYPE_CHECKING:
    from orvane.helpers.helper import Summary

PROG = "orvane-mmd"
SECTION, KEY = "dravix", "host"
SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")
# The columns of field lists, which wrap to fit the terminal, down to this
# width.
LIST_COLUMNS = (2, 3, 4)
MIN_LIST_WIDTH = 16
# The exit status of `diff` for a usage error or an input it cannot read.
DIFF_TROUBLE = 2

# The errors that the module raises for a malformed document (a member that
# is not an object, a missing key, a list that is not a list).
MALFORMED = (KeyError, TypeError, AttributeError)


class _FixedHost:
    """``config`` for a live fetch: the host given on the command line."""

    def __init__(self, host_name: str) -> None:
        self.host_name = host_name

    def get(self, section: str, key: str) -> str:
        if (section, key) != (SECTION, KEY):
            raise ConfigError("no setting %r in section [%s] on the command line" % (key, section))
        return self.host_name


def _option(parse: Callable[[str], Any]) -> Callable[[str], Any]:
    """`parse` as an argparse type: its ValueError becomes argparse's one
    line, "argument --timeout: must be ..."."""

    def option(text: str) -> Any:
        try:
            return parse(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    option.__name__ = parse.__name__
    return option


def parse_prefix(text: str) -> str:
    """The record API's path: it begins and ends with '/', since the URL is
    "https://" + host + prefix + "model_metadatas"."""
    if not (text.startswith("/") and text.endswith("/")):
        raise ValueError("must begin and end with '/', as in /api/3/, not %r" % (text,))
    return text


def _add_live_options(parser: argparse.ArgumentParser, title: str) -> None:
    live = parser.add_argument_group(title)
    live.add_argument(
        "--host", help="the record API's host, e.g. records.dravix.example or HOST:PORT"
    )
    live.add_argument(
        "--config",
        metavar="INI",
        help="read the host from this INI file: key 'host' of section [dravix]",
    )
    live.add_argument(
        "--prefix",
        type=_option(parse_prefix),
        default=host.API_PREFIX,
        help="the record API's path under the host, with both slashes (default: %(default)s)",
    )
    live.add_argument(
        "--ca-file",
        metavar="PEM",
        help="trust these certificate authorities instead of the system's (default: $%s)"
        % ENV_CA_FILE,
    )
    live.add_argument(
        "--timeout",
        type=_option(parse_timeout),
        metavar="SECONDS",
        help="deadline for the whole exchange, retries included (default: $%s, else 30)"
        % ENV_TIMEOUT,
    )
    live.add_argument(
        "--max-bytes",
        type=_option(parse_max_bytes),
        metavar="N",
        help="refuse an answer whose body, decoded, is larger: bytes, or with KiB, MiB, GiB "
        "(default: $%s, else 256MiB)" % ENV_MAX_BYTES,
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=(
            "Print the module metadata summary of a platform: for every module type its "
            "display name, its encrypted, date-time and JSON fields, and whether its "
            "records are replicated to peers.  The model metadata comes from a saved "
            "export (FILE) or from the platform's record API (--host or --config)."
        ),
        epilog=(
            "The live API is reached over HTTPS with certificate verification; a bearer "
            "token, if the API needs one, is read from the environment variable %s.  "
            "To compare two summaries: %s diff OLD NEW (see %s diff --help)."
            % (ENV_TOKEN, PROG, PROG)
        ),
    )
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
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def _diff_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        usage="%(prog)s diff [options] OLD [NEW | --host HOST | --config INI]",
        description=(
            "Compare two module metadata summaries: the module types added and removed, "
            "and per module the names that entered or left encrypted_fields, "
            "datetime_fields and json_field, and a change of display_name or "
            "peer_replicable.  The modules that need a re-index (a name entered one of "
            "the three lists) come first.  Each side is a saved model-metadata export or "
            "a summary saved with '%s --json', told apart by their shape; '-' reads "
            "standard input (on one side only).  The NEW side can be a live platform."
            % PROG
        ),
        epilog="Exit status: 0 when the summaries are the same, 1 when they differ, "
        "2 for a usage error or an input that cannot be read.",
    )
    parser.add_argument("old", metavar="OLD", help="the summary before (a file, or '-')")
    parser.add_argument(
        "new", metavar="NEW", nargs="?", help="the summary after (a file, or '-')"
    )
    _add_live_options(parser, "live platform as NEW")
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the difference as JSON")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    return parser


def _say(quiet: bool, message: str) -> None:
    if not quiet:
        print("%s: %s" % (PROG, message), file=sys.stderr, flush=True)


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
                "fetching the model metadata: %s %s" % (method.upper(), shown_url(url)),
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


def _summarise(config: host.Config, prefix: str, watch: _Watch) -> "Summary":
    """The fetch-and-summarise call: the module, loaded with this host, run
    once.  A malformed document is reported in words (`Failure`); any other
    fault of the module or of this code shows as it is."""
    host.install(config, watch, api_prefix=prefix)
    try:
        from orvane.helpers import helper
    except ImportError as exc:
        raise Failure("cannot load %s: %s" % (host.MODULE_NAME, exc)) from None
    try:
        return helper.get_mmd_meta()
    except MALFORMED:
        # Only a document that came back can be malformed: an error from
        # the request itself is a fault, and shows as one.
        found = problem(watch.document) if watch.returned else None
        if found is None:
            raise
        raise Failure("the model metadata is malformed: %s" % found) from None


def _summary_of_document(document: Any, quiet: bool) -> "Summary":
    def request(method: str, url: str, **_: Any) -> Any:
        return document

    return _summarise(_FixedHost("saved-export.invalid"), host.API_PREFIX,
                      _Watch(request, quiet, live=False))


def _summary_of_platform(args: argparse.Namespace, requester: Requester) -> "Summary":
    config: host.Config = IniConfig(args.config) if args.config else _FixedHost(args.host)
    return _summarise(config, args.prefix, _Watch(requester, args.quiet, live=True))


def _read_export(name: str) -> Any:
    document = read_json(name)
    if not isinstance(document, dict):
        raise Failure(
            "%s is not a model-metadata document: expected a JSON object, found %s"
            % (label_of(name), type(document).__name__)
        )
    return document


def _check_live(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Optional[Requester]:
    """The request function for a live source, or None without one; a bad
    option or setting for it is a usage error."""
    if args.host is not None and (not args.host or "/" in args.host):
        parser.error("--host takes a host name, with :PORT if needed, without https:// or a path")
    if args.host is None and args.config is None:
        return None
    requester = Requester.from_environment(
        ca_file=args.ca_file,
        timeout=args.timeout,
        max_bytes=args.max_bytes,
        progress=not args.quiet,
    )
    if requester.setting_problem:
        parser.error(requester.setting_problem)
    return requester


def _text(value: object) -> str:
    if value is None:
        return "(none)"
    return str(value)


def _fields(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, list):
        return ", ".join(_text(v) for v in value) if value else "-"
    return _text(value)


def _replicated(entry: Mapping[str, object]) -> str:
    if "peer_replicable" not in entry:
        return "-"
    value = entry["peer_replicable"]
    if value is True:
        return "yes"
    if value is False:
        return "no"
    return _text(value)


def render_table(
    summary: Mapping[Any, Mapping[str, object]], width: Optional[int] = None
) -> str:
    """The summary as a text table, one row per module type; the system
    modules, which share one entry, are marked with '*'.  The field lists
    wrap so that the table fits in `width` columns (default: the terminal's,
    or $COLUMNS) where they can."""
    if width is None:
        if sys.stdout.isatty() or "COLUMNS" in os.environ:
            width = shutil.get_terminal_size().columns
        else:
            width = sys.maxsize
    header = ["MODULE TYPE", "DISPLAY NAME", "ENCRYPTED", "DATE-TIME", "JSON", "REPLICATED"]
    rows: List[List[str]] = []
    has_system = False
    for kind, entry in summary.items():
        is_system = kind in SYSTEM_MODULES and "encrypted_fields" not in entry
        has_system = has_system or is_system
        rows.append(
            [
                _text(kind) + (" *" if is_system else ""),
                _text(entry.get("display_name")),
                _fields(entry.get("encrypted_fields", [])),
                _fields(entry.get("datetime_fields", [])),
                _fields(entry.get("json_field", [])),
                _replicated(entry),
            ]
        )

    def wrapped(limits: Mapping[int, int]) -> List[List[List[str]]]:
        return [
            [
                (
                    textwrap.wrap(cell, limits[i], break_on_hyphens=False, break_long_words=False)
                    if i in limits
                    else [cell]
                )
                or [""]
                for i, cell in enumerate(row)
            ]
            for row in rows
        ]

    def column_widths(table: List[List[List[str]]]) -> List[int]:
        widths = [len(h) for h in header]
        for row in table:
            for i, cell in enumerate(row):
                widths[i] = max([widths[i]] + [len(text) for text in cell])
        return widths

    # Narrow the widest list column, one step at a time, until the table fits.
    table = wrapped({})
    widths = column_widths(table)
    limits = {i: widths[i] for i in LIST_COLUMNS}
    while sum(widths) + 2 * (len(widths) - 1) > width:
        widest = max(LIST_COLUMNS, key=lambda i: widths[i])
        if widths[widest] <= MIN_LIST_WIDTH:
            break
        limits[widest] = widths[widest] - 1
        table = wrapped(limits)
        widths = column_widths(table)

    def line(parts: Sequence[str]) -> str:
        return "  ".join(p.ljust(w) for p, w in zip(parts, widths)).rstrip()

    tall = any(len(cell) > 1 for row in table for cell in row)
    out = [line(header), line(["-" * w for w in widths])]
    for index, row in enumerate(table):
        if tall and index:
            out.append("")
        for k in range(max(len(cell) for cell in row)):
            out.append(line([cell[k] if k < len(cell) else "" for cell in row]))
    modules = sum(1 for row in rows if not row[0].endswith(" *"))
    out.append("")
    out.append(
        "%d module type%s" % (modules, "" if modules == 1 else "s")
        + ("; * system module (one entry shared by all four)" if has_system else "")
    )
    return "\n".join(out) + "\n"


def _error(message: object) -> None:
    print("%s: error: %s" % (PROG, message), file=sys.stderr)


def _write(text: str) -> int:
    """Prints `text`; the exit status for a reader that went away, as
    `python -m json.tool` gives it, else 0."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError as exc:
        # Nothing more can reach the reader; keep the interpreter's own flush
        # at exit from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return exc.errno or 1
    return 0


def _reconfigure_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["diff"]:
        return _diff_main(arguments[1:])
    parser = _parser()
    args = parser.parse_args(arguments)
    sources = [args.file is not None, args.host is not None, args.config is not None]
    if sum(sources) != 1:
        parser.error("give one source: FILE, --host HOST or --config INI")
    requester = _check_live(parser, args)
    _reconfigure_streams()
    try:
        if requester is None:
            summary = _summary_of_document(_read_export(args.file), args.quiet)
        else:
            summary = _summary_of_platform(args, requester)
    except (Failure, RequestError, ConfigError) as exc:
        _error(exc)
        return 1
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    if args.json:
        text = json.dumps(summary, indent=2, ensure_ascii=False) + "\n"
    else:
        text = render_table(summary)
    return _write(text)


def _side(name: str, quiet: bool) -> diff.Summary:
    """One side of `diff` from a file or standard input: a summary saved with
    --json as it is, an export through the module."""
    label = label_of(name)
    document = read_json(name)
    kind = diff.kind_of(document)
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
    requester = _check_live(parser, args)
    _reconfigure_streams()
    try:
        old = _side(args.old, args.quiet)
        if requester is not None:
            new = _plain(_summary_of_platform(args, requester))
        else:
            new = _side(args.new, args.quiet)
    except (Failure, RequestError, ConfigError) as exc:
        _error(exc)
        return DIFF_TROUBLE
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    difference = diff.compare(old, new)
    if args.json:
        text = json.dumps(difference, indent=2, ensure_ascii=False) + "\n"
    else:
        text = diff.render_table(difference)
    return _write(text) or (1 if diff.differs(difference) else 0)
