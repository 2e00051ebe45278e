"""The token kept out of everything a host sees when a server echoes it:
an error's message, its attributes (``HTTPStatusError.body``), the
exceptions chained to it (``__context__`` and ``__cause__``, shown or not)
and the log records of urllib3 that a host's logging receives, whatever
case, encoding or number the server turned it into."""

import json
import logging
import subprocess
import sys
import threading

import pytest
from hypothesis import given, settings, strategies as st

from command import COMMAND
from https_platform import Answer, Piece, bounded, clean_env, run
from orvane_mmd import (
    ConnectionFailed, HTTPStatusError, RequestError, Requester, ResponseNotJSON, SettingError,
)
from orvane_mmd.request.secrets import secrets_of
from support import chained, examples, package_frames, secret_forms

# Tokens that the server's echo changes: in case, by the Latin-1 reading of
# a status line, by JSON's reading of digits.
MIXED = "Sup3rSecretTok-q7Zx"
ACCENTED = "Sup3rSecret\u00e9Tok"
DIGITS = "31415926535897932384"
# A token of Latin-1 that does not print: repr() escapes it, and urllib3
# quotes what it cannot parse with %r.
LATIN = "ab\xa0cd-Tok3n"
# A JSON web token, longer than the command's words quote a string.
JWT = ("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
       "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U")


@pytest.fixture
def own_tokens(canary):
    for token in (MIXED, ACCENTED, DIGITS, LATIN):
        canary.add(token)


def nowhere(token, error):
    """Checks that no form of `token` shows in `error`, its attributes, any
    exception chained to it, or the locals of the package's frames that its
    traceback keeps."""
    for exc in chained(error):
        text = "%s %r %r %r" % (exc, exc, exc.args, vars(exc))
        for frame in package_frames(exc):
            text += repr(frame.f_locals)
        for form in secret_forms(token):
            assert form.lower() not in text.lower(), (form, type(exc).__name__, text)


def call(token, url, error, ca_file):
    request = Requester(ca_file=str(ca_file), token=token, timeout=30, environ={})
    with pytest.raises(error) as info:
        bounded(lambda: request("get", url))
    nowhere(token, info.value)
    return info.value


def test_a_token_echoed_as_the_content_encoding(platform, ca_file):
    """The encoding is lower-cased for its check: the token is hidden
    first, in whatever case it shows."""
    platform.queue(Answer(200, b"{}", headers=[("Content-Encoding", MIXED)], compress=False))

    error = call(MIXED, platform.url(), ResponseNotJSON, ca_file)

    assert str(error).endswith("in the content encoding '<token>', which was not asked for")


def test_a_token_of_digits_echoed_as_a_number(platform, ca_file):
    body = json.dumps({"hydra:description": "bad token", "token": int(DIGITS),
                       "tokens": [int(DIGITS), 1.5]}).encode()
    platform.queue(Answer(401, body))

    error = call(DIGITS, platform.url(), HTTPStatusError, ca_file)

    assert error.body == {"hydra:description": "bad token", "token": "<token>",
                          "tokens": ["<token>", 1.5]}


def test_a_non_ascii_token_echoed_in_the_reason_phrase(raw_server, ca_file):
    """A status line is read as Latin-1: a UTF-8 echo reads as mojibake."""
    line = b"HTTP/1.1 401 " + ACCENTED.encode("utf-8") + b"\r\nContent-Length: 0\r\n\r\n"
    server = raw_server(lambda n: [Piece(line)])

    error = call(ACCENTED, server.url(), HTTPStatusError, ca_file)

    assert str(error).endswith(" answered 401 <token>")


@pytest.mark.parametrize("answer", [
    pytest.param(b"ICY 200 %s\r\n\r\n", id="ICY"),
    pytest.param(b"HTTP/1.1 2OO %s\r\n\r\n", id="bad status"),
    pytest.param(b'{"echo": "%s"}', id="HTTP/0.9"),
])
@pytest.mark.parametrize("token", [MIXED, ACCENTED])
def test_a_token_in_a_status_line_that_is_not_http(raw_server, ca_file, answer, token):
    """Neither the message nor any exception chained to it (urllib3's,
    which quotes the line) shows the token."""
    server = raw_server(lambda n: [Piece(answer % token.encode("utf-8"))])

    error = call(token, server.url(), ConnectionFailed, ca_file)

    assert "the answer is not HTTP/1.x" in str(error)
    assert error.__context__ is None and error.__cause__ is None


@pytest.mark.parametrize("token", [MIXED, ACCENTED, LATIN])
def test_a_token_in_a_header_line_that_urllib3_logs(raw_server, ca_file, token, own_tokens):
    """urllib3 logs a header line that it cannot parse, with a traceback:
    a host's logging gets the record with the token hidden, and the call
    succeeds."""
    answer = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nBearer " + token.encode("utf-8")
              + b"\r\n\r\n{}")
    server = raw_server(lambda n: [Piece(answer)])
    code = "\n".join([
        "import logging",
        "logging.basicConfig(level=logging.WARNING)",
        "from orvane_mmd import Requester",
        "request = Requester(ca_file=%r, token=%r, timeout=30, environ={})"
        % (str(ca_file), token),
        "print(request('get', %r))" % server.url(),
    ])
    result = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, timeout=60,
                            env=clean_env())
    err = result.stderr.decode("utf-8", "replace")

    assert (result.returncode, result.stdout) == (0, b"{}\n"), err
    assert "Failed to parse headers" in err and "Bearer <token>" in err
    for form in secret_forms(token):
        assert form.lower() not in err.lower()


