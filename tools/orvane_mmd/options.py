"""The command's parsers, their options and the checks of their values."""

from __future__ import annotations

import argparse
import re
import sys
from typing import TYPE_CHECKING

from orvane_mmd import host, output, settings, table
from orvane_mmd.version import VERSION

if TYPE_CHECKING:
    from typing import Any, Callable, NoReturn, Optional, Sequence, Tuple

PROG = output.PROG
USAGE = 2
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\Z"  # (compiled where a live run uses it)
_PATH = r"[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*\Z"


def host_problem(text: str) -> Optional[str]:
    """What is wrong with `text` as NAME[:PORT] or [IPV6][:PORT], or None."""
    if not text or "/" in text:
        return "takes a host name, with :PORT if needed, without https:// or a path"
    shown = table.quoted(text)
    if any(c <= " " or c == "\x7f" for c in text):
        return "%s holds a space or a control character" % shown
    brackets = "%s: an IPv6 address goes in brackets, as in [::1]:8443" % shown
    name, port = text, None
    if text.startswith("["):
        end = text.find("]")
        name, rest = text[1:end], text[end + 1:]
        if end < 0 or (rest and not rest.startswith(":")):
            return brackets
        port = rest[1:] if rest else None
        import ipaddress  # only for a host in brackets

        try:
            if "%" in name:  # a zone, which a URL cannot hold as it is
                raise ValueError(name)
            ipaddress.IPv6Address(name)
        except ValueError:
            return "%s: %s is not an IPv6 address" % (shown, table.quoted(name))
    elif text.count(":") > 1:
        return brackets
    else:
        if ":" in text:
            name, _, port = text.partition(":")
        labels = name[:-1].split(".") if name.endswith(".") else name.split(".")
        if any(len(label) > 63 for label in labels):  # (the limit of a DNS label)
            return "%s: %s is not a host name: a label between dots has at most 63 " \
                "characters" % (shown, table.quoted(name))
        if not all(re.match(_LABEL, label) for label in labels) or len(name) > 253:
            return "%s: %s is not a host name (letters, digits, '-' and '.')" % (
                shown, table.quoted(name))
    if port is not None and not (port.isdigit() and port.isascii() and 1 <= int(port) <= 65535):
        return "%s: the port must be a number from 1 to 65535, not %s" % (
            shown, table.quoted(port))
    return None


def parse_prefix(text: str) -> str:
    # (The URL is "https://" + host + prefix + "model_metadatas".)
    if not (text.startswith("/") and text.endswith("/")):
        raise argparse.ArgumentTypeError(
            "must begin and end with '/', as in /api/3/, not %r" % (text,))
    if not re.match(_PATH, text):
        raise argparse.ArgumentTypeError(
            "may hold only the characters of a URL path (letters, digits and "
            "-._~!$&'()*+,;=:@%%/), not %s" % table.quoted(text))
    return text


