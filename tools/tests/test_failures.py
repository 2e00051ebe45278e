"""Every way the orvane-mmd command can fail, for both commands: one line,
the documented exit status, no traceback, and the token in no output.

Each trigger runs as `orvane-mmd SOURCE...` and as `orvane-mmd diff EXPORT
SOURCE...` (the trigger on the NEW side).  A bad option or setting exits 2
from both; an input or a fetch that fails exits 1, and 2 from `diff`, where
1 means "different".
"""

import json
import os
import subprocess

import pytest

from command import COMMAND
from https_platform import EXPORT, clean_env, live_fetch_only
from support import EMULATED, SYSTEM_NAMES

SECRET = "tok-SECRET-83c1f2"
USAGE, SETTING, FAILED = "usage", "setting", "failed"
# A row's `diff` words: the same as the command's, or none (the trigger is
# not a failure for `diff`).
SAME, NOT_FOR_DIFF = "same", None

NESTED = '{"hydra:totalItems": 1, "hydra:member": ' + "[" * 2000 + "]" * 2000 + "}"
MEMBER = {"type": "alerts", "displayName": "Alerts", "attributes": []}


def export(*members, **keys):
    return json.dumps(dict({"hydra:totalItems": len(members), "hydra:member": list(members)},
                           **keys))


class Trigger:
    """`source`: the arguments after the command ({file}: a file holding
    `file`, {host}: the test platform, {ca}: its CA file); `env`: settings,
    with ORVANE_MMD_TOKEN the secret unless it sets its own; `body`: the
    platform's answer; `closed`: a standard stream (0, 1) that the command
    finds closed; `status`: the status of the platform's answer."""

    def __init__(self, source, kind, words, diff=SAME, file=None, env=None, body=None,
                 closed=None, status=200):
        self.source, self.kind, self.words, self.diff = source, kind, words, diff
        self.file, self.env, self.body, self.closed = file, dict(env or {}), body, closed
        self.status = status


LIVE = ["--host", "{host}", "--ca-file", "{ca}"]


def proxy(url):
    return Trigger(LIVE, SETTING, None, env={"https_proxy": url})


