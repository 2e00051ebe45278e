"""The orvane-mmd command, run as the installed console script."""

import json
import sys
from pathlib import Path

import pytest

from https_platform import (  # noqa: F401  (fixtures)
    EXPECTED, EXPORT, HYDRA_ERROR, QUERY, REQUEST_LINE, SYSTEM_ENTRY, SYSTEM_MODULES, TOKEN,
    ca, ca_file, clean_env, closed_port, ordered, platform, run,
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
    ("record without displayName", "the model metadata is malformed: a record lacks the key"
                                   " 'displayName'"),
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


@pytest.mark.parametrize("args, message", [
    ([], "give one source: FILE, --host HOST or --config INI"),
    ([EXPORT, "--host", "h.example"], "give one source: FILE, --host HOST or --config INI"),
    (["--host", "h.example", "--config", "x.ini"], "give one source"),
    (["--host", "https://h.example"], "--host takes a host name"),
])
def test_usage_errors(tmp_path, args, message):
    status, out, err = orvane_mmd(tmp_path, *args)

    assert (status, out) == (2, "")
    assert err.startswith("usage: orvane-mmd")
    assert "orvane-mmd: error: " + message in err
