"""``orvane-mmd`` and ``orvane-mmd diff``.  A FILE's run imports neither
urllib3, ssl nor :mod:`orvane_mmd.diff`."""

from __future__ import annotations

import gc
import os
import sys
import time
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

DIFFERENT = 1
DIFF_TROUBLE = 2
BROKEN_PIPE = 32  # (the errno of a broken pipe, as `python -m json.tool` exits)
INTERRUPTED = 130

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples")
SELF_TEST_EXPORT = os.path.join(DATA, "model_metadatas.json")
SELF_TEST_SUMMARY = os.path.join(DATA, "model_metadatas.summary.json")

LIVE_ONLY = (("--prefix", "prefix"), ("--ca-file", "ca_file"), ("--timeout", "timeout"))
# What --self-test takes nothing of: every source and option.
NOT_FOR_SELF_TEST = (("FILE", "file"), ("--host", "host"), ("--config", "config")) + LIVE_ONLY + (
    ("--max-bytes", "max_bytes"), ("--json", "json"), ("--quiet", "quiet"))

_BOTH = ((BROKEN_PIPE, "the reader of the output went away (EPIPE)"),
         (INTERRUPTED, "interrupted"))
EXIT_STATUSES: Tuple[Tuple[int, str], ...] = (
    (0, "the summary was printed (--self-test: when it matched)"),
    (FAILED, "an input or the fetch failed, the output could not be written, or the "
             "self-test did not match, with one '%s: error: ...' line" % PROG),
    (USAGE, "a bad option or setting"),
) + _BOTH
DIFF_EXIT_STATUSES: Tuple[Tuple[int, str], ...] = (
    (0, "the summaries are the same"),
    (DIFFERENT, "the summaries differ"),
    (DIFF_TROUBLE, "a usage error, a bad setting, an input that cannot be read, a failed "
                   "fetch or an output that cannot be written, with one '%s: error: ...' line"
                   % PROG),
) + _BOTH


def main(argv: Optional[Sequence[str]] = None) -> int:
    started = time.monotonic()  # (a live run's one deadline counts from here)
    arguments = list(sys.argv[1:] if argv is None else argv)
    is_diff = arguments[:1] == ["diff"]
    try:
        return _diff_main(arguments[1:], started) if is_diff else _summary_main(
            arguments, started)
    except KeyboardInterrupt:
        output.say(False, "interrupted")
        return INTERRUPTED
    except _failures() as exc:  # (one line; a bad setting's without the usage block)
        output.error(exc)
        return DIFF_TROUBLE if is_diff else getattr(exc, "exit_status", FAILED)
    finally:
        gc.unfreeze()  # (what document.decode froze)


def _failures() -> Tuple[Type[BaseException], ...]:
    # (The request's errors only once its module is loaded: a FILE's run does not.)
    errors = sys.modules.get("orvane_mmd.request.errors")
    return (Failure, ConfigError) + ((errors.RequestError,) if errors is not None else ())


def _start(parser: argparse.ArgumentParser, args: argparse.Namespace, saved_side: Any,
           one: str, saved: str, started: float) -> Optional[float]:
    """A live run's one deadline (None: saved sides), the options checked."""
    if (saved_side is not None) + (args.host is not None) + (args.config is not None) != 1:
        parser.error(one)
    live = saved_side is None
    if args.host is not None:
        found = host_problem(args.host)
        if found is not None:
            parser.error("--host " + found)
    if not live:
        given = [option for option, name in LIVE_ONLY if getattr(args, name) is not None]
        if given:
            parser.error("%s %s only for a live fetch (--host or --config), not for %s" % (
                " and ".join(given), "is" if len(given) == 1 else "are", saved))
    output.reconfigure_streams()
    return started + float(_setting(args.timeout, settings.TIMEOUT)) if live else None


def _setting(value: Any, setting: settings.Setting) -> Any:
    text = os.environ.get(setting.variable, "")
    if value is not None or not text.strip():
        return setting.default if value is None else value
    try:
        return setting.parse(text)
    except ValueError as exc:
        raise source.BadSetting("%s %s" % (setting.variable, exc)) from None


def _summary_main(arguments: Sequence[str], started: float) -> int:
    parser = summary_parser(EXIT_STATUSES)
    args = parser.parse_args(arguments)
    if args.self_test:
        given = [option for option, name in NOT_FOR_SELF_TEST
                 if getattr(args, name) not in (None, False)]
        if given:
            parser.error("--self-test is given alone, not with %s" % " or ".join(given))
        output.reconfigure_streams()
        return _self_test()
    deadline = _start(parser, args, args.file,
                      "give one source: FILE, --host HOST or --config INI", "a FILE", started)
    if deadline is not None:
        summary = source.summary_of_platform(args, source.requester(args, deadline), deadline)
    else:
        summary = source.summary_of_saved(
            source.read_export(args.file, _setting(args.max_bytes, settings.MAX_BYTES)), args.quiet)
    if args.json:
        return output.write_json(summary)
    try:
        text = output.render_table(summary)
    except RecursionError:
        output.error("cannot write the output: a value is nested too deep")
        return FAILED
    return output.write(text)


def _plain(summary: Any) -> Summary:
    """`summary` as it reads back from its JSON, to compare like a saved one."""
    import msgspec

    try:
        plain: Summary = msgspec.json.decode(msgspec.json.encode(summary))
    except RecursionError:
        raise Failure("a value of the summary is nested too deep to compare") from None
    return plain


def _side(name: str, quiet: bool, limit: int, deadline: Optional[float] = None) -> Summary:
    from orvane_mmd import diff

    saved = source.read_export(name, limit, deadline, summaries=True)
    if document.kind_of(saved.document) == "summary":
        return diff.check_summary(saved.document, saved.label)
    summary = source.summary_of_saved(saved, quiet, labelled=True)
    try:
        return _plain(summary)
    except Failure as exc:
        raise Failure("%s: %s" % (saved.label, exc)) from None


def _diff_main(argv: Sequence[str], started: float) -> int:
    from orvane_mmd import diff

    parser = diff_parser(DIFF_EXIT_STATUSES)
    args = parser.parse_args(argv)
    if args.old == "-" and args.new == "-":
        parser.error("'-' (standard input) can stand on one side only")
    deadline = _start(parser, args, args.new,
                      "give one NEW side: NEW, --host HOST or --config INI", "two saved sides",
                      started)
    try:
        if deadline is not None:
            requester = source.requester(args, deadline)
            old = _side(args.old, args.quiet, requester.max_bytes, deadline)
            new = _plain(source.summary_of_platform(args, requester, deadline))
        else:
            limit = _setting(args.max_bytes, settings.MAX_BYTES)
            old = _side(args.old, args.quiet, limit)
            new = _side(args.new, args.quiet, limit)
        difference = diff.compare(old, new)
        text = None if args.json else diff.render_table(difference)
    except RecursionError:
        output.error("cannot compare the summaries: a value is nested too deep")
        return DIFF_TROUBLE
    status = output.write_json(difference, DIFF_TROUBLE) if text is None else output.write(
        text, DIFF_TROUBLE)
    return status or (DIFFERENT if diff.differs(difference) else 0)


def _self_test() -> int:
    import msgspec

    try:
        found = source.read_export(SELF_TEST_EXPORT)
        count = len(found.document["hydra:member"])
        expected = document.Saved(SELF_TEST_SUMMARY).document
        summary = _plain(source.summary_of_saved(found, quiet=True))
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
                        % (PROG, where, count))
