"""The example host's request function in this process, against the test
platform over TLS on 127.0.0.1: compression, the body limit, strict JSON,
the deadline, the retries, the progress callback and `decode`, proxies, the
settings from the environment (the token and the proxy checked when they
are read, never shown, in any form a server may echo them), no_proxy, the
decoding within the deadline, the README's table of settings, and the names
a host imports, loaded lazily.  The deadline in every phase, interim
answers, TLS versions and the answers that are not HTTP/1.x:
test_deadline.py; the echoed secrets: test_secrets.py; the CA file:
test_ca_file.py."""

import gzip
import io
import json
import re
import subprocess
import sys
import time
import urllib.parse

import pytest

from https_platform import (
    EXPORT, HYDRA_ERROR, RESET, ROOT, TOKEN, Answer, Piece, bounded,
    clean_env, gzip_bomb, token_hidden,
)

from orvane_mmd import (
    ConnectionFailed, HTTPStatusError, RequestError, Requester, ResponseNotJSON,
    ResponseTooLarge, SettingError, jsontext, settings,
)
from orvane_mmd.request import proxies, transport
from orvane_mmd.request.secrets import secrets_of
from orvane_mmd.request.transport import MAX_RETRIES
from orvane_mmd.settings import DEFAULT_MAX_BYTES, DEFAULT_TIMEOUT
from support import decoder_words

DOCUMENT = json.loads(EXPORT.read_bytes())
LIMIT = 1024 * 1024


def requester(ca_file, **options):
    # A deadline that a loaded machine meets, where the deadline is not what
    # a test is about.
    options.setdefault("timeout", 30)
    options.setdefault("environ", {})
    return Requester(ca_file=str(ca_file), token=options.pop("token", TOKEN), **options)


def get(request, url, **kwargs):
    return bounded(lambda: request("get", url, **kwargs), 60)


def failure(request, url, error, **kwargs):
    """The message of the `error` that the request raises; it never shows
    the token."""
    with pytest.raises(error) as info:
        get(request, url, **kwargs)
    token_hidden(info.value)
    assert TOKEN not in repr(request)
    return str(info.value)


@pytest.mark.parametrize("answer, gzipped", [
    (Answer(200, EXPORT.read_bytes()), True),
    (Answer(200, EXPORT.read_bytes(), compress=False), False),
    (Answer(200, EXPORT.read_bytes(), length=False), True),
    (Answer(200, EXPORT.read_bytes(), compress=False, length=False), False),
])
def test_answer_compressed_or_not(platform, ca_file, answer, gzipped):
    platform.queue(answer)

    assert get(requester(ca_file), platform.url()) == DOCUMENT

    [received] = platform.received
    assert received["headers"]["accept-encoding"] == "gzip"
    assert received["sent_gzip"] is gzipped


@pytest.mark.parametrize("answer", [
    pytest.param(gzip_bomb(64 * LIMIT), id="gzip bomb"),
    pytest.param(Answer(200, b" " * (LIMIT + 1), compress=False), id="declared length"),
    pytest.param(Answer(200, b" " * (LIMIT + 1), compress=False, length=False),
                 id="no length"),
    pytest.param(Answer(200, b" " * (LIMIT + 1)), id="gzip"),
])
def test_body_over_the_limit_is_refused(platform, ca_file, answer):
    platform.queue(answer)

    message = failure(requester(ca_file, max_bytes=LIMIT), platform.url(), ResponseTooLarge)

    assert message == ("GET %s refused: the answer's body is larger than the limit of"
                       " 1048576 bytes (1.0 MiB)" % platform.url())
    assert len(platform.received) == 1


@pytest.mark.parametrize("length", [b"\xb2", b"\xb9\xb2", b"12 bytes"],
                         ids=["superscript two", "superscript digits", "words"])
def test_a_content_length_that_is_not_a_number(raw_server, ca_file, length):
    """Read as http.client and urllib3 read it: no length, the body ends with
    the connection (a digit outside ASCII, read as Latin-1, is no number)."""
    body = json.dumps(DOCUMENT).encode()
    server = raw_server(lambda n: [Piece(b"HTTP/1.1 200 OK\r\nContent-Length: " + length
                                         + b"\r\nConnection: close\r\n\r\n" + body)])

    assert bounded(lambda: requester(ca_file)("get", server.url())) == DOCUMENT


