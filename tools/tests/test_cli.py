"""The orvane-mmd command, run as the installed console script."""

import json
import os
import pty
import re
import subprocess
import sys
import time
import unicodedata

import pytest

from command import COMMAND, orvane_mmd
from https_platform import (
    EXPECTED, EXPORT, HYDRA_ERROR, REQUEST_LINE, ROOT, TOKEN, Answer, clean_env, gzip_bomb,
    live_fetch_only, ordered, run,
)
from support import QUERY, SYSTEM_ENTRY, SYSTEM_NAMES, decoder_words


@pytest.mark.parametrize("source", ["file", "stdin", "stdin left non-blocking"])
def test_saved_export_as_json(tmp_path, source):
    if source == "file":
        status, out, err = orvane_mmd(tmp_path, EXPORT, "--json")
    elif source == "stdin":
        status, out, err = orvane_mmd(tmp_path, "-", "--json", stdin=EXPORT.read_bytes())
    else:
        # An empty pipe that another program made non-blocking: the command
        # waits for the export as it does on any pipe.
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        proc = subprocess.Popen([str(COMMAND), "-", "--json"], stdin=read_end,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env())
        os.close(read_end)
        try:
            time.sleep(0.5)  # the command finds the pipe empty
            os.write(write_end, EXPORT.read_bytes())
            os.close(write_end)
            out, err = (data.decode() for data in proc.communicate(timeout=120))
            status = proc.returncode
        finally:
            proc.kill()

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


@pytest.mark.parametrize("display_name, columns", [
    ("\ud55c\uad6d\uc5b4", 6),  # three Hangul syllables, each two columns wide
    (unicodedata.normalize("NFD", "\ud55c\uad6d\uc5b4"), 6),  # the same as conjoining jamo
    ("\u1100\u1161\u11a8", 2),  # leading, vowel and trailing jamo: one syllable
    ("\u1100\u1161", 2),
    ("\ua960\ud7b0\ud7cb", 2),  # the extended jamo
    ("\u1100\u1100\u1161", 4),  # a leading jamo alone, then a syllable
    ("a\u1161 \u11a8", 2),  # a lone vowel or trailing jamo takes none, as wcwidth counts
    ("e\u0301t\u00e9", 3),  # a combining mark
    ("\u65e5\u672c", 4),  # ideographs
])
def test_table_columns_line_up(tmp_path, display_name, columns):
    """The columns after a name begin where the header's do, counted as a
    terminal counts `display_name` (`columns`)."""
    export = tmp_path / "export.json"
    export.write_text(json.dumps({"hydra:totalItems": 1, "hydra:member": [
        {"type": "alerts", "displayName": display_name + " wide enough",
         "attributes": [{"name": "apiSecret", "encrypted": True}]}]}), encoding="utf-8")

    status, out, err = orvane_mmd(tmp_path, export, PYTHONIOENCODING="utf-8")

    assert (status, err) == (0, "")
    header, _, row = out.splitlines()[:3]
    before = row[:row.index("apiSecret")]
    assert display_name in before
    assert len(before) - len(display_name) + columns == header.index("ENCRYPTED"), out


# Names that few encodings hold: Latin-1 has the first, cp1252 the first two,
# none of the three below the rest (a wide character, one beyond the BMP).
NON_ASCII_EXPORT = {"hydra:totalItems": 1, "hydra:member": [
    {"type": "café", "displayName": "Café € 日本", "attributes": [
        {"name": "clé", "type": "string", "encrypted": True},
        {"name": "𝄞note", "type": "object", "formType": "json"},
    ]},
]}


@pytest.fixture(scope="module")
def latin1_locale(tmp_path_factory):
    """The environment of a Latin-1 locale, compiled into a folder of the
    test's own (the machine may have none)."""
    folder = tmp_path_factory.mktemp("locales")
    try:
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "ISO-8859-1",
                               str(folder / "de_DE.ISO-8859-1")], capture_output=True,
                              timeout=120)
    except OSError as exc:
        pytest.skip("localedef cannot run: %s" % exc)
    if made.returncode != 0:
        pytest.skip("localedef made no Latin-1 locale: %s" % made.stderr.decode().strip())
    return {"LOCPATH": str(folder), "LC_ALL": "de_DE.ISO-8859-1", "PYTHONIOENCODING": ""}