TRIGGERS = {
    # Inputs.
    # Refused by the decoder, or (where the interpreter's decoder goes that
    # deep) as malformed: either way in words.
    "file nested 2,000 deep": Trigger(["{file}"], FAILED, None, file=NESTED),
    "NaN in a file": Trigger(["{file}"], FAILED, "is not valid JSON: JSON is malformed: invalid character (byte 29)",
                             file='{"hydra:totalItems": 0, "x": NaN}'),
    "empty file": Trigger(["{file}"], FAILED, "is not valid JSON: empty: no JSON document",
                          file=" \n"),
    "not an export": Trigger(["{file}"], FAILED, "{file} is not a model-metadata export: it "
                             "has neither 'hydra:member' nor 'hydra:totalItems'",
                             diff="{file} is neither a model-metadata export",
                             file='{"foo": 1}'),
    "a saved summary": Trigger(["{file}"], FAILED, "{file} looks like a summary saved with "
                               "'orvane-mmd --json', not a model-metadata export; to compare two "
                               "summaries: orvane-mmd diff OLD NEW", diff=NOT_FOR_DIFF,
                               file=(EXPORT.parent / "model_metadatas.summary.json").read_text()),
    "a type that is a number": Trigger(
        ["{file}"], FAILED, "hydra:member[1]: 'type' is the number 1, which cannot name a "
        "module type", file=export(MEMBER, dict(MEMBER, type=1))),
    "types 1 and \"1\"": Trigger(
        ["{file}"], FAILED, "hydra:member[0]: 'type' is the number 1, which cannot name a "
        "module type", file=export(dict(MEMBER, type=1), dict(MEMBER, type="1"))),
    "a name that is a number": Trigger(
        ["{file}"], FAILED, "module type \"alerts\": 'encrypted_fields' holds the number 5, "
        "which cannot name a field",
        file=export(dict(MEMBER, attributes=[{"name": 5, "encrypted": True}]))),
    "stdin closed": Trigger(["-"], FAILED, "cannot read standard input: it is closed",
                            closed=0),
    "stdout closed": Trigger([str(EXPORT)], FAILED, "cannot write the output: standard output"
                             " is closed", closed=1),
    "an endless file": Trigger(["/dev/zero"], FAILED, "cannot read /dev/zero: it is larger than"
                               " the limit of 268435456 bytes (--max-bytes,"
                               " ORVANE_MMD_MAX_BYTES)"),
    "an endless --config": Trigger(["--config", "/dev/zero"], FAILED, "cannot read configuration"
                                   " file /dev/zero (looking for key 'host' in section [dravix]):"
                                   " it is larger than the limit of 268435456 bytes"),
    "a file over --max-bytes": Trigger(["{file}", "--max-bytes", "1KiB"], FAILED,
                                       "it is larger than the limit of 1024 bytes",
                                       file=export(MEMBER) + " " * 1024),
    "a file over $ORVANE_MMD_MAX_BYTES": Trigger(
        ["{file}"], FAILED, "it is larger than the limit of 1024 bytes",
        file=export(MEMBER) + " " * 1024, env={"ORVANE_MMD_MAX_BYTES": "1KiB"}),
    # The name shows escaped: a bidirectional override, an escape sequence.
    "a path that does not print": Trigger(["{tmp}/\u202ea\x1b[2J.json"], FAILED,
                                          r"cannot read {tmp}/\u202ea\x1b[2J.json: No such file"),
    "a --config path that does not print": Trigger(
        ["--config", "{tmp}/\u202ea\x1b[2J.ini"], FAILED,
        r"cannot read configuration file {tmp}/\u202ea\x1b[2J.ini (looking for key 'host'"),
    # Options.
    "--host port too large": Trigger(["--host", "127.0.0.1:99999"], USAGE,
                                     "the port must be a number from 1 to 65535"),
    "--host port not a number": Trigger(["--host", "127.0.0.1:abc"], USAGE,
                                        "the port must be a number from 1 to 65535"),
    "--host port 0": Trigger(["--host", "h.example:0"], USAGE,
                             "the port must be a number from 1 to 65535"),
    "--host IPv6 without brackets": Trigger(["--host", "::1"], USAGE,
                                            "an IPv6 address goes in brackets, as in [::1]:8443"),
    "--host bad IPv6": Trigger(["--host", "[::g]:8443"], USAGE, "is not an IPv6 address"),
    "--host with a path": Trigger(["--host", "h.example/api"], USAGE,
                                  "--host takes a host name, with :PORT if needed"),
    "--host with a space": Trigger(["--host", "h.example x"], USAGE,
                                   "holds a space or a control character"),
    "--host with a user": Trigger(["--host", "me@h.example"], USAGE, "is not a host name"),
    "--host in brackets passes, the fetch fails": Trigger(
        ["--host", "[::1]:9", "--timeout", "5"], FAILED,
        "GET https://[::1]:9/api/3/model_metadatas?"),
    "a bad host in --config": Trigger(
        ["--config", "{file}"], SETTING, "configuration file {file}: the key 'host' of section"
        " [dravix] \"127.0.0.1:99999\": the port must be a number from 1 to 65535",
        file="[dravix]\nhost = 127.0.0.1:99999\n"),
    "--prefix with a space": Trigger(["--host", "h.example", "--prefix", "/a b/"], USAGE,
                                     "argument --prefix: may hold only the characters of a URL"
                                     " path"),
    "--ca-file missing": Trigger(["--host", "{host}", "--ca-file", "{tmp}/none.pem"], SETTING,
                                 "--ca-file: cannot load the CA file {tmp}/none.pem: No such "
                                 "file or directory"),
    "$ORVANE_MMD_CA_FILE missing": Trigger(["--host", "{host}"], SETTING,
                                           "ORVANE_MMD_CA_FILE: cannot load the CA file",
                                           env={"ORVANE_MMD_CA_FILE": "{tmp}/none.pem"}),
    "--ca-file with a FILE": Trigger([str(EXPORT), "--ca-file", "{ca}"], USAGE,
                                     "--ca-file is only for a live fetch"),
    "--timeout with a FILE": Trigger([str(EXPORT), "--timeout", "5"], USAGE,
                                     "--timeout is only for a live fetch"),
    "--prefix and --timeout with a FILE": Trigger(
        [str(EXPORT), "--prefix", "/api/3/", "--timeout", "5"], USAGE,
        "--prefix and --timeout are only for a live fetch"),
    "--timeout over a day": Trigger(LIVE + ["--timeout", "1e10"], USAGE,
                                    "argument --timeout: must be at most 86400 seconds (a day)"),
    "$ORVANE_MMD_TIMEOUT over a day": Trigger(LIVE, SETTING, "ORVANE_MMD_TIMEOUT must be at most"
                                              " 86400 seconds (a day), not '1e10'",
                                              env={"ORVANE_MMD_TIMEOUT": "1e10"}),
    "--max-bytes of 2**63": Trigger(LIVE + ["--max-bytes", str(2 ** 63)], USAGE,
                                    "argument --max-bytes: must be at most 1099511627776 bytes"),
    "$ORVANE_MMD_MAX_BYTES of 2**63 with a FILE": Trigger(
        [str(EXPORT)], SETTING, "ORVANE_MMD_MAX_BYTES must be at most 1099511627776 bytes",
        env={"ORVANE_MMD_MAX_BYTES": str(2 ** 63)}),
    # Settings of the request function.
    "socks5 proxy": proxy("socks5://127.0.0.1:1080"),
    "ftp proxy": proxy("ftp://127.0.0.1:21"),
    "proxy with a broken IPv6": proxy("http://[::1"),
    "proxy port too large": proxy("http://127.0.0.1:99999"),
    "token with CR": Trigger(LIVE, SETTING, None, env={"ORVANE_MMD_TOKEN": SECRET + "\r"}),
    "token not Latin-1": Trigger(LIVE, SETTING, None,
                                 env={"ORVANE_MMD_TOKEN": SECRET + "-\u20ac\u4e2d"}),
    # Answers.
    "body nested 2,000 deep": Trigger(LIVE, FAILED, None, body=NESTED.encode()),
    "NaN in a body": Trigger(LIVE, FAILED, None,
                             body=b'{"hydra:totalItems": 0, "x": NaN}'),
    # The platform's words may quote the request's Authorization header.
    "an error answer that quotes the token": Trigger(
        LIVE, FAILED, "answered 401 Unauthorized: no access for Bearer <token>", status=401,
        body=json.dumps({"hydra:description": "no access for Bearer " + SECRET}).encode()),
}