def test_body_at_the_limit_is_read(platform, ca_file):
    body = json.dumps(DOCUMENT).encode()
    platform.queue(Answer(200, body))

    assert get(requester(ca_file, max_bytes=len(body)), platform.url()) == DOCUMENT


@pytest.mark.parametrize("answer, words", [
    (Answer(200, b"plain text", headers=[("Content-Encoding", "gzip")], compress=False),
     "with a gzip-compressed body that cannot be decoded: Error -3 "),
    (Answer(200, gzip.compress(EXPORT.read_bytes())[:300], headers=[("Content-Encoding", "gzip")],
            compress=False), "with a gzip-compressed body that cannot be decoded: Compressed file "
     "ended before the end-of-stream marker was reached"),
    (Answer(200, b"{}", headers=[("Content-Encoding", "br")], compress=False),
     "in the content encoding 'br', which was not asked for"),
    (Answer(200, b'{"hydra:totalItems": NaN}'),
     "with a body that is not JSON (25 bytes): JSON is malformed: invalid character (byte 21)"),
    (Answer(200, b"[-Infinity]"),
     "with a body that is not JSON (11 bytes): JSON is malformed: invalid character (byte 2)"),
    (Answer(200, b"[" * 100000 + b"]" * 100000),
     "with a body that is not JSON (200000 bytes): " + decoder_words(b"[" * 100000)),
    (Answer(200, b"{1}"), "with a body that is not JSON (3 bytes): " + decoder_words(b"{1}")),
])
def test_body_that_cannot_be_decoded(platform, ca_file, answer, words):
    platform.queue(answer)

    message = failure(requester(ca_file), platform.url(), ResponseNotJSON)

    assert message.startswith("GET %s answered 200 " % platform.url())
    assert words in message


@pytest.mark.parametrize("answer", [
    pytest.param(Answer(200, EXPORT.read_bytes(), trickle=0.05), id="trickling body"),
    pytest.param(Answer(200, EXPORT.read_bytes(), delay=60), id="no answer"),
])
def test_slow_server_fails_at_the_deadline(platform, ca_file, answer):
    platform.queue(answer)

    message = failure(requester(ca_file, timeout=1), platform.url(), ConnectionFailed)

    assert message == ("GET %s failed: no complete answer within the 1 s deadline"
                       % platform.url())
    assert len(platform.received) == 1


@pytest.mark.parametrize("first", [
    Answer(502, b"<html>Bad Gateway</html>", "text/html"),
    Answer(504, b""),
    RESET,
])
def test_one_failure_then_success(platform, ca_file, first):
    platform.queue(first)

    assert get(requester(ca_file), platform.url()) == DOCUMENT
    assert len(platform.received) == 2


@pytest.mark.parametrize("answer, error, words", [
    (Answer(502, HYDRA_ERROR), HTTPStatusError,
     "answered 502 Bad Gateway: database unavailable (tried 4 times)"),
    # Over TLS a reset reads as the end of the stream or as a reset, as the
    # TLS library reports it.
    (RESET, ConnectionFailed, "failed: the server closed the connection: ... (tried 4 times)"),
])
def test_retries_are_bounded(platform, ca_file, answer, error, words):
    platform.answer(answer.status, answer.body, reset=answer.reset)

    message = failure(requester(ca_file), platform.url(), error)

    head, _, tail = ("GET %s %s" % (platform.url(), words)).partition("...")
    assert message.startswith(head) and message.endswith(tail)
    assert len(platform.received) == 1 + MAX_RETRIES


def test_connection_refused_is_retried_within_bounds(ca_file, closed_port):
    url = "https://127.0.0.1:%d/api/3/model_metadatas" % closed_port

    message = failure(requester(ca_file), url, ConnectionFailed)

    assert message == ("GET %s failed: cannot reach the server: Connection refused"
                       " (tried 4 times)" % url)