@pytest.mark.parametrize("encoding", ["ascii", "latin-1", "cp1252", "utf-8", "a Latin-1 locale"])
def test_json_output_in_any_encoding(tmp_path, request, encoding):
    """--json and diff --json print JSON in every output encoding, and a
    summary saved so reads back through diff; the table escapes what the
    encoding cannot hold."""
    env = (request.getfixturevalue("latin1_locale") if encoding == "a Latin-1 locale"
           else {"PYTHONIOENCODING": encoding})
    old, new = tmp_path / "old.json", tmp_path / "new.json"
    old.write_text(json.dumps(SMALL_EXPORT))
    new.write_text(json.dumps(NON_ASCII_EXPORT), encoding="utf-8")
    utf8 = {"PYTHONIOENCODING": "utf-8"}
    expected_summary = json.loads(orvane_mmd(tmp_path, new, "--json", **utf8)[1])
    expected_difference = json.loads(orvane_mmd(tmp_path, "diff", old, new, "--json", **utf8)[1])

    summary = run([str(COMMAND), str(new), "--json"], tmp_path, clean_env(**env))
    difference = run([str(COMMAND), "diff", old, new, "--json"], tmp_path, clean_env(**env))

    assert (summary.returncode, summary.stderr) == (0, b"")
    assert json.loads(summary.stdout) == expected_summary
    assert (difference.returncode, difference.stderr) == (1, b"")
    assert json.loads(difference.stdout) == expected_difference
    saved = tmp_path / "summary.json"
    saved.write_bytes(summary.stdout)
    assert orvane_mmd(tmp_path, "diff", saved, new, **env) == (0, "no differences\n", "")
    # The table is text for the terminal: what the encoding cannot hold shows
    # as the interpreter's escape.
    shown = run([str(COMMAND), str(new)], tmp_path, clean_env(**env)).stdout
    table = orvane_mmd(tmp_path, new, **utf8)[1]
    python_encoding = "latin-1" if encoding == "a Latin-1 locale" else encoding
    assert shown == table.encode(python_encoding, "backslashreplace")


@pytest.mark.parametrize("source", ["--host", "--config", "--config with a byte-order mark"])
def test_live_platform(tmp_path, platform, ca_file, source):
    if source == "--host":
        args = ["--host", platform.host, "--prefix", "/api/3/"]
    else:
        # An editor may begin a UTF-8 file with a byte-order mark.
        ini = tmp_path / "dravix.ini"
        ini.write_text("[dravix]\nhost = %s\n" % platform.host,
                       encoding="utf-8-sig" if "byte-order" in source else "utf-8")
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
    assert progress[0] == "orvane-mmd: fetching the model metadata: GET %s%s" % (
        platform.url(), QUERY)
    assert progress[1].startswith("orvane-mmd: received 7 module records in ")
    assert len(progress) == 2


def test_document_without_total_items(tmp_path):
    export = tmp_path / "export.json"
    export.write_text(json.dumps({"hydra:member": SMALL_EXPORT["hydra:member"]}))

    status, out, err = orvane_mmd(tmp_path, export, "--json")

    assert status == 0
    assert ordered(json.loads(out)) == ordered({name: SYSTEM_ENTRY for name in SYSTEM_NAMES})
    assert "warning: the document reports no module records" in err


BAD_JSON = '{"hydra:totalItems": 1 "hydra:member": []}'


