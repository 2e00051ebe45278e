"""The example host (examples/host) end to end: the module loaded in a fresh
interpreter with the example's constants, util.config and util.communicator,
against a platform served over HTTPS on 127.0.0.1."""

import json
import sys

import pytest

from https_platform import (
    EXPECTED, HOST_DIR, HYDRA_ERROR, REQUEST_LINE, TOKEN, clean_env, ordered, run,
)
from support import QUERY, SYSTEM_ENTRY, SYSTEM_NAMES

from orvane_mmd import HTTPStatusError, Requester

# Runs in the fresh interpreter: the summary, or the exception from the host.
SUMMARISE = r"""
import json
from orvane.helpers import helper
try:
    summary = helper.get_mmd_meta()
except Exception as exc:
    print(json.dumps({"error": type(exc).__module__ + "." + type(exc).__name__,
                      "message": str(exc), "status": getattr(exc, "status", None)}))
else:
    system = [summary[name] for name in SYSTEM_NAMES]
    print(json.dumps({"summary": summary,
                      "shared": all(entry is system[0] for entry in system)}))
""".replace("SYSTEM_NAMES", repr(SYSTEM_NAMES))


def run_example_host(tmp_path, ini, **env):
    """The example host with `ini` as its configuration file."""
    (tmp_path / "dravix.ini").write_text(ini)
    settings = dict(PYTHONPATH=HOST_DIR, ORVANE_MMD_CONFIG=tmp_path / "dravix.ini",
                    ORVANE_MMD_TOKEN=TOKEN)
    settings.update(env)
    proc = run([sys.executable, "-c", SUMMARISE], tmp_path,
               clean_env(**{k: v for k, v in settings.items() if v is not None}))
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert proc.returncode == 0, err
    assert TOKEN not in out + err
    return json.loads(out)


def ini_for(host):
    return "[dravix]\nhost = %s\n" % host


def test_summary_of_the_platform(tmp_path, platform, ca_file):
    result = run_example_host(tmp_path, ini_for(platform.host), ORVANE_MMD_CA_FILE=ca_file)

    assert ordered(result["summary"]) == ordered(EXPECTED)
    assert result["shared"]
    [request] = platform.received
    assert request["request_line"] == REQUEST_LINE
    assert request["path"] == "/api/3/model_metadatas"
    assert "?" + request["query"] == QUERY
    assert request["headers"]["content-type"] == "application/json"
    assert request["headers"]["authorization"] == "Bearer " + TOKEN
    assert request["headers"]["host"] == platform.host
    assert request["body"] == b""


def test_document_without_total_items_lists_only_system_modules(tmp_path, platform, ca_file):
    document = json.loads(platform.body)
    del document["hydra:totalItems"]
    platform.answer(200, json.dumps(document).encode())

    result = run_example_host(tmp_path, ini_for(platform.host), ORVANE_MMD_CA_FILE=ca_file)

    assert ordered(result["summary"]) == ordered({name: SYSTEM_ENTRY for name in SYSTEM_NAMES})
    assert result["shared"]


URL_TEXT = "/api/3/model_metadatas" + QUERY