@pytest.mark.parametrize("answer", [Answer(502, b""), RESET], ids=["502", "reset"])
def test_retries_stop_at_the_deadline(platform, ca_file, monkeypatch, answer):
    platform.answer(answer.status, answer.body, reset=answer.reset)
    # A pause as long as the deadline never fits, however fast the machine.
    monkeypatch.setattr(transport, "RETRY_PAUSE", 30.0)

    message = failure(requester(ca_file, timeout=30), platform.url(),
                      HTTPStatusError if answer.status == 502 else ConnectionFailed)

    assert message.endswith("(tried 1 time; another try would pass the 30 s deadline)")
    assert len(platform.received) == 1


@pytest.mark.parametrize("method, status, allow_503, expected", [
    ("get", 503, True, {"hydra:description": "maintenance"}),
    ("get", 503, False, 503),
    ("post", 502, False, 502),
    ("post", 504, False, 504),
    ("get", 500, False, 500),
])
def test_answers_that_are_not_retried(platform, ca_file, method, status, allow_503, expected):
    platform.answer(status, b'{"hydra:description": "maintenance"}')
    request = requester(ca_file)

    if isinstance(expected, int):
        with pytest.raises(HTTPStatusError) as info:
            bounded(lambda: request(method, platform.url(), allow_503=allow_503))
        assert info.value.status == expected
        message = str(info.value)
        assert message.startswith("%s %s answered %d " % (method.upper(), platform.url(), status))
        assert message.endswith(": maintenance")
    else:
        assert bounded(lambda: request(method, platform.url(), allow_503=allow_503)) == expected
    assert len(platform.received) == 1


@pytest.mark.parametrize("answer, words", [
    (Answer(401, json.dumps({"hydra:description": "invalid credentials: Bearer " + TOKEN})
            .encode()), "answered 401 Unauthorized: invalid credentials: Bearer <token>"),
    (Answer(403, b"", reason="no access for Bearer " + TOKEN),
     "answered 403 no access for Bearer <token>"),
    (Answer(500, json.dumps({"hydra:title": "x" * 190 + TOKEN}).encode()),
     "answered 500 Internal Server Error: " + "x" * 190 + "<token>"),
    (Answer(500, json.dumps({"hydra:description": "x\u001b]0;pwned\u0007 \u009b31m \u202e"
                                                  " rtl \u2066"}).encode()),
     r"answered 500 Internal Server Error: x\x1b]0;pwned\x07 \x9b31m \u202e rtl \u2066"),
])
def test_the_servers_words_are_shown_safely(platform, ca_file, answer, words):
    """An error answer's words are the server's: they may quote the request,
    token and all, which shows nowhere (the body kept included), and each
    character that does not print shows as an escape."""
    platform.queue(answer)

    message = failure(requester(ca_file), platform.url(), HTTPStatusError)

    assert message == "GET %s %s" % (platform.url(), words)
    with pytest.raises(HTTPStatusError) as info:
        platform.queue(answer)
        get(requester(ca_file), platform.url())
    assert TOKEN not in json.dumps(info.value.body)


def test_host_name_is_verified(platform, ca_file):
    url = platform.url().replace("127.0.0.1", "localhost")

    message = failure(requester(ca_file), url, SettingError)

    assert message.startswith("GET %s failed: TLS certificate verify failed: " % url)
    assert "mismatch" in message or "match" in message
    assert platform.received == []