@pytest.mark.parametrize("case, message", [
    ("missing file", "cannot read {tmp}/missing.json: No such file or directory"),
    ("bad JSON", "{tmp}/export.json is not valid JSON: {words}"),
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
])
def test_failures_print_one_line(tmp_path, platform, ca_file, closed_port, case, message):
    export = tmp_path / "export.json"
    live = ["--host", platform.host, "--ca-file", ca_file]
    if case == "missing file":
        args = [tmp_path / "missing.json"]
    elif case == "bad JSON":
        export.write_text(BAD_JSON)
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

    status, out, err = orvane_mmd(tmp_path, *args)

    assert status == 1
    assert out == ""
    last = err.splitlines()[-1]
    assert last.startswith("orvane-mmd: error: ")
    expected = message.format(tmp=tmp_path, port=closed_port,
                              words=decoder_words(BAD_JSON) if case == "bad JSON" else "")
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
    # A label (between dots) has at most 63 characters.
    (["--host", "a" * 64 + ".example"], '--host "%s.example": "%s.example" is not a host name: a'
                                        " label between dots has at most 63 characters"
                                        % ("a" * 64, "a" * 64)),
    (["--host", "a" * 63 + ".example:8443", "--timeout", "0"], "argument --timeout: "
                                                               + TIMEOUT_WORDS + "'0'"),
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
    (["--self-test", "--json"], "--self-test is given alone, not with --json"),
    (["--self-test", "-q", EXPORT], "--self-test is given alone, not with FILE or --quiet"),
    (["--self-test", "--max-bytes", "1MiB"], "--self-test is given alone, not with --max-bytes"),
    # argparse's own words show the argument escaped.
    (["--bogus\u202e\x1b[2J"], r"unrecognized arguments: --bogus\u202e\x1b[2J"),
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

    # Used by a live fetch (the size limit by a saved export too): a usage
    # error in the same words as the option's.
    used = [live] + ([[EXPORT]] if variable == "ORVANE_MMD_MAX_BYTES" else [])
    for args in used:
        status, out, err = orvane_mmd(tmp_path, *args, **{variable: value})
        assert (status, out) == (2, "")
        assert err.splitlines()[-1] == "orvane-mmd: error: %s %s" % (variable, words)
    assert platform.received == []
    # Not used: by a saved export (the deadline), or when the option is given.
    for args in [live + option] + ([[EXPORT]] if variable == "ORVANE_MMD_TIMEOUT" else []):
        status, out, err = orvane_mmd(tmp_path, *args, "--json", **{variable: value})
        assert (status, err.count("error")) == (0, 0), err
        assert ordered(json.loads(out)) == ordered(EXPECTED)


@pytest.mark.parametrize("args, env, words", [
    ([], {"ORVANE_MMD_TIMEOUT": "later"}, "ORVANE_MMD_TIMEOUT " + TIMEOUT_WORDS + "'later'"),
    ([], {"ORVANE_MMD_TOKEN": "abc\r"}, "ORVANE_MMD_TOKEN holds a control character"),
    ([], {"https_proxy": "socks5://proxy.example:1080"}, "https_proxy"),
    ([], {"https_proxy": "http://[::1"}, "https_proxy"),
    ([], {"ORVANE_MMD_MAX_BYTES": "lots"}, "ORVANE_MMD_MAX_BYTES " + BYTES_WORDS + "'lots'"),
    (["--ca-file", "missing.pem"], {}, "--ca-file: cannot load the CA file missing.pem: "),
    ([], {"ORVANE_MMD_CA_FILE": "missing.pem"}, "ORVANE_MMD_CA_FILE: cannot load the CA file"),
    (["--config", "bad.ini"], {}, "configuration file bad.ini: the key 'host' of section "
                                  "[dravix] \"a b\" holds a space or a control character"),
])
@pytest.mark.parametrize("command", [[], ["diff", EXPORT]])
def test_a_bad_setting_is_one_line_without_the_usage(tmp_path, command, args, env, words):
    live_fetch_only()
    (tmp_path / "bad.ini").write_text("[dravix]\nhost = a b\n")
    live = [] if "--config" in args else ["--host", "records.invalid"]

    proc = run([str(COMMAND), *command, *live, *args], tmp_path, clean_env(**env))

    assert (proc.returncode, proc.stdout) == (2, b"")
    [line] = proc.stderr.decode().splitlines()
    assert line.startswith("orvane-mmd: error: ") and words in line, line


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
    url = platform.url() + QUERY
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
                    "from orvane_mmd import output\n"
                    "output.render_table = render_table",
    "in the request": "def call(self, *args, **kwargs):\n    raise TypeError('a bug')\n"
                      "from orvane_mmd import Requester\n"
                      "Requester.__call__ = call",
    # The module fails with TypeError, on a document with nothing wrong.
    "not in the document": "from orvane_mmd import document\n"
                           "document.problem = lambda document: None",
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_fault_shows_its_traceback(tmp_path, fault):
    if fault == "in the request":
        live_fetch_only()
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


OUTPUTS = [[EXPORT], [EXPORT, "--json"], ["diff", EXPORT, "-"], ["--self-test"], ["--help"],
           ["diff", "--help"], ["--version"]]


@pytest.mark.parametrize("args", OUTPUTS)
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


@pytest.mark.parametrize("args", OUTPUTS)
def test_output_that_cannot_be_written(tmp_path, args):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([str(COMMAND)] + [str(a) for a in args], cwd=str(tmp_path),
                              env=clean_env(), input=json.dumps(SMALL_EXPORT).encode(),
                              stdout=full, stderr=subprocess.PIPE, timeout=120)

    assert (proc.returncode, proc.stderr.decode()) == (
        2 if args[0] == "diff" and len(args) > 2 else 1,
        "orvane-mmd: error: cannot write the output: No space left on device\n")