def _option(setting: settings.Setting) -> Callable[[str], Any]:
    # (argparse would say "invalid option value" for a ValueError.)
    def option(text: str) -> Any:
        try:
            return setting.parse(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    return option


class Parser(argparse.ArgumentParser):
    """argparse's, writing as the command's output does, its messages escaped."""

    _output_status = 0

    def __init__(self, exit_statuses: Sequence[Tuple[int, str]], **kwargs: Any) -> None:
        super().__init__(prog=PROG, formatter_class=self._formatter, **kwargs)
        self.exit_statuses = exit_statuses

    def _formatter(self, prog: str) -> argparse.HelpFormatter:
        # (argparse's own width, without the shutil that it imports for it.)
        return argparse.HelpFormatter(prog, width=table.columns() - 2)

    def format_help(self) -> str:
        text = super().format_help()
        import textwrap

        width = max(table.columns() - 2, 40)
        column = max(len(str(status)) for status, _ in self.exit_statuses) + 4
        lines = ["", "exit status:"]
        for status, when in self.exit_statuses:
            lines += textwrap.wrap(when, width, initial_indent=("  %d" % status).ljust(column),
                                   subsequent_indent=" " * column, break_on_hyphens=False)
        return text + "\n".join(lines) + "\n"

    # (argparse's own writer, which its help, usage and version go through:
    # overridden for the exit statuses that the README promises, 32 where
    # the reader of --help goes away, and for a stderr that never raises.)
    def _print_message(self, message: str, file: Any = None) -> None:
        if not message:
            return
        if file is None or file is sys.stderr:
            output.stderr(message)
        else:
            self._output_status = self._output_status or output.write(message)

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(USAGE, "%s: error: %s\n" % (self.prog, table.printable(message)))

    def exit(self, status: int = 0, message: Optional[str] = None) -> NoReturn:
        if message:
            self._print_message(message, sys.stderr)
        sys.exit(status or self._output_status)


def _add_options(parser: Parser, live_title: str, what: str) -> None:
    live = parser.add_argument_group(live_title)
    live.add_argument("--host", help="the record API's host, e.g. records.dravix.example, "
                      "HOST:PORT or [IPV6]:PORT")
    live.add_argument("--config", metavar="INI", help="read the host from this INI file: key "
                      "'%s' of section [%s]" % (host.KEY, host.SECTION))
    live.add_argument("--prefix", type=parse_prefix, help="the record API's path under the "
                      "host, with both slashes (default: %s)" % host.API_PREFIX)
    for setting, metavar in ((settings.CA_FILE, "PEM"), (settings.TIMEOUT, "SECONDS"),
                             (settings.MAX_BYTES, "N")):
        # (A CA file's path is taken as it is.)
        live.add_argument(str(setting.option), metavar=metavar,
                          type=str if setting is settings.CA_FILE else _option(setting),
                          help="%s (default: $%s, else %s)" % (
                              setting.meaning, setting.variable, setting.shown_default))
    out = parser.add_argument_group("output")
    out.add_argument("--json", action="store_true", help="print the %s as JSON" % what)
    out.add_argument("-q", "--quiet", action="store_true", help="no progress on stderr")


def summary_parser(exit_statuses: Sequence[Tuple[int, str]]) -> Parser:
    parser = Parser(
        exit_statuses,
        description="Print the module metadata summary of a platform: for every module type "
        "its display name, its encrypted, date-time and JSON fields, and whether its records "
        "are replicated to peers.  The model metadata comes from a saved export (FILE) or "
        "from the platform's record API (--host or --config).",
        epilog="The live API is reached over HTTPS with certificate verification; a bearer "
        "token, if the API needs one, is read from the environment variable %s.  To compare "
        "two summaries: %s diff OLD NEW (see %s diff --help)."
        % (settings.TOKEN.variable, PROG, PROG))
    parser.add_argument("file", nargs="?", metavar="FILE",
                        help="a saved model-metadata export (JSON); '-' reads standard input")
    _add_options(parser, "live platform", "summary")
    parser.add_argument(
        "--self-test", action="store_true",
        help="summarise the bundled sample export with the installed module, compare the "
        "result with its expected summary, and print one line")
    parser.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    return parser


def diff_parser(exit_statuses: Sequence[Tuple[int, str]]) -> Parser:
    parser = Parser(
        exit_statuses, usage="%(prog)s diff [options] OLD [NEW | --host HOST | --config INI]",
        description="Compare two module metadata summaries: the module types added and "
        "removed, and per module the names that entered or left %s, %s and %s, and a change "
        "of display_name or peer_replicable.  The modules that need a re-index (a name "
        "entered one of the three lists) come first.  Each side is a saved model-metadata "
        "export or a summary saved with '%s --json', told apart by their shape; '-' reads "
        "standard input (on one side only).  The NEW side can be a live platform."
        % (host.LISTS + (PROG,)))
    parser.add_argument("old", metavar="OLD", help="the summary before (a file, or '-')")
    parser.add_argument("new", metavar="NEW", nargs="?",
                        help="the summary after (a file, or '-')")
    _add_options(parser, "live platform as NEW", "difference")
    return parser
