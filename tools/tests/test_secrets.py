"""The token kept out of everything a host sees when a server echoes it:
an error's message, its attributes (``HTTPStatusError.body``), the
exceptions chained to it (``__context__`` and ``__cause__``, shown or not)
and the log records of urllib3 that a host's logging receives, whatever
case, encoding or number the server turned it into."""

import json
import subprocess
import sys

import pytest

from https_platform import Answer, Piece, bounded, clean_env
from orvane_mmd import ConnectionFailed, HTTPStatusError, Requester, ResponseNotJSON

# Tokens that the server's echo changes: in case, by the Latin-1 reading of
# a status line, by JSON's reading of digits.
MIXED = "Sup3rSecretTok-q7Zx"
ACCENTED = "Sup3rSecret\u00e9Tok"
DIGITS = "31415926535897932384"


def chain(error):
    """`error` and every exception chained to it, whether a traceback would
    show it or not."""
    seen, todo = [], [error]
    while todo:
        exc = todo.pop()
        if exc is not None and not any(exc is e for e in seen):
            seen.append(exc)
            todo += [exc.__cause__, exc.__context__]
    return seen


def nowhere(token, error):
    """Checks that no form of `token` shows in `error`, its attributes or
    any exception chained to it."""
    for exc in chain(error):
        text = "%s %r %r %r" % (exc, exc, exc.args, vars(exc))
        for form in (token, token.lower(), token.encode("utf-8").decode("latin-1")):
            assert form not in text, (form, type(exc).__name__, text)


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


@pytest.mark.parametrize("token", [MIXED, ACCENTED])
def test_a_token_in_a_header_line_that_urllib3_logs(raw_server, ca_file, token):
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
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60,
                            env=clean_env())
    err = result.stderr.decode("utf-8", "replace")

    assert (result.returncode, result.stdout) == (0, b"{}\n"), err
    assert "Failed to parse headers" in err and "Bearer <token>" in err
    for form in (token, token.lower(), token.encode("utf-8").decode("latin-1")):
        assert form not in err
