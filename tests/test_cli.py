"""The orvane-mmd command, run as the installed console script."""

import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

from https_platform import (  # noqa: F401  (fixtures)
    EXPECTED, EXPORT, HYDRA_ERROR, QUERY, REQUEST_LINE, SYSTEM_ENTRY, SYSTEM_MODULES, TOKEN,
    Answer, ca, ca_file, clean_env, closed_port, gzip_bomb, ordered, platform, run,
)

COMMAND = Path(sys.executable).with_name("orvane-mmd")


def orvane_mmd(tmp_path, *args, stdin=None, **env):
    """Runs the command; returns (exit status, stdout, stderr)."""
    assert COMMAND.exists(), "the console script is not installed beside " + sys.executable
    proc = run([str(COMMAND)] + [str(a) for a in args], tmp_path,
               clean_env(ORVANE_MMD_TOKEN=TOKEN, **env), stdin=stdin)
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert TOKEN not in out + err
    assert "Traceback" not in err
    return proc.returncode, out, err


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_saved_export_as_json(tmp_path, source):
    if source == "file":
        status, out, err = orvane_mmd(tmp_path, EXPORT, "--json")
    else:
        status, out, err = orvane_mmd(tmp_path, "-", "--json", stdin=EXPORT.read_bytes())

    assert (status, err) == (0, "")
    assert ordered(json.loads(out)) == ordered(EXPECTED)


SMALL_EXPORT = {
    "@context": "/api/3/contexts/ModelMetadata",
    "@id": "/api/3/model_metadatas",
    "@type": "hydra:Collection",
    "hydra:member": [
        {"type": "alerts", "displayName": "Alerts", "trackable": True, "peerReplicable": True,
         "attributes": [
             {"name": "apiSecret", "type": "string", "formType": "password", "encrypted": True},
             {"name": "detectedOn", "type": "datetime", "formType": "datetime"},
             {"name": "sourceData", "type": "object", "formType": "json"},
         ]},
        {"type": "notes", "displayName": "Notes", "attributes": [
            {"name": "body", "type": "text", "formType": "richtext"},
        ]},
    ],
    "hydra:totalItems": 2,
}

WIDE_TABLE = """\
MODULE TYPE             DISPLAY NAME  ENCRYPTED  DATE-TIME                           JSON        REPLICATED
----------------------  ------------  ---------  ----------------------------------  ----------  ----------
alerts                  Alerts        apiSecret  detectedOn, modifyDate, createDate  sourceData  yes
notes                   Notes         -          -                                   -           no
workflows *             {{ name }}    -          modifyDate, createDate              -           -
rules *                 {{ name }}    -          modifyDate, createDate              -           -
workflow_collections *  {{ name }}    -          modifyDate, createDate              -           -
rule_collections *      {{ name }}    -          modifyDate, createDate              -           -

2 module types; * system module (one entry shared by all four)
"""

NARROW_TABLE = """\
MODULE TYPE             DISPLAY NAME  ENCRYPTED  DATE-TIME               JSON        REPLICATED
----------------------  ------------  ---------  ----------------------  ----------  ----------
alerts                  Alerts        apiSecret  detectedOn,             sourceData  yes
                                                 modifyDate, createDate

notes                   Notes         -          -                       -           no

workflows *             {{ name }}    -          modifyDate, createDate  -           -

rules *                 {{ name }}    -          modifyDate, createDate  -           -

workflow_collections *  {{ name }}    -          modifyDate, createDate  -           -

rule_collections *      {{ name }}    -          modifyDate, createDate  -           -

2 module types; * system module (one entry shared by all four)
"""


@pytest.mark.parametrize("columns, table", [(None, WIDE_TABLE), (95, NARROW_TABLE)])
def test_table(tmp_path, columns, table):
    export = tmp_path / "export.json"
    export.write_text(json.dumps(SMALL_EXPORT))
    env = {} if columns is None else {"COLUMNS": columns}

    status, out, err = orvane_mmd(tmp_path, export, **env)

    assert (status, err) == (0, "")
    assert out == table


@pytest.mark.parametrize("source", ["--host", "--config"])
def test_live_platform(tmp_path, platform, ca_file, source):
    if source == "--host":
        args = ["--host", platform.host, "--prefix", "/api/3/"]
    else:
        ini = tmp_path / "dravix.ini"
        ini.write_text("[dravix]\nhost = %s\n" % platform.host)
        args = ["--config", ini]

    status, out, err = orvane_mmd(tmp_path, *args, "--ca-file", ca_file, "--json")

    assert status == 0, err
    assert ordered(json.loads(out)) == ordered(EXPECTED)
    [request] = platform.received
    assert request["request_line"] == REQUEST_LINE
    assert request["headers"]["authorization"] == "Bearer " + TOKEN
    assert request["headers"]["content-type"] == "application/json"
    assert request["sent_gzip"]
    progress = err.splitlines()
    assert progress[0] == "orvane-mmd: fetching the model metadata: GET %s?%s" % (
        platform.url(), QUERY)
    assert progress[1].startswith("orvane-mmd: received 7 module records in ")
    assert len(progress) == 2