@pytest.mark.parametrize("stderr", ["/dev/full", "a reader that went away"])
@pytest.mark.parametrize("args, status", [
    # Warnings, from the module's request callback, and the summary.
    (["{empty}", "--json"], 0),
    (["diff", "{empty}", "{empty}"], 0),
    # Progress lines of a live fetch, from the callback too.
    (["--host", "{host}", "--ca-file", "{ca}", "--json"], 0),
])
def test_stderr_that_cannot_be_written(tmp_path, platform, ca_file, stderr, args, status):
    """The lines on stderr are lost, and the result is the same."""
    empty = tmp_path / "empty.json"
    empty.write_text('{"hydra:totalItems": 0}')
    args = [a.format(empty=empty, host=platform.host, ca=ca_file) for a in args]
    if stderr == "/dev/full":
        target = os.open(stderr, os.O_WRONLY)
    else:
        read_end, target = os.pipe()
        os.close(read_end)
    try:
        proc = subprocess.run([str(COMMAND)] + args, cwd=str(tmp_path), env=clean_env(),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=target,
                              timeout=120)
    finally:
        os.close(target)

    assert proc.returncode == status
    if args[0] != "diff":
        assert json.loads(proc.stdout)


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


def big_export(path, modules=3000):
    path.write_text(json.dumps({"hydra:totalItems": modules, "hydra:member": [
        {"type": "module%04d" % i, "displayName": "Module %d" % i, "trackable": True,
         "attributes": [{"name": "field%d" % j, "formType": "datetime"} for j in range(4)]}
        for i in range(modules)]}))
    return path