def run(tmp_path, args, env, closed=None):
    return subprocess.run([str(COMMAND)] + args, cwd=str(tmp_path), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          preexec_fn=None if closed is None else lambda: os.close(closed))


@pytest.mark.parametrize("command", ["orvane-mmd", "diff"])
@pytest.mark.parametrize("name", sorted(TRIGGERS))
def test_failure_is_one_line(tmp_path, request, command, name):
    trigger = TRIGGERS[name]
    if command == "diff" and trigger.diff is NOT_FOR_DIFF:
        pytest.skip("not a failure for diff")
    if trigger.closed == 0 and EMULATED:
        pytest.skip("under qemu-user the emulator's own files take a closed standard input")
    # A live fetch, or a configuration file read for one (after the request
    # function is made).
    if "--config" in trigger.source or (trigger.kind != USAGE and "--host" in trigger.source):
        live_fetch_only()
    platform = request.getfixturevalue("platform") if "{host}" in trigger.source else None
    ca_file = request.getfixturevalue("ca_file")
    if trigger.body is not None:
        platform.answer(trigger.status, trigger.body)
    path = tmp_path / "input.json"
    if trigger.file is not None:
        path.write_text(trigger.file)

    def filled(text):
        return text.format(file=path, host=platform.host if platform else "", ca=ca_file,
                           tmp=tmp_path)

    args = [filled(a) for a in trigger.source]
    if command == "diff":
        args = ["diff", str(EXPORT)] + args
    env = dict({"ORVANE_MMD_TOKEN": SECRET}, **{k: filled(v) for k, v in trigger.env.items()})
    proc = run(tmp_path, args, clean_env(**env), trigger.closed)

    out, err = proc.stdout.decode(), proc.stderr.decode("utf-8", "replace")
    secret = env["ORVANE_MMD_TOKEN"].strip()
    assert secret not in out + err and SECRET not in out + err
    assert "Traceback" not in err, err
    expected = 2 if command == "diff" or trigger.kind in (USAGE, SETTING) else 1
    assert (proc.returncode, out) == (expected, ""), err
    lines = err.splitlines()
    if trigger.kind == USAGE:
        assert lines[0].startswith("usage: orvane-mmd")
        assert err.count("error:") == 1
    elif trigger.kind == SETTING:  # one line, without the usage
        assert len(lines) == 1, err
    else:
        # Only progress lines come before it.
        assert all(line.startswith(("orvane-mmd: fetching ", "orvane-mmd: received "))
                   for line in lines[:-1]), err
    assert lines[-1].startswith("orvane-mmd: error: ")
    words = trigger.words if command != "diff" or trigger.diff is SAME else trigger.diff
    if words is not None:
        assert filled(words) in lines[-1]


def test_an_empty_export_is_not_a_failure(tmp_path):
    path = tmp_path / "export.json"
    path.write_text('{"hydra:totalItems": 0}')

    proc = run(tmp_path, [str(path), "--json"], clean_env())

    assert proc.returncode == 0
    assert list(json.loads(proc.stdout)) == list(SYSTEM_NAMES)