def test_document_without_total_items(tmp_path):
    export = tmp_path / "export.json"
    export.write_text(json.dumps({"hydra:member": SMALL_EXPORT["hydra:member"]}))

    status, out, err = orvane_mmd(tmp_path, export, "--json")

    assert status == 0
    assert ordered(json.loads(out)) == ordered({name: SYSTEM_ENTRY for name in SYSTEM_MODULES})
    assert "warning: the document reports no module records" in err


@pytest.mark.parametrize("case, message", [
    ("missing file", "cannot read {tmp}/missing.json: No such file or directory"),
    ("bad JSON", "{tmp}/export.json is not valid JSON: Expecting ',' delimiter"),
    ("not an object", "{tmp}/export.json is not a model-metadata document: expected a JSON"
                      " object, found list"),
    ("record without displayName", "the model metadata is malformed: hydra:member[0]"
                                   " (type \"alerts\") has no 'displayName'"),
    ("server down", "GET https://127.0.0.1:{port}/api/3/model_metadatas?"),
    ("untrusted certificate", "TLS certificate verify failed"),
    ("status 500", "answered 500 Internal Server Error: database unavailable"),
    ("not JSON", "answered 200 with a body that is not JSON"),
    ("no host in config", "configuration file {tmp}/dravix.ini has no key 'host' in section"
                          " [dravix]"),
    ("missing CA file", "cannot load the CA file {tmp}/none.pem"),
])
def test_failures_print_one_line(tmp_path, platform, ca_file, closed_port, case, message):
    export = tmp_path / "export.json"
    live = ["--host", platform.host, "--ca-file", ca_file]
    if case == "missing file":
        args = [tmp_path / "missing.json"]
    elif case == "bad JSON":
        export.write_text('{"hydra:totalItems": 1 "hydra:member": []}')
        args = [export]
    elif case == "not an object":
        export.write_text("[]")
        args = [export]
    elif case == "record without displayName":
        member = dict(SMALL_EXPORT["hydra:member"][0])
        del member["displayName"]
        export.write_text(json.dumps({"hydra:totalItems": 1, "hydra:member": [member]}))
        args = [export]
    elif case == "server down":
        args = ["--host", "127.0.0.1:%d" % closed_port, "--ca-file", ca_file]
        message += "... failed: cannot reach the server: Connection refused (tried 4 times)"
    elif case == "untrusted certificate":
        args = ["--host", platform.host]
    elif case == "status 500":
        platform.answer(500, HYDRA_ERROR)
        args = live
    elif case == "not JSON":
        platform.answer(200, b"<html>maintenance</html>", "text/html")
        args = live
    elif case == "no host in config":
        (tmp_path / "dravix.ini").write_text("[dravix]\nport = 443\n")
        args = ["--config", tmp_path / "dravix.ini"]
    elif case == "missing CA file":
        args = ["--host", platform.host, "--ca-file", tmp_path / "none.pem"]

    status, out, err = orvane_mmd(tmp_path, *args)

    assert status == 1
    assert out == ""
    last = err.splitlines()[-1]
    assert last.startswith("orvane-mmd: error: ")
    expected = message.format(tmp=tmp_path, port=closed_port)
    if "..." in expected:
        head, tail = expected.split("...")
        assert head in last and last.endswith(tail)
    else:
        assert expected in last
    # Only progress lines come before it.
    assert all(line.startswith("orvane-mmd: fetching ") for line in err.splitlines()[:-1])



TIMEOUT_WORDS = "must be a positive, finite number of seconds, not "
PREFIX_WORDS = "must begin and end with '/', as in /api/3/, not "
BYTES_WORDS = "must be a positive whole number of bytes (or of KiB, MiB, GiB), not "