# An https:// proxy's certificate comes from the CA of ca_file, as the
# platform's does.
@pytest.mark.parametrize("connect_proxy", ["http", "https"], indirect=True)
def test_through_a_connect_proxy(platform, ca_file, connect_proxy, monkeypatch):
    for name in ("no_proxy", "NO_PROXY", "HTTPS_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("https_proxy", connect_proxy.url)

    assert get(requester(ca_file, environ=None), platform.url()) == DOCUMENT

    [line] = connect_proxy.requests
    assert line.startswith("CONNECT %s HTTP/1." % platform.host)
    [received] = platform.received
    assert received["headers"]["authorization"] == "Bearer " + TOKEN


@pytest.mark.parametrize("answer, total", [
    (Answer(200, EXPORT.read_bytes(), compress=False), len(EXPORT.read_bytes())),
    (Answer(200, EXPORT.read_bytes(), compress=False, length=False), None),
])
def test_progress_is_reported_as_the_body_comes_in(platform, ca_file, answer, total):
    """The callback hears (bytes received, Content-Length or None), first
    with 0 and last with the whole body; the request function itself
    writes nothing."""
    platform.queue(answer)
    calls = []

    assert get(requester(ca_file, progress=lambda *call: calls.append(call)),
               platform.url()) == DOCUMENT

    assert calls[0] == (0, total)
    assert calls[-1] == (len(EXPORT.read_bytes()), total)
    received = [count for count, _ in calls]
    assert received == sorted(received) and {t for _, t in calls} == {total}


def test_no_progress_for_an_error_answer(platform, ca_file):
    platform.queue(Answer(404, HYDRA_ERROR))
    calls = []

    failure(requester(ca_file, progress=lambda *call: calls.append(call)), platform.url(),
            HTTPStatusError)

    assert calls == []


def test_decode_takes_the_place_of_the_json_decoder(platform, ca_file):
    """A 2xx body goes to `decode`, whose ValueError is ResponseNotJSON; an
    error body is decoded as JSON all the same."""
    platform.queue(Answer(200, b"[1]"), Answer(200, b"[2]"),
                   Answer(404, HYDRA_ERROR))

    def decode(raw):
        if raw == b"[2]":
            raise ValueError("not wanted")
        return ("decoded", raw)

    request = requester(ca_file, decode=decode)
    assert get(request, platform.url()) == ("decoded", b"[1]")
    assert failure(request, platform.url(), ResponseNotJSON).endswith(
        "answered 200 with a body that is not JSON (3 bytes): not wanted")
    with pytest.raises(HTTPStatusError) as info:
        get(request, platform.url())
    assert info.value.body == json.loads(HYDRA_ERROR)


@pytest.mark.parametrize("variable, value, words", [
    ("ORVANE_MMD_TIMEOUT", "-1", "must be a positive, finite number of seconds, not '-1'"),
    ("ORVANE_MMD_TIMEOUT", "0", "must be a positive, finite number of seconds, not '0'"),
    ("ORVANE_MMD_TIMEOUT", "nan", "must be a positive, finite number of seconds, not 'nan'"),
    ("ORVANE_MMD_TIMEOUT", "inf", "must be a positive, finite number of seconds, not 'inf'"),
    ("ORVANE_MMD_TIMEOUT", "soon", "must be a positive, finite number of seconds, not 'soon'"),
    ("ORVANE_MMD_TIMEOUT", "1e10", "must be at most 86400 seconds (a day), not '1e10'"),
    ("ORVANE_MMD_MAX_BYTES", "0",
     "must be a positive whole number of bytes (or of KiB, MiB, GiB), not '0'"),
    ("ORVANE_MMD_MAX_BYTES", "1.5MiB",
     "must be a positive whole number of bytes (or of KiB, MiB, GiB), not '1.5MiB'"),
    ("ORVANE_MMD_MAX_BYTES", "12 MB",
     "must be a positive whole number of bytes (or of KiB, MiB, GiB), not '12 MB'"),
    ("ORVANE_MMD_MAX_BYTES", str(2 ** 63),
     "must be at most 1099511627776 bytes (1024.0 GiB), not '%d'" % 2 ** 63),
    ("ORVANE_MMD_MAX_BYTES", "1025GiB",
     "must be at most 1099511627776 bytes (1024.0 GiB), not '1025GiB'"),
])
def test_bad_setting_is_reported_by_each_call(platform, variable, value, words):
    request = Requester.from_environment({variable: value})

    for _ in range(2):
        with pytest.raises(RequestError) as info:
            request("get", platform.url())
        assert str(info.value) == "GET %s not sent: %s %s" % (platform.url(), variable, words)
    assert platform.received == []


@pytest.mark.parametrize("environ, timeout, max_bytes", [
    ({}, DEFAULT_TIMEOUT, DEFAULT_MAX_BYTES),
    ({"ORVANE_MMD_TIMEOUT": " 2.5 ", "ORVANE_MMD_MAX_BYTES": "512MiB"}, 2.5, 512 << 20),
    ({"ORVANE_MMD_TIMEOUT": "", "ORVANE_MMD_MAX_BYTES": "1000"}, DEFAULT_TIMEOUT, 1000),
    ({"ORVANE_MMD_MAX_BYTES": "3 gib"}, DEFAULT_TIMEOUT, 3 << 30),
])
def test_settings_from_the_environment(environ, timeout, max_bytes):
    request = Requester.from_environment(environ)

    assert (request.timeout, request.max_bytes, request.setting_problem) == (
        timeout, max_bytes, None)


@pytest.mark.parametrize("setting, words", [
    (dict(timeout=1e10), "timeout must be at most 86400 seconds (a day), not 10000000000.0"),
    (dict(timeout=float("inf")), "timeout must be a positive, finite number of seconds, not inf"),
    (dict(max_bytes=2 ** 63), "max_bytes must be a positive number of bytes, at most"
     " 1099511627776 bytes (1024.0 GiB), not %d" % 2 ** 63),
    (dict(max_bytes=0), "max_bytes must be a positive number of bytes, at most"
     " 1099511627776 bytes (1024.0 GiB), not 0"),
])
def test_setting_out_of_bounds_is_refused(setting, words):
    with pytest.raises(ValueError) as info:
        Requester(**setting)

    assert str(info.value) == words


def test_given_setting_takes_the_place_of_a_bad_variable():
    request = Requester.from_environment({"ORVANE_MMD_TIMEOUT": "never"}, timeout=5.0)

    assert (request.timeout, request.setting_problem) == (5.0, None)


@pytest.mark.parametrize("variable, value, words", [
    ("https_proxy", "socks5://127.0.0.1:1080",
     "https_proxy names a socks5:// proxy: only http:// and https:// proxies can be used"),
    ("HTTPS_PROXY", "ftp://proxy.example",
     "HTTPS_PROXY names a ftp:// proxy: only http:// and https:// proxies can be used"),
    ("https_proxy", "http://[::1", "https_proxy is not a valid proxy URL"),
    ("https_proxy", "http://127.0.0.1:99999",
     "https_proxy has a port that is not a number from 1 to 65535"),
    # A password where the port belongs is not shown.
    ("https_proxy", "http://user:pass-SECRET",
     "https_proxy has a port that is not a number from 1 to 65535"),
    ("https_proxy", "http://:8080", "https_proxy names no proxy host"),
    ("https_proxy", "http://proxy\x1b.example:8080", "https_proxy holds a space or a control"
     " character"),
    ("ORVANE_MMD_TOKEN", "tok-SECRET\r", "ORVANE_MMD_TOKEN holds a control character (a CR or"
     " LF, as a file with CRLF line ends gives, or another): a token is one line of text"),
    ("ORVANE_MMD_TOKEN", "tok-\nSECRET", "ORVANE_MMD_TOKEN holds a control character (a CR or"
     " LF, as a file with CRLF line ends gives, or another): a token is one line of text"),
    ("ORVANE_MMD_TOKEN", "tok-SECRET\x1b", "ORVANE_MMD_TOKEN holds a control character (a CR"
     " or LF, as a file with CRLF line ends gives, or another): a token is one line of text"),
    ("ORVANE_MMD_TOKEN", "tok-SECRET\u20ac", "ORVANE_MMD_TOKEN holds a character outside"
     " Latin-1, which an HTTP header cannot carry"),
])
def test_setting_that_cannot_be_used(platform, variable, value, words):
    """A proxy or a token that cannot be used is a setting problem, found when
    the settings are read and named without its secret; every call reports
    it and sends nothing."""
    request = Requester.from_environment({variable: value})

    assert request.setting_problem == words
    with pytest.raises(RequestError) as info:
        request("get", platform.url())
    assert str(info.value) == "GET %s not sent: %s" % (platform.url(), words)
    assert "SECRET" not in repr(request)
    token_hidden(info.value)
    assert platform.received == []
    if variable == "ORVANE_MMD_TOKEN":
        with pytest.raises(ValueError) as given:
            Requester(token=value)
        assert str(given.value) == words.replace(variable, "token")


def test_token_is_sent_without_surrounding_spaces(platform, ca_file):
    request = Requester.from_environment(
        {"ORVANE_MMD_TOKEN": " %s\t" % TOKEN, "ORVANE_MMD_CA_FILE": str(ca_file)})

    bounded(lambda: request("get", platform.url()))

    [received] = platform.received
    assert received["headers"]["authorization"] == "Bearer " + TOKEN


def test_the_names_a_host_imports_load_lazily():
    """``import orvane_mmd`` (and the command's module) imports neither
    urllib3 nor ssl; the request function's names come from the package
    when first asked for."""
    code = "\n".join([
        "import sys",
        "import orvane_mmd, orvane_mmd.cli, orvane_mmd.request.errors",
        "print(sorted(m for m in ('urllib3', 'ssl') if m in sys.modules))",
        "from orvane_mmd import (Requester, RequestError, HTTPStatusError, ResponseNotJSON,",
        "                        ResponseTooLarge, ConnectionFailed, SettingError)",
        "print(Requester.__module__, SettingError.__mro__[1].__name__)",
    ])
    result = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True,
                            timeout=60)

    assert result.stderr == ""
    assert result.stdout.splitlines() == ["[]", "orvane_mmd.request.requester RequestError"]