@pytest.mark.parametrize("case, error, fragments", [
    ("server down", "ConnectionFailed", ["GET https://127.0.0.1:", URL_TEXT, "Connection refused"]),
    ("status 500", "HTTPStatusError", ["GET https://127.0.0.1:", URL_TEXT, "answered 500",
                                      "database unavailable"]),
    ("not JSON", "ResponseNotJSON", ["GET https://127.0.0.1:", URL_TEXT, "answered 200",
                                     "not JSON"]),
    ("untrusted certificate", "SettingError", [URL_TEXT, "certificate verify failed"]),
    ("no section", "ConfigError", ["dravix.ini", "[dravix]", "'host'"]),
    ("no key", "ConfigError", ["dravix.ini", "[dravix]", "'host'"]),
])
def test_failures_raise_from_the_host(tmp_path, platform, ca_file, closed_port,
                                      case, error, fragments):
    ini, ca = ini_for(platform.host), ca_file
    if case == "server down":
        ini = ini_for("127.0.0.1:%d" % closed_port)
    elif case == "status 500":
        platform.answer(500, HYDRA_ERROR)
    elif case == "not JSON":
        platform.answer(200, b"<html><body>Service page</body></html>", "text/html")
    elif case == "untrusted certificate":
        ca = None
    elif case == "no section":
        ini = "[search]\nhost = %s\n" % platform.host
    elif case == "no key":
        ini = "[dravix]\nport = 443\n"

    result = run_example_host(tmp_path, ini, ORVANE_MMD_CA_FILE=ca)

    assert result["error"].rpartition(".")[2] == error
    assert result["error"].startswith("orvane_mmd.")
    for fragment in fragments:
        assert fragment in result["message"]
    if case == "status 500":
        assert result["status"] == 500
    if case.startswith("no "):
        assert str(tmp_path / "dravix.ini") in result["message"]
        assert platform.received == []


# The request function on its own, in this process.

@pytest.mark.parametrize("status, body, allow_503, expected", [
    (503, b'{"hydra:description": "maintenance"}', True, {"hydra:description": "maintenance"}),
    (503, b"", True, None),
    (503, b'{"hydra:description": "maintenance"}', False, 503),
    (200, b"", False, None),
    (404, b"", True, 404),
    (302, b"", False, 302),
])
def test_request_function_answers(platform, ca_file, status, body, allow_503, expected):
    extra = [("Location", "https://elsewhere.example/")] if status == 302 else []
    platform.answer(status, body, headers=extra)
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=10)

    if isinstance(expected, int):
        with pytest.raises(HTTPStatusError) as info:
            request("get", platform.url(), allow_503=allow_503)
        assert info.value.status == expected
        assert str(expected) in str(info.value) and platform.url() in str(info.value)
        assert TOKEN not in str(info.value)
    else:
        assert request("get", platform.url(), allow_503=allow_503) == expected
    assert len(platform.received) == 1  # no retry, no redirect followed


def test_request_function_sends_json_body_and_hides_token(platform, ca_file):
    platform.answer(201, b'{"@id": "/api/3/alerts/1"}')
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=10)

    answer = request("post", platform.url("/api/3/alerts"), body={"name": "Phishing"},
                     headers={"Content-Type": "application/json"})

    assert answer == {"@id": "/api/3/alerts/1"}
    [received] = platform.received
    assert received["request_line"] == "POST /api/3/alerts HTTP/1.1"
    assert json.loads(received["body"]) == {"name": "Phishing"}
    assert TOKEN not in repr(request)


@pytest.mark.parametrize("variable, value, words", [
    ("ORVANE_MMD_TIMEOUT", "soon", "must be a positive, finite number of seconds, not 'soon'"),
    ("ORVANE_MMD_TIMEOUT", "0", "must be a positive, finite number of seconds, not '0'"),
    ("ORVANE_MMD_MAX_BYTES", "-1",
     "must be a positive whole number of bytes (or of KiB, MiB, GiB), not '-1'"),
])
def test_bad_setting_fails_the_fetch_not_the_import(tmp_path, platform, ca_file,
                                                    variable, value, words):
    result = run_example_host(tmp_path, ini_for(platform.host), ORVANE_MMD_CA_FILE=ca_file,
                              **{variable: value})

    assert result["error"] == "orvane_mmd.request.errors.SettingError"
    assert result["message"] == "GET https://%s/api/3/model_metadatas%s not sent: %s %s" % (
        platform.host, QUERY, variable, words)
    assert platform.received == []


def test_settings_bound_the_example_host(tmp_path, platform, ca_file):
    platform.answer(200, platform.body, trickle=0.05)

    result = run_example_host(tmp_path, ini_for(platform.host), ORVANE_MMD_CA_FILE=ca_file,
                              ORVANE_MMD_TIMEOUT="0.5")

    assert result["error"] == "orvane_mmd.request.errors.ConnectionFailed"
    assert result["message"].endswith(" failed: no complete answer within the 0.5 s deadline")