@pytest.mark.parametrize("args, message", [
    ([], "give one source: FILE, --host HOST or --config INI"),
    ([EXPORT, "--host", "h.example"], "give one source: FILE, --host HOST or --config INI"),
    (["--host", "h.example", "--config", "x.ini"], "give one source: FILE, --host HOST or"
                                                  " --config INI"),
    (["--host", "https://h.example"], "--host takes a host name, with :PORT if needed, without"
                                      " https:// or a path"),
    (["--host", "h.example", "--timeout", "-1"], "argument --timeout: " + TIMEOUT_WORDS + "'-1'"),
    (["--host", "h.example", "--timeout", "0"], "argument --timeout: " + TIMEOUT_WORDS + "'0'"),
    (["--host", "h.example", "--timeout", "nan"], "argument --timeout: " + TIMEOUT_WORDS
                                                  + "'nan'"),
    (["--host", "h.example", "--timeout", "inf"], "argument --timeout: " + TIMEOUT_WORDS
                                                  + "'inf'"),
    (["--host", "h.example", "--timeout", "soon"], "argument --timeout: " + TIMEOUT_WORDS
                                                   + "'soon'"),
    (["--host", "h.example", "--prefix", "api/3"], "argument --prefix: " + PREFIX_WORDS
                                                   + "'api/3'"),
    (["--host", "h.example", "--prefix", "/api/3"], "argument --prefix: " + PREFIX_WORDS
                                                    + "'/api/3'"),
    (["--host", "h.example", "--prefix", "api/3/"], "argument --prefix: " + PREFIX_WORDS
                                                    + "'api/3/'"),
    (["--host", "h.example", "--max-bytes", "0"], "argument --max-bytes: " + BYTES_WORDS + "'0'"),
    (["--host", "h.example", "--max-bytes", "1.5MiB"], "argument --max-bytes: " + BYTES_WORDS
                                                       + "'1.5MiB'"),
    (["diff", EXPORT, EXPORT, "--timeout", "-1"], "argument --timeout: " + TIMEOUT_WORDS
                                                  + "'-1'"),
    (["diff", EXPORT, EXPORT, "--prefix", "api"], "argument --prefix: " + PREFIX_WORDS
                                                  + "'api'"),
])
def test_usage_errors(tmp_path, args, message):
    status, out, err = orvane_mmd(tmp_path, *args)

    assert (status, out) == (2, "")
    assert err.startswith("usage: orvane-mmd")
    assert err.splitlines()[-1] == "orvane-mmd: error: " + message
    assert err.count("error:") == 1


@pytest.mark.parametrize("variable, value, words", [
    ("ORVANE_MMD_TIMEOUT", "soon", TIMEOUT_WORDS + "'soon'"),
    ("ORVANE_MMD_TIMEOUT", "-5", TIMEOUT_WORDS + "'-5'"),
    ("ORVANE_MMD_MAX_BYTES", "lots", BYTES_WORDS + "'lots'"),
])
def test_bad_setting_in_the_environment(tmp_path, platform, ca_file, variable, value, words):
    live = ["--host", platform.host, "--ca-file", ca_file]
    option = ["--timeout", "5"] if variable == "ORVANE_MMD_TIMEOUT" else ["--max-bytes", "1MiB"]

    # Used by a live fetch: a usage error in the same words as the option's.
    status, out, err = orvane_mmd(tmp_path, *live, **{variable: value})
    assert (status, out) == (2, "")
    assert err.splitlines()[-1] == "orvane-mmd: error: %s %s" % (variable, words)
    assert platform.received == []
    # Not used: by a saved export, or when the option is given.
    for args in ([EXPORT], live + option):
        status, out, err = orvane_mmd(tmp_path, *args, "--json", **{variable: value})
        assert (status, err.count("error")) == (0, 0), err
        assert ordered(json.loads(out)) == ordered(EXPECTED)


@pytest.mark.parametrize("args, answer, message", [
    (["--max-bytes", "1MiB"], gzip_bomb(64 << 20),
     "GET {url} refused: the answer's body is larger than the limit of 1048576 bytes (1.0 MiB)"),
    (["--timeout", "1"], Answer(200, EXPORT.read_bytes(), trickle=0.05),
     "GET {url} failed: no complete answer within the 1 s deadline"),
])
def test_bounds_of_a_live_fetch(tmp_path, platform, ca_file, args, answer, message):
    platform.queue(answer)

    status, out, err = orvane_mmd(tmp_path, "--host", platform.host, "--ca-file", ca_file, *args)

    assert (status, out) == (1, "")
    url = "%s?%s" % (platform.url(), QUERY)
    assert err.splitlines()[-1] == "orvane-mmd: error: " + message.format(url=url)


MEMBER = {"type": "alerts", "displayName": "Alerts", "attributes": []}