@pytest.mark.parametrize("call, message", [
    (dict(method="get\r\n"), "'GET\\r\\n' refused: the method is not an HTTP token"),
    (dict(headers={"X-A": "1\r\nX-B: 2"}),
     "GET {url} refused: the value of the header X-A is not one line of Latin-1 text"),
    (dict(headers={"X A": "1"}), "GET {url} refused: a header name is not an HTTP token"),
    (dict(body={"n": float("nan")}), "GET {url} refused: the body cannot be sent as JSON:"
     " 'Out of range float values are not JSON compliant"),
])
def test_request_that_is_refused(ca_file, call, message):
    url = "https://127.0.0.1/api/3/"
    method = call.pop("method", "get")

    with pytest.raises(RequestError) as info:
        requester(ca_file)(method, url, **call)

    assert str(info.value).startswith(message.format(url=url))
    token_hidden(info.value)


@pytest.mark.parametrize("url, message", [
    ("http://127.0.0.1/api/3/", "GET {url} refused: only https:// URLs are requested"),
    ("https://127.0.0.1:9api/3model_metadatas",
     "GET {url} refused: Port could not be cast to integer value as '9api'"),
    ("https:///api/3/", "GET {url} refused: the URL names no host"),
    ("https://exa mple.com/",
     "GET {url} refused: the URL contains a space or a control character"),
    # A URL that does not split is not shown, lest it show a password.
    ("https://[::1/", "GET <malformed URL> refused: Invalid IPv6 URL"),
])
def test_url_that_is_refused(ca_file, url, message):
    with pytest.raises(RequestError) as info:
        requester(ca_file)("get", url)

    assert str(info.value) == message.format(url=url)
    assert type(info.value) is RequestError