@pytest.mark.parametrize("output", ["table", "json"])
@pytest.mark.parametrize("cut", ["first line", "middle"])
def test_reader_that_leaves_midway_exits_non_zero(tmp_path, output, cut):
    args = [str(COMMAND), str(big_export(tmp_path / "big.json"))] + (
        ["--json"] if output == "json" else [])
    whole = subprocess.run(args, env=clean_env(), capture_output=True, timeout=120).stdout
    assert len(whole) > 4 * 65536  # more than a pipe holds
    proc = subprocess.Popen(args, env=clean_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        if cut == "first line":
            proc.stdout.readline()
        else:
            proc.stdout.read(len(whole) // 2)
        proc.stdout.close()  # the reader goes away, as `head -1` does
        status = proc.wait(timeout=120)
        err = proc.stderr.read()
    finally:
        proc.kill()
        proc.stderr.close()

    assert status == 32  # EPIPE
    assert err == b""


def test_warnings_for_module_types(tmp_path):
    export = tmp_path / "export.json"
    member = {"type": "alerts", "displayName": "Alerts", "attributes": []}
    export.write_text(json.dumps({"hydra:totalItems": 3, "hydra:member": [
        member, dict(member, displayName="Alarms"), dict(member, type="rules")]}))

    status, out, err = orvane_mmd(tmp_path, export, "--json")

    assert status == 0
    assert json.loads(out)["alerts"]["display_name"] == "Alarms"
    assert err.splitlines() == [
        'orvane-mmd: warning: the module type "alerts" is given by 2 module records'
        " (hydra:member[0], hydra:member[1]); the summary keeps the last",
        'orvane-mmd: warning: hydra:member[2] is named "rules", like a system module; the'
        " summary's system module entry takes its place",
    ]
    assert orvane_mmd(tmp_path, export, "--json", "-q")[2] == ""


WITHOUT_URLLIB3 = (
    "import sys\n"
    "sys.modules['urllib3'] = None  # as if it were not installed\n"
    "from orvane_mmd import cli\n"
    "sys.exit(cli.main(sys.argv[1:]))\n"
)


@pytest.mark.parametrize("args, stdin, status", [
    ([EXPORT, "--json"], None, 0),
    (["-", "--json"], EXPORT.read_bytes(), 0),
    (["diff", EXPORT, EXPORT], None, 0),
    (["diff", EXPORT, "-"], json.dumps(SMALL_EXPORT).encode(), 1),
    (["--self-test"], None, 0),
    (["--host", "127.0.0.1:9"], None, 1),
    (["diff", EXPORT, "--host", "127.0.0.1:9"], None, 2),
])
def test_without_urllib3(tmp_path, args, stdin, status):
    proc = run([sys.executable, "-c", WITHOUT_URLLIB3] + [str(a) for a in args], tmp_path,
               clean_env(), stdin=stdin)

    err = proc.stderr.decode()
    assert proc.returncode == status, err
    assert "Traceback" not in err
    if "--host" in args:
        assert proc.stdout == b""
        [line] = err.splitlines()
        assert line.startswith("orvane-mmd: error: the live fetch cannot load its request"
                               " function: ")
    else:
        assert err == ""
        assert proc.stdout


# The modules that only a live fetch needs, and the reading of installed
# distributions' metadata: a run over a saved export loads none of them.
NOT_ON_THE_FILE_PATH = ("urllib3", "ssl", "importlib.metadata")
LOADED_AT_EXIT = (
    "import atexit, sys\n"
    "atexit.register(lambda: print(sorted(m for m in %r if m in sys.modules),\n"
    "                              file=sys.__stderr__))\n"
    "from orvane_mmd.cli import main\n"
    "sys.exit(main(sys.argv[1:]))\n" % (NOT_ON_THE_FILE_PATH,)
)


@pytest.mark.parametrize("args, stdin, status", [
    ([EXPORT], None, 0),
    ([EXPORT, "--json"], None, 0),
    (["-"], EXPORT.read_bytes(), 0),
    (["diff", EXPORT, EXPORT], None, 0),
    (["diff", EXPORT, "-", "--json"], json.dumps(SMALL_EXPORT).encode(), 1),
], ids=["FILE", "FILE --json", "-", "diff OLD NEW", "diff OLD - --json"])
def test_saved_inputs_load_no_fetch_modules(tmp_path, args, stdin, status):
    proc = run([sys.executable, "-c", LOADED_AT_EXIT] + [str(a) for a in args], tmp_path,
               clean_env(), stdin=stdin)

    assert proc.returncode == status, proc.stderr
    assert proc.stdout
    assert proc.stderr.decode().splitlines() == ["[]"]


# What a run over a saved export does not load either: diff's module, the
# standard json module (msgspec reads and writes the JSON), and what only
# other paths need (a terminal's width, --config, a host in brackets).
NOT_FOR_A_SUMMARY = ("orvane_mmd.diff", "json", "orvane_mmd.request", "shutil",
                     "configparser", "ipaddress")


@pytest.mark.parametrize("args", [[EXPORT], [EXPORT, "--json"]])
def test_a_summary_of_a_file_loads_neither_diff_nor_json(tmp_path, args):
    code = LOADED_AT_EXIT.replace(repr(NOT_ON_THE_FILE_PATH), repr(NOT_FOR_A_SUMMARY))
    proc = run([sys.executable, "-c", code] + [str(a) for a in args], tmp_path, clean_env())

    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().splitlines() == ["[]"]


def test_self_test(tmp_path):
    status, out, err = orvane_mmd(tmp_path, "--self-test")

    assert (status, err) == (0, "")
    [line] = out.splitlines()
    assert line.startswith("orvane-mmd: self-test passed: orvane.helpers.helper (")
    assert line.endswith(") gave the expected summary of the bundled export (7 module records)")


def test_self_test_that_does_not_match(tmp_path):
    expected = dict(EXPECTED)
    expected["alerts"] = dict(expected["alerts"], encrypted_fields=[])
    (tmp_path / "summary.json").write_text(json.dumps(expected))

    proc = run_patched(tmp_path, "cli.SELF_TEST_SUMMARY = %r" % str(tmp_path / "summary.json"),
                       "--self-test")

    assert (proc.returncode, proc.stdout) == (1, b"")
    [line] = proc.stderr.decode().splitlines()
    assert line.startswith("orvane-mmd: error: self-test failed: orvane.helpers.helper (")
    assert line.endswith("differs from the expected one: 1 module type to re-index; 0 added, 0"
                         " removed, 0 changed otherwise")


# The command's tables of exit statuses, by what the help of each is asked with.
STATUS_TABLES = {"orvane-mmd": ("EXIT_STATUSES", []), "diff": ("DIFF_EXIT_STATUSES", ["diff"])}


@pytest.mark.parametrize("command", sorted(STATUS_TABLES))
@pytest.mark.parametrize("columns", ["100", "30"])
def test_help_lists_the_exit_statuses(tmp_path, command, columns):
    """The help ends with the exit statuses of its table in cli, one to a
    line (wrapped under its text)."""
    from orvane_mmd import cli

    table, args = STATUS_TABLES[command]
    status, out, err = orvane_mmd(tmp_path, *args, "--help", COLUMNS=columns)

    assert (status, err) == (0, "")
    assert "ORVANE_MMD_TIMEOUT" in out
    head, section = out.split("\n\nexit status:\n")
    rows = []
    for line in section.splitlines():
        found = re.match(r"  (\d+) +(\S.*)", line)
        if found:
            rows.append((int(found[1]), found[2]))
        else:
            assert line.startswith("     ") and rows, line
            rows[-1] = (rows[-1][0], rows[-1][1] + " " + line.strip())
    assert rows == list(getattr(cli, table))


def unquoted(text):
    """`text` without code marks and quotes (the README shows as code what
    the help quotes), its blanks one space each."""
    return " ".join(text.replace("`", "").replace("'", "").split())


def readme_table(readme, lead_in):
    """The rows of the README's markdown table that comes right after the
    line `lead_in` (blank lines between allowed), each as (status, when)."""
    lines = readme.splitlines()
    at = lines.index(lead_in) + 1
    while not lines[at].strip():
        at += 1
    rows = []
    for line in lines[at + 2:]:  # past the header and its rule
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line)[1:-1]]
        status, when = cells
        rows.append((int(status), unquoted(when.replace("\\|", "|"))))
    return rows