@pytest.mark.parametrize("document, message", [
    ({"hydra:totalItems": 1, "hydra:member": [5]},
     "hydra:member[0] is the number 5, not an object (a module record)"),
    ({"hydra:totalItems": 2, "hydra:member": [MEMBER, "alerts"]},
     'hydra:member[1] is the string "alerts", not an object (a module record)'),
    ({"hydra:totalItems": 1, "hydra:member": "alerts"},
     """'hydra:member' is the string "alerts", not a list of module records"""),
    ({"hydra:totalItems": 1, "hydra:member": 7},
     "'hydra:member' is the number 7, not a list of module records"),
    ({"hydra:totalItems": True},
     "'hydra:totalItems' is true but the document has no 'hydra:member'"),
    ({"hydra:totalItems": 1, "hydra:member": [dict(MEMBER, attributes=None)]},
     """hydra:member[0] (type "alerts"): 'attributes' is null, not a list of attribute"""
     " records"),
    ({"hydra:totalItems": 1, "hydra:member": [dict(MEMBER, attributes=[{"name": "a"}, 3])]},
     """hydra:member[0] (type "alerts"): attributes[1] is the number 3, not an object (an"""
     " attribute record)"),
    ({"hydra:totalItems": 1, "hydra:member": [{"displayName": "X", "attributes": []}]},
     "hydra:member[0] has no 'type'"),
    ({"hydra:totalItems": 1, "hydra:member": [{"type": "x", "displayName": "X"}]},
     """hydra:member[0] (type "x") has no 'attributes'"""),
    ({"hydra:totalItems": 1, "hydra:member": [dict(MEMBER, type=["a"])]},
     "hydra:member[0]: 'type' is a list, which cannot name a module type"),
])
def test_malformed_document_is_described(tmp_path, document, message):
    export = tmp_path / "export.json"
    export.write_text(json.dumps(document))

    status, out, err = orvane_mmd(tmp_path, export)

    assert (status, out) == (1, "")
    assert err.splitlines() == ["orvane-mmd: error: the model metadata is malformed: " + message]


def run_patched(tmp_path, patch, *args):
    """The command in a fresh interpreter, after `patch` (Python) has run on
    the module `cli`."""
    code = "import sys\nfrom orvane_mmd import cli\n%s\nsys.exit(cli.main(sys.argv[1:]))" % patch
    return run([sys.executable, "-c", code] + [str(a) for a in args], tmp_path, clean_env())


FAULTS = {
    "in the table": "def render_table(summary):\n    raise TypeError('a bug')\n"
                    "cli.render_table = render_table",
    "in the request": "def call(self, *args, **kwargs):\n    raise TypeError('a bug')\n"
                      "cli.Requester.__call__ = call",
    # The module fails with TypeError, on a document with nothing wrong.
    "not in the document": "cli.problem = lambda document: None",
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_fault_shows_its_traceback(tmp_path, fault):
    export = tmp_path / "export.json"
    export.write_text(json.dumps({"hydra:totalItems": 1, "hydra:member": [5]}))
    args = {"in the table": [EXPORT], "in the request": ["--host", "127.0.0.1:9"],
            "not in the document": [export]}[fault]

    proc = run_patched(tmp_path, FAULTS[fault], *args)

    err = proc.stderr.decode()
    assert proc.returncode == 1 and proc.stdout == b""
    assert "Traceback (most recent call last):" in err
    assert "orvane-mmd: error" not in err
    assert err.splitlines()[-1].startswith("TypeError: ")


@pytest.mark.parametrize("args", [[EXPORT], [EXPORT, "--json"], ["diff", EXPORT, "-"]])
def test_broken_pipe_exits_non_zero(tmp_path, args):
    stdin = json.dumps(SMALL_EXPORT).encode()
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before anything is written
    try:
        proc = subprocess.run([str(COMMAND)] + [str(a) for a in args], cwd=str(tmp_path),
                              env=clean_env(), input=stdin, stdout=write_end,
                              stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write_end)

    assert proc.returncode not in (0, 1)
    assert proc.stderr == b""


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_line_on_a_terminal(tmp_path, platform, ca_file, quiet):
    controller, terminal = pty.openpty()
    if not os.isatty(terminal):
        # glibc 2.42 and later ask with TCGETS2, which an older qemu-user
        # (Debian bookworm's 7.2) does not pass on: under it no program
        # sees a terminal.
        os.close(controller)
        os.close(terminal)
        pytest.skip("a pseudo-terminal is no terminal to isatty() here")
    try:
        proc = subprocess.run(
            [str(COMMAND), "--host", platform.host, "--ca-file", str(ca_file), "--json"]
            + (["-q"] if quiet else []),
            cwd=str(tmp_path), env=clean_env(), stdout=subprocess.PIPE, stderr=terminal,
            timeout=120)
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                data = os.read(controller, 65536)
            except OSError:  # the terminal's other end is closed: all read
                break
            if not data:
                break
            shown += data
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)

    assert proc.returncode == 0
    text = shown.decode()
    if quiet:
        assert text == ""
    else:
        assert "\rreceiving from %s: 0 bytes of " % platform.host in text
        assert text.splitlines()[0].startswith("orvane-mmd: fetching the model metadata: GET ")
        assert "received 7 module records in " in text