def test_empty_gzip_body_is_no_document(platform, ca_file):
    platform.queue(Answer(204, b"", headers=[("Content-Encoding", "gzip")], compress=False))

    assert get(requester(ca_file), platform.url()) is None


# A token with the characters that percent- and form-encoding change.
ODD_TOKEN = "tok/en+%s=v&w x" % TOKEN


@pytest.mark.parametrize("encode", [
    lambda t: t, urllib.parse.quote, lambda t: urllib.parse.quote(t, safe=""),
    urllib.parse.quote_plus, lambda t: urllib.parse.quote(t).lower(),
    lambda t: urllib.parse.quote(t, safe="+=&"),
    lambda t: "".join("%%%02X" % ord(c) if i % 2 else c for i, c in enumerate(t)),
], ids=["as sent", "quote", "quote safe=''", "quote_plus", "lower-case escapes",
        "a path escape", "every other character escaped"])
def test_the_token_is_hidden_in_every_form(platform, ca_file, encode):
    echoed = encode(ODD_TOKEN)
    platform.queue(Answer(401, json.dumps({"hydra:description": "bad token " + echoed}).encode(),
                          reason="no " + echoed))

    with pytest.raises(HTTPStatusError) as info:
        get(requester(ca_file, token=ODD_TOKEN), platform.url())

    assert str(info.value) == ("GET %s answered 401 no <token>: bad token <token>"
                               % platform.url())
    assert info.value.body == {"hydra:description": "bad token <token>"}