@pytest.mark.parametrize("token", [MIXED, LATIN])
@pytest.mark.parametrize("answer, error", [
    (b"HTTP/1.1 401 no %s\r\nContent-Length: 0\r\n\r\n", HTTPStatusError),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Encoding: %s\r\n\r\n{}",
     ResponseNotJSON),
    (b"ICY 200 %s\r\n\r\n", ConnectionFailed),
    (b'HTTP/1.1 400 Bad\r\nContent-Length: 30\r\n\r\n{"message": "%s"}  ', HTTPStatusError),
])
def test_no_frame_of_a_raised_error_keeps_a_secret(raw_server, ca_file, token, answer, error,
                                                  own_tokens):
    """Error reporters send the locals of a traceback's frames: none of the
    package's holds the token, the headers that carried it or the server's
    echo of it."""
    server = raw_server(lambda n: [Piece(answer % token.encode("utf-8"))])

    call(token, server.url(), error, ca_file)


def shown_locals(error):
    """(frame, name, text) for each local of the package's frames that the
    traceback of `error`, or of an exception chained to it, keeps: its repr,
    and the repr of each item of a tuple, list or dict, as an error reporter
    that walks containers shows them."""
    for exc in chained(error):
        for frame in package_frames(exc):
            for name, value in frame.f_locals.items():
                items = list(value.values()) if isinstance(value, dict) else (
                    list(value) if isinstance(value, (tuple, list)) else [])
                for shown in [value] + items:
                    yield frame.f_code.co_name, name, repr(shown)


def assert_no_local_shows(canary, error):
    held = [(frame, name, canary.found(text)) for frame, name, text in shown_locals(error)
            if canary.found(text)]
    assert held == []


class HostFailure(Exception):
    """A host's callback failing."""


def fail(*args):
    raise HostFailure("the host's callback failed")


@pytest.mark.parametrize("callback", [
    {"decode": fail}, {"progress": fail}, {"progress": lambda done, total: done and fail()},
], ids=["decode", "progress at the start", "progress after a read"])
def test_an_error_of_a_host_callback_leaves_no_secret_in_a_frame(platform, ca_file, canary,
                                                                callback):
    """An exception not the package's own passes through a call: the frames
    it passes keep neither the headers that carried the token, nor the call,
    nor the server's echo of it in the body."""
    canary.add(MIXED)
    platform.answer(200, json.dumps({"hydra:member": [], "echo": MIXED}).encode())
    request = Requester(ca_file=str(ca_file), timeout=30, environ={}, **callback)

    with pytest.raises(HostFailure) as info:
        bounded(lambda: request("get", platform.url()), 60)

    assert_no_local_shows(canary, info.value)


@pytest.mark.parametrize("make", [
    lambda t: Requester.from_environment({"ORVANE_MMD_TOKEN": t}, timeout=1e10),
    lambda t: Requester.from_environment(timeout=1e10),  # (os.environ holds the canary)
    lambda t: Requester.from_environment({}, token=t, max_bytes=0),
    lambda t: Requester.from_environment({}, token=t + "\r"),
    lambda t: Requester(token=t, timeout=1e10),
    lambda t: Requester(token=t, max_bytes=0, environ={"ORVANE_MMD_TOKEN": t}),
    lambda t: Requester(token=t + "\n"),
    lambda t: Requester(token=t + "\u0100"),
], ids=["from_environment's timeout", "from os.environ", "from_environment's max_bytes",
        "from_environment's token", "timeout", "max_bytes", "a token of two lines",
        "a token outside Latin-1"])
def test_a_refused_keyword_leaves_no_secret_in_a_frame(canary, make):
    """Neither the frames of the refusal nor an exception chained to it hold
    the token or the environment that holds it."""
    with pytest.raises(ValueError) as info:
        make(MIXED)

    canary.add(MIXED)
    assert_no_local_shows(canary, info.value)


@pytest.mark.parametrize("token", [MIXED, LATIN])
def test_a_setting_error_hides_the_token_in_the_url(token):
    """A SettingError shows the URL as the refusal of it does."""
    request = Requester(token=token, environ={"https_proxy": "socks5://proxy.example"})
    url = "https://h.example/x?token=" + token
    with pytest.raises(SettingError) as info:
        request("get", url)

    nowhere(token, info.value)
    assert str(info.value).startswith("GET https://h.example/x?token=<token> not sent: ")
    with pytest.raises(RequestError) as refused:
        Requester(token=token, environ={})("get", url.replace("https", "http"))
    assert str(refused.value).startswith("GET http://h.example/x?token=<token> refused: ")


