"""``orvane-mmd``: the module metadata summary of a platform, as a table.

``orvane-mmd FILE`` (``-``: standard input), ``--host HOST`` or ``--config
INI`` runs ``orvane.helpers.helper.get_mmd_meta()`` over a saved export or
a live platform and prints one row per module type (``--json``: the summary
itself); ``orvane-mmd diff OLD NEW`` compares two summaries; ``--self-test``
checks the installed module against the bundled export.  A failure prints
one line; the exit statuses are ``EXIT_STATUSES`` and ``DIFF_EXIT_STATUSES``.

The parsers are in :mod:`orvane_mmd.options`, the output in
:mod:`orvane_mmd.output`, the sources in :mod:`orvane_mmd.source`.  A FILE's
path imports neither the request function (urllib3, ssl) nor
:mod:`orvane_mmd.diff`.
"""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING

from orvane_mmd import document, host, output, settings, source
from orvane_mmd.config import ConfigError
from orvane_mmd.document import Failure
from orvane_mmd.options import USAGE, diff_parser, host_problem, summary_parser
from orvane_mmd.output import FAILED, PROG

if TYPE_CHECKING:
    import argparse
    from typing import Any, Optional, Sequence, Tuple, Type

    from orvane_mmd.diff import Summary

# The exit statuses (EXIT_STATUSES below says when each is given): a
# failure; `diff`'s "different" and its failure; argparse's for a bad option
# or setting; the errno of a broken pipe, as `python -m json.tool` exits; an
# interrupt.
DIFFERENT = 1
DIFF_TROUBLE = 2
BROKEN_PIPE = 32
INTERRUPTED = 130

# The bundled sample export and its expected summary, installed beside this
# module for --self-test.
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
SELF_TEST_EXPORT = os.path.join(DATA, "model_metadatas.json")
SELF_TEST_SUMMARY = os.path.join(DATA, "model_metadatas.summary.json")

# The options that only a live fetch uses, as `args` names them.
LIVE_ONLY = (("--prefix", "prefix"), ("--ca-file", "ca_file"), ("--timeout", "timeout"))
# What --self-test takes nothing of: every source and option.
NOT_FOR_SELF_TEST = (("FILE", "file"), ("--host", "host"), ("--config", "config")) + LIVE_ONLY + (
    ("--max-bytes", "max_bytes"), ("--json", "json"), ("--quiet", "quiet"))

# Each exit status and when the command gives it, as --help lists them (and
# the README's tables, which tests/test_cli.py holds to these).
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    try:
        if arguments[:1] == ["diff"]:
            return _diff_main(arguments[1:])
        return _summary_main(arguments)
    except KeyboardInterrupt:
        output.say(False, "interrupted")
        return INTERRUPTED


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
        return int(args.max_bytes)
    text = os.environ.get(settings.MAX_BYTES.variable, "")
    if not text.strip():
        return settings.DEFAULT_MAX_BYTES
    try:
        return int(settings.parse_max_bytes(text))
    except ValueError as exc:
        parser.error("%s %s" % (settings.MAX_BYTES.variable, exc))


def _live(parser: argparse.ArgumentParser,
          args: argparse.Namespace) -> Tuple[Any, Any, Tuple[Type[BaseException], ...]]:
    """The request function of a live source, its progress line, and the
    failures that end the command with one line, the request's among them."""
    progress = None if args.quiet else source.Progress()
    made = source.requester(parser.error, args, progress)
    from orvane_mmd.request.errors import RequestError

    return made, progress, (Failure, ConfigError, RequestError)


def _summary_main(arguments: Sequence[str]) -> int:
    parser = summary_parser(EXIT_STATUSES)
    args = parser.parse_args(arguments)
    if args.self_test:
        given = [option for option, name in NOT_FOR_SELF_TEST
                 if getattr(args, name) not in (None, False)]
        if given:
            parser.error("--self-test is given alone, not with %s" % " or ".join(given))
        output.reconfigure_streams()
        return _self_test()
    if (args.file is not None) + (args.host is not None) + (args.config is not None) != 1:
        parser.error("give one source: FILE, --host HOST or --config INI")
    live = args.file is None
    _check_options(parser, args, live, saved="a FILE")
    output.reconfigure_streams()
    failures: Tuple[Type[BaseException], ...] = (Failure, ConfigError)
    try:
        if live:
            requester, progress, failures = _live(parser, args)
            summary = source.summary_of_platform(args, requester, progress)
        else:
            summary = source.summary_of_document(
                source.read_export(args.file, _input_limit(parser, args)), args.quiet)
    except source.BadSetting as exc:
        parser.error(str(exc))
    except failures as exc:
        output.error(exc)
        return FAILED
    if args.json:
        return output.write_json(summary)
    try:
        text = output.render_table(summary)
    except RecursionError:
        output.error("cannot write the output: a value is nested too deep")
        return FAILED
    return output.write(text)