@pytest.mark.parametrize("no_proxy, proxied", [
    ("127.0.0.0/8", False),
    ("10.0.0.0/8, 127.0.0.1/32", False),
    ("127.0.0.1:1", False),  # the port plays no part
    ("[127.0.0.1]:1", False),
    ("*", False),
    ("127.0.0.2, ::1/128, localhost", True),
    ("", True),
])
def test_no_proxy_as_curl_reads_it(platform, ca_file, connect_proxy, no_proxy, proxied):
    environ = {"https_proxy": connect_proxy.url, "no_proxy": no_proxy}

    assert get(requester(ca_file, environ=environ), platform.url()) == DOCUMENT

    assert len(connect_proxy.requests) == (1 if proxied else 0)


@pytest.mark.parametrize("host, no_proxy, bypassed", [
    ("records.example", "cords.example", False),
    ("records.example", "records.example", True),
    ("a.records.example", ".Records.Example", True),
    ("a.records.example", "records.example:8443", True),
    ("xrecords.example", "records.example", False),
    ("records.example.org", "records.example", False),
    ("records.example", " , ,records.example.", True),
    ("::1", "::1", True),
    ("::1", "[::1]:443", True),
    ("2001:db8::5", "2001:db8::/32", True),
    ("2001:db9::5", "2001:db8::/32", False),
    ("10.1.2.3", "10.0.0.0/8", True),
    ("10.1.2.3", "::/0", False),
    ("10.1.2.3", "10.1.2", False),
    ("anything", "*", True),
    ("anything", "*.anything", False),
])
def test_no_proxy_entries(host, no_proxy, bypassed):
    assert proxies.bypassed(host, no_proxy) is bypassed


def test_an_empty_proxy_variable_does_not_hide_the_other(platform, ca_file, connect_proxy):
    environ = {"https_proxy": "", "HTTPS_PROXY": connect_proxy.url}

    assert get(requester(ca_file, environ=environ), platform.url()) == DOCUMENT

    assert len(connect_proxy.requests) == 1


def _slow(seconds, result=None, error=None):
    calls = []

    def loads(data):
        calls.append(len(data))
        time.sleep(seconds)
        if error is not None:
            raise jsontext.JSONTextError(error)
        return result if result is not None else json.loads(data)

    return loads, calls


def test_a_body_read_in_time_is_decoded_once(platform, ca_file, monkeypatch):
    """Decoding that ends after the deadline does not refuse a body that
    came in full within it, and the body is decoded once."""
    loads, calls = _slow(2.5)
    monkeypatch.setattr(jsontext, "loads", loads)
    platform.queue(Answer(200, EXPORT.read_bytes()))

    assert get(requester(ca_file, timeout=2), platform.url()) == DOCUMENT

    assert calls == [len(EXPORT.read_bytes())]


def test_a_body_that_fails_to_decode_after_the_deadline_says_why(platform, ca_file,
                                                                   monkeypatch):
    loads, calls = _slow(2.5, error="nested more than 500 levels deep")
    monkeypatch.setattr(jsontext, "loads", loads)
    platform.queue(Answer(200, EXPORT.read_bytes()))

    message = failure(requester(ca_file, timeout=2), platform.url(), ResponseNotJSON)

    assert message.endswith(": nested more than 500 levels deep")
    assert len(calls) == 1


@pytest.mark.parametrize("summary_only", [False, True])
def test_summary_only_decodes_with_the_summary_decoder(platform, ca_file, monkeypatch,
                                                        summary_only):
    used = []
    monkeypatch.setattr(jsontext, "loads_summary", lambda data: used.append("summary") or {},
                        raising=False)
    platform.queue(Answer(200, EXPORT.read_bytes()))

    document = get(requester(ca_file, summary_only=summary_only), platform.url())

    assert used == (["summary"] if summary_only else [])
    assert document == ({} if summary_only else DOCUMENT)


