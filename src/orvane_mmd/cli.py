"""``orvane-mmd``: the module metadata summary of a platform, as a table.

Runs ``orvane.helpers.helper.get_mmd_meta()`` with a host made from the
command line, either over a saved model-metadata export::

    orvane-mmd examples/model_metadatas.json
    curl ... | orvane-mmd -

or live against a platform's record API over HTTPS::

    orvane-mmd --host records.dravix.example [--prefix /api/3/] [--ca-file CA.pem]
    orvane-mmd --config /etc/search/dravix.ini

and prints one row per module type (``--json``: the summary itself).
A bearer token for the live API is read from ``ORVANE_MMD_TOKEN``.
Progress goes to stderr; a failure prints one line and exits with 1.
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

from orvane_mmd import __version__, host
from orvane_mmd.communicator import (
    DEFAULT_TIMEOUT,
    ENV_TOKEN,
    RequestError,
    Requester,
    shown_url,
)
from orvane_mmd.config import ConfigError, IniConfig

if TYPE_CHECKING:
    from orvane.helpers.helper import Summary

PROG = "orvane-mmd"
SECTION, KEY = "dravix", "host"
SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")
# The columns of field lists, which wrap to fit the terminal, down to this
# width.
LIST_COLUMNS = (2, 3, 4)
MIN_LIST_WIDTH = 16


class Failure(Exception):
    """A failure that ends the command with one line on stderr."""


class _FixedHost:
    """``config`` for a live fetch: the host given on the command line."""

    def __init__(self, host_name: str) -> None:
        self.host_name = host_name

    def get(self, section: str, key: str) -> str:
        if (section, key) != (SECTION, KEY):
            raise ConfigError("no setting %r in section [%s] on the command line" % (key, section))
        return self.host_name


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
            "token, if the API needs one, is read from the environment variable %s." % ENV_TOKEN
        ),
    )
    parser.add_argument(
        "file",
        nargs="?",
        metavar="FILE",
        help="a saved model-metadata export (JSON); '-' reads standard input",
    )
    live = parser.add_argument_group("live platform")
    live.add_argument("--host", help="the record API's host, e.g. records.dravix.example or HOST:PORT")
    live.add_argument(
        "--config",
        metavar="INI",
        help="read the host from this INI file: key 'host' of section [dravix]",
    )
    live.add_argument(
        "--prefix",
        default=host.API_PREFIX,
        help="the record API's path under the host (default: %(default)s)",
    )
    live.add_argument(
        "--ca-file",
        metavar="PEM",
        help="trust these certificate authorities instead of the system's",
    )
    live.add_argument(
        "--timeout",
        type=float,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help="connect and read timeout (default: %(default)s)",
    )
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the summary as JSON")
    out.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    return parser


def _say(quiet: bool, message: str) -> None:
    if not quiet:
        print("%s: %s" % (PROG, message), file=sys.stderr, flush=True)


def _read_export(name: str) -> Any:
    label = "standard input" if name == "-" else name
    try:
        if name == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as stream:
                raw = stream.read()
    except OSError as exc:
        raise Failure("cannot read %s: %s" % (label, exc.strerror or exc)) from None
    try:
        document = json.loads(raw)
    except ValueError as exc:
        raise Failure("%s is not valid JSON: %s" % (label, exc)) from None
    if not isinstance(document, dict):
        raise Failure(
            "%s is not a model-metadata document: expected a JSON object, found %s"
            % (label, type(document).__name__)
        )
    return document


def _watch(
    request: Callable[..., Any], quiet: bool, live: bool
) -> Callable[..., Any]:
    """`request` as the module's ``_make_request``, reporting on stderr."""

    def _make_request(
        method: str,
        url: str,
        body: Any = None,
        headers: Optional[Mapping[str, str]] = None,
        allow_503: bool = False,
    ) -> Any:
        if live:
            _say(quiet, "fetching the model metadata: %s %s" % (method.upper(), shown_url(url)))
        start = time.monotonic()
        document = request(method, url, body=body, headers=headers, allow_503=allow_503)
        if isinstance(document, dict):
            members = document.get("hydra:member")
            count = len(members) if isinstance(members, list) else 0
            if live:
                _say(
                    quiet,
                    "received %d module record%s in %.2f s"
                    % (count, "" if count == 1 else "s", time.monotonic() - start),
                )
            if not document.get("hydra:totalItems"):
                _say(
                    quiet,
                    "warning: the document reports no module records (no true "
                    "'hydra:totalItems'); only the system modules are listed",
                )
        return document

    return _make_request


def _summarise(args: argparse.Namespace) -> "Summary":
    config: host.Config
    if args.file is not None:
        document = _read_export(args.file)
        config = _FixedHost("saved-export.invalid")
        prefix = host.API_PREFIX

        def request(method: str, url: str, **_: Any) -> Any:
            return document

        make_request = _watch(request, args.quiet, live=False)
    else:
        config = IniConfig(args.config) if args.config else _FixedHost(args.host)
        prefix = args.prefix
        requester = Requester(
            ca_file=args.ca_file,
            token=os.environ.get(ENV_TOKEN) or None,
            timeout=args.timeout,
        )
        make_request = _watch(requester, args.quiet, live=True)

    host.install(config, make_request, api_prefix=prefix)
    try:
        from orvane.helpers import helper
    except ImportError as exc:
        raise Failure("cannot load %s: %s" % (host.MODULE_NAME, exc)) from None
    return helper.get_mmd_meta()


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


def _describe(exc: BaseException) -> str:
    if isinstance(exc, KeyError):
        return "the model metadata is malformed: a record lacks the key %r" % (
            exc.args[0] if exc.args else None,
        )
    if isinstance(exc, (AttributeError, TypeError, ValueError)):
        return "the model metadata is malformed: %s" % (exc,)
    return "%s: %s" % (type(exc).__name__, exc)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    sources = [args.file is not None, args.host is not None, args.config is not None]
    if sum(sources) != 1:
        parser.error("give one source: FILE, --host HOST or --config INI")
    if args.host is not None and (not args.host or "/" in args.host):
        parser.error("--host takes a host name, with :PORT if needed, without https:// or a path")
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
    try:
        summary = _summarise(args)
        if args.json:
            text = json.dumps(summary, indent=2, ensure_ascii=False) + "\n"
        else:
            text = render_table(summary)
    except (Failure, RequestError, ConfigError) as exc:
        print("%s: error: %s" % (PROG, exc), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    except Exception as exc:  # the module's own errors, for a malformed document
        print("%s: error: %s" % (PROG, _describe(exc)), file=sys.stderr)
        return 1
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    return 0