def _plain(summary: Any) -> Summary:
    """`summary` as it would read back from its JSON, so that a summary made
    here compares like one saved with --json."""
    import msgspec

    try:
        plain: Summary = msgspec.json.decode(msgspec.json.encode(summary))
    except RecursionError:
        raise Failure("a value of the summary is nested too deep to compare") from None
    return plain


def _side(name: str, quiet: bool, limit: int) -> Summary:
    """One side of `diff` from a file or standard input (of at most `limit`
    bytes): a summary saved with --json as it is, an export through the
    module."""
    from orvane_mmd import diff

    label = document.label_of(name)
    found = document.read_json(name, limit)
    kind = document.kind_of(found)
    if kind == "summary":
        return diff.check_summary(found, label)
    if kind != "export":
        raise Failure(
            "%s is neither a model-metadata export (an object with 'hydra:member') nor a "
            "summary saved with '%s --json' (an object of module entries)" % (label, PROG))
    try:
        return _plain(source.summary_of_document(found, quiet))
    except Failure as exc:
        raise Failure("%s: %s" % (label, exc)) from None


def _diff_main(argv: Sequence[str]) -> int:
    from orvane_mmd import diff

    parser = diff_parser(DIFF_EXIT_STATUSES)
    args = parser.parse_args(argv)
    if (args.new is not None) + (args.host is not None) + (args.config is not None) != 1:
        parser.error("give one NEW side: NEW, --host HOST or --config INI")
    if args.old == "-" and args.new == "-":
        parser.error("'-' (standard input) can stand on one side only")
    live = args.new is None
    _check_options(parser, args, live, saved="two saved sides")
    output.reconfigure_streams()
    failures: Tuple[Type[BaseException], ...] = (Failure, ConfigError)
    try:
        if live:
            requester, progress, failures = _live(parser, args)
            old = _side(args.old, args.quiet, requester.max_bytes)
            new = _plain(source.summary_of_platform(args, requester, progress))
        else:
            limit = _input_limit(parser, args)
            old = _side(args.old, args.quiet, limit)
            new = _side(args.new, args.quiet, limit)
        difference = diff.compare(old, new)
        text = None if args.json else diff.render_table(difference)
    except source.BadSetting as exc:
        parser.error(str(exc))
    except RecursionError:
        output.error("cannot compare the summaries: a value is nested too deep")
        return DIFF_TROUBLE
    except failures as exc:
        output.error(exc)
        return DIFF_TROUBLE
    status = output.write_json(difference, DIFF_TROUBLE) if text is None else output.write(
        text, DIFF_TROUBLE)
    return status or (DIFFERENT if diff.differs(difference) else 0)


def _self_test() -> int:
    """Summarises the bundled export with the installed module and the
    stand-in host, and compares the result with the bundled summary; the
    exit status, as for the command's other output."""
    import msgspec

    try:
        found = source.read_export(SELF_TEST_EXPORT)
        expected = document.read_json(SELF_TEST_SUMMARY)
        summary = _plain(source.summary_of_document(found, quiet=True))
    except Failure as exc:
        output.error("self-test failed: %s" % exc)
        return FAILED
    module = sys.modules[host.MODULE_NAME]
    where = "%s (%s)" % (host.MODULE_NAME, getattr(module, "__file__", "built in"))
    if msgspec.json.encode(summary) != msgspec.json.encode(expected):
        from orvane_mmd import diff

        output.error("self-test failed: %s gave a summary of the bundled export that differs "
                     "from the expected one: %s"
                     % (where, diff.describe(diff.compare(expected, summary))))
        return FAILED
    return output.write("%s: self-test passed: %s gave the expected summary of the bundled "
                        "export (%d module records)\n"
                        % (PROG, where, len(found["hydra:member"])))