def test_the_readmes_table_of_settings_is_settings_py():
    """The README's one table of variables names the variables of
    orvane_mmd.settings, with their options and defaults."""
    readme = (ROOT / "tools" / "README.md").read_text()
    rows = re.findall(r"^\| (`--[^`]*`)? ?\| `(ORVANE_MMD_\w+)` \| ([^|]*) \|", readme, re.M)
    shown = {variable: (option.strip("`").split(" ")[0] or None, default.strip().strip("`"))
             for option, variable, default in rows}
    assert shown == {s.variable: (s.option, s.shown_default) for s in settings.SETTINGS}
    for setting in settings.SETTINGS:
        if setting.shown_default not in ("none", "the system's store"):
            assert setting.parse(setting.shown_default) == setting.default


def test_calls_share_one_daemon_thread_for_their_deadlines(platform, ca_file):
    """No call leaves a thread to end after it (one could end as the process
    exits) or to be waited for: a host's process that made three calls has
    one thread more than before them, a daemon."""
    code = "\n".join([
        "import threading",
        "from orvane_mmd import Requester",
        "request = Requester(ca_file=%r, timeout=30, environ={})" % str(ca_file),
        "for _ in range(3):",
        "    request('get', %r)" % platform.url(),
        "print([t.daemon for t in threading.enumerate() if t is not threading.main_thread()])",
    ])
    result = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True,
                            timeout=60, env=clean_env())

    assert (result.stderr, result.stdout) == ("", "[True]\n")
    assert len(platform.received) == 3


@pytest.mark.parametrize("echoed", [
    "p%E4ss",  # the Latin-1 bytes that the Basic credential carries
    "p%c3%a4ss", "p\u00e4ss", "p%C3%A4%73s",
])
def test_a_password_is_hidden_in_every_encoding(echoed):
    secrets = secrets_of(None, "http://user:p%C3%A4ss@proxy.example:3128")

    assert secrets.hide("proxy refused %s for user" % echoed) == (
        "proxy refused <password> for user")


def test_a_url_is_shown_escaped(ca_file):
    url = "https://h.example/x\r\nInjected: 1\u202e"

    message = failure(requester(ca_file), url, RequestError)

    assert "\n" not in message and "\u202e" not in message
    assert message.startswith("GET https://h.example/x\\r\\nInjected: 1\\u202e ")


def test_no_pause_between_tries_passes_the_deadline(platform, ca_file, monkeypatch):
    """urllib3 drains a retried answer before its pause, which a slow server
    can stretch to the deadline: the pause is then what is left, none.
    (With a 3 s pause taken whole the call would end 3 s late; the bound
    leaves 2 s for a loaded machine, see test_deadline.LATE.)"""
    monkeypatch.setattr(transport, "RETRY_PAUSE", 3.0)
    platform.queue(Answer(502, b" " * 200, compress=False, trickle=0.05), Answer(200, b"{}"))
    started = time.monotonic()

    message = failure(requester(ca_file, timeout=4), platform.url(), ConnectionFailed)

    assert time.monotonic() - started < 4 + 2.0
    assert message.endswith("failed: no complete answer within the 4 s deadline")
    assert len(platform.received) == 1


def test_a_refused_tunnel_or_certificate_fails_without_a_count_of_tries(raw_server, platform,
                                                                        ca_file):
    """A failure that is not tried again says nothing of tries; a
    certificate that is not trusted is a SettingError, which a host does
    not try again."""
    proxy = raw_server(lambda n: [Piece(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")],
                       tls=False)
    through = requester(ca_file, environ={"https_proxy": "http://127.0.0.1:%d" % proxy.port})
    # (The system's store, which does not know the test's CA.)
    untrusted = Requester(token=TOKEN, timeout=30, environ={})

    refused = failure(through, platform.url(), ConnectionFailed)
    with pytest.raises(SettingError) as info:
        get(untrusted, platform.url())

    assert refused.startswith("GET %s failed: the proxy failed: " % platform.url())
    assert str(info.value).startswith("GET %s failed: TLS certificate verify failed: "
                                      % platform.url())
    assert "tried" not in refused + str(info.value)


def test_from_environment_takes_a_token_keyword(platform, ca_file):
    """A keyword takes the place of its variable: the token's too."""
    request = Requester.from_environment({"ORVANE_MMD_TOKEN": "from-the-variable"},
                                         ca_file=str(ca_file), token=TOKEN, timeout=30)

    assert get(request, platform.url()) == DOCUMENT
    assert platform.received[0]["headers"]["authorization"] == "Bearer " + TOKEN