def test_the_log_shield_leaves_other_records_as_they_were(platform, ca_file, own_tokens):
    """While a call with a token runs, a record that shows no secret, from
    another thread, keeps its args and exc_info; once the calls end,
    urllib3's loggers have no filter of the package's."""
    platform.queue(Answer(200, b"{}", delay=0.5))
    request = Requester(ca_file=str(ca_file), token=MIXED, timeout=30, environ={})
    caught = []
    handler = logging.Handler()
    handler.emit = caught.append
    logger = logging.getLogger("urllib3.connectionpool")
    logger.addHandler(handler)
    try:
        thread = threading.Thread(target=request, args=("get", platform.url()))
        thread.start()
        while not platform.received:
            thread.join(0.01)
        try:
            raise KeyError("another client's")
        except KeyError:
            logger.warning("other %s %d", "client", 7, exc_info=True)
        logger.warning("echo %s", MIXED)
        thread.join(30)
    finally:
        logger.removeHandler(handler)

    other, echo = [r for r in caught if r.msg.startswith(("other", "echo"))]
    assert other.args == ("client", 7) and other.exc_info[0] is KeyError
    assert echo.getMessage() == "echo <token>"
    for name in ["urllib3"] + [n for n in logging.root.manager.loggerDict if
                               n.startswith("urllib3.")]:
        assert logging.getLogger(name).filters == [], name


MEMBER = {"type": "alerts", "displayName": "Alerts", "attributes": []}


@pytest.mark.parametrize("token", [MIXED, LATIN, "Tok3n+s/cr=t9", JWT])
@pytest.mark.parametrize("members, words", [
    ([dict(MEMBER, attributes="{token}")],
     "'attributes' is the string \"<token>\", not a list of attribute records"),
    ([{"type": "{token}", "attributes": []}],
     "error: the model metadata is malformed: hydra:member[0] (type \"<token>\") has no "
     "'displayName'"),
    ([dict(MEMBER, type="{token}"), dict(MEMBER, type="{token}")],
     "warning: the module type \"<token>\" is given by 2 module records"),
])
def test_the_command_hides_a_token_echoed_in_the_document(tmp_path, platform, ca_file, token,
                                                          members, words):
    echoed = [{k: v.replace("{token}", token) if isinstance(v, str) else v
               for k, v in m.items()} for m in members]
    platform.answer(200, json.dumps({"hydra:totalItems": len(echoed),
                                     "hydra:member": echoed}).encode())

    result = run([str(COMMAND), "--host", platform.host, "--ca-file", str(ca_file)],
                 tmp_path, clean_env(ORVANE_MMD_TOKEN=token))
    out, err = result.stdout.decode(), result.stderr.decode()

    assert words in err
    for form in secret_forms(token) + [token[:12]]:  # (and no cut-off start of it)
        assert form.lower() not in err.lower()


def test_hiding_ends_for_a_cut_off_token_of_any_length():
    """A text that holds the start of a long token and then more text: the
    search for the token ends within the size of the text, not in time that
    doubles with each character of the token.  (Run apart, under a timeout
    far beyond what the search needs, so that a regression fails rather
    than hangs the suite.)"""
    script = """if 1:
        from orvane_mmd import RequestError, Requester
        for token in ["a1" * 12, "e" * 30, "Tok3n-" * 10, "x" * 200, "ab\\xa0" * 300]:
            request = Requester(token=token, environ={})
            for cut in (len(token) // 2, len(token) - 1):
                try:
                    request("GET " + token[:cut] + "x" * (len(token) + 8), "https://h.example/")
                except RequestError:
                    pass
        print("ended")
    """
    result = subprocess.run([sys.executable, "-I", "-c", script], capture_output=True,
                            timeout=120, env=clean_env())
    assert result.stdout == b"ended\n", result.stderr.decode()[-2000:]


def char_forms(c):
    """The forms in which an echo may give one character of a token."""
    utf8 = c.encode("utf-8")
    return ([c, repr(c)[1:-1], "%%%02X" % ord(c), "%%%02x" % ord(c), utf8.decode("latin-1"),
             "".join("%%%02X" % b for b in utf8), repr(utf8)[2:-1], repr(bytes([ord(c)]))[2:-1]]
            + (["+"] if c == " " else []))


@settings(max_examples=examples(300), deadline=None)
@given(token=st.text(st.characters(min_codepoint=0x21, max_codepoint=0xFF), min_size=1,
                     max_size=12),
       around=st.tuples(st.text(max_size=8), st.text(max_size=8)), data=st.data())
def test_every_form_of_a_token_is_hidden(token, around, data):
    """Each character of the echo in a form of its own, the whole repr()'d
    as a text or as bytes, as urllib3's records quote it (what the fuzzing
    of tools/fuzz/secrets.py found: the escapes of bytes)."""
    hidden = secrets_of(token, None)
    echo = "".join(data.draw(st.sampled_from(char_forms(c))) for c in token)
    texts = [around[0] + echo + around[1], repr(around[0] + token + around[1]),
             repr((around[0] + token + around[1]).encode("utf-8"))]
    for text in texts:
        pieces = hidden.hide(text).lower().split("<token>")
        for form in secret_forms(token):
            assert not any(form.lower() in piece for piece in pieces), (text, form)