@pytest.mark.parametrize("command", sorted(STATUS_TABLES))
def test_the_readmes_exit_statuses_are_cli_s(command):
    """The README gives each table of exit statuses as a markdown table
    that comes right after a line beginning "Exit status": diff's after
    the one such line that has the word diff, the command's after the
    other."""
    from orvane_mmd import cli

    readme = (ROOT / "tools" / "README.md").read_text()
    lead_ins = [line for line in readme.splitlines() if line.startswith("Exit status")]
    named = {"diff" if re.search(r"\bdiff\b", line) else "orvane-mmd": line
             for line in lead_ins}
    assert len(named) == len(lead_ins) == 2, lead_ins
    assert readme_table(readme, named[command]) == [
        (status, unquoted(when)) for status, when in getattr(cli, STATUS_TABLES[command][0])]


def test_the_package_names_what_the_module_uses(monkeypatch):
    """The names that the command and diff share (orvane_mmd.host) are the
    module's own: the setting it reads, the system modules it adds last,
    the lists of each entry."""
    from orvane.helpers import helper
    from orvane_mmd.host import KEY, LISTS, SECTION
    from orvane_mmd.host import SYSTEM_MODULES as NAMED

    calls = []

    class Config:
        def get(self, *args):
            calls.append(args)
            return "platform.example"

    document = {"hydra:totalItems": 1,
                "hydra:member": [{"type": "alerts", "displayName": "Alerts", "attributes": []}]}
    monkeypatch.setattr(helper, "config", Config())
    monkeypatch.setattr(helper, "_make_request", lambda *args, **kwargs: document)
    summary = helper.get_mmd_meta()

    assert calls == [(SECTION, KEY)]
    assert tuple(summary)[-4:] == NAMED == SYSTEM_NAMES
    assert [key for key in summary["alerts"] if key in LISTS] == list(LISTS)


def test_version_is_the_distributions(tmp_path):
    """orvane_mmd's version is its distribution's, and the orvane-helpers
    release that it pins and that is installed."""
    import importlib.metadata

    from orvane_mmd import __version__

    expected = importlib.metadata.version("orvane-mmd")
    assert __version__ == expected == importlib.metadata.version("orvane-helpers")
    assert "orvane-helpers==%s" % expected in importlib.metadata.requires("orvane-mmd")
    assert orvane_mmd(tmp_path, "--version") == (0, "orvane-mmd %s\n" % expected, "")


PACKAGE = """
import sys
import orvane_mmd
print(sorted(m for m in ("typing", "urllib3", "ssl") if m in sys.modules))
print(sorted(set(orvane_mmd.__all__) - set(dir(orvane_mmd))))
import pydoc
text = pydoc.render_doc(orvane_mmd, renderer=pydoc.plaintext)
print("CLASSES" in text.splitlines(), [n for n in orvane_mmd.__all__ if "class " + n not in text])
"""


def test_the_package_imports_nothing_and_lists_its_exports(tmp_path):
    """`import orvane_mmd` loads neither typing nor the request function's
    modules; dir() and help() list the seven exports, as classes."""
    proc = run([sys.executable, "-c", PACKAGE], tmp_path, clean_env())

    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines() == ["[]", "[]", "True []"]
