"""The request function's deadline in every phase of the exchange, and the
answers that are not HTTP/1.x, against one raw TLS server on 127.0.0.1.

The server speaks TLS through memory buffers, so that it can send any bytes
at any pace: its own handshake a byte at a time, a status line, headers,
interim `1xx` answers, chunk framing or a body that trickles, or an answer
that is not HTTP at all.  It serves its connections one after another and
stops by itself after `LIFETIME` seconds.

The deadline is a few seconds, so that on a loaded machine (emulated, many
suites at once) every exchange still reaches the phase it stalls in; the
retries' pause is none where a test counts the requests."""

import base64
import json
import socket
import ssl
import subprocess
import sys
import os
import threading
import time
import warnings

import pytest

from https_platform import (
    DRAIN, EXPORT, LIFETIME, PATH, TOKEN, Piece, RawTLS, bounded, slow, token_hidden,
)

from orvane_mmd import ConnectionFailed, HTTPStatusError, Requester
from orvane_mmd.request import deadline, transport

DEADLINE = 3.0
# How much later than the deadline a call may end.  The sentry thread and
# the call's thread must both be scheduled, and the "timer late" case runs
# the sentry half a second late on purpose (a socket's own timeout, the time
# left, then ends the call).  A run of the command on a loaded 2-core
# machine ended 0.00-0.01 s after a 2 s deadline; 1.5 s is a hundred times
# that and half a deadline: a phase that waited for a timeout of its own, a
# retry or a pause past the deadline would take a second deadline or more.
LATE = 1.5
OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Transfer-Encoding: chunked\r\n\r\n"


@pytest.fixture
def slow_resolver(monkeypatch):
    """Looking up the name platform.test takes 10 s."""
    real = socket.getaddrinfo
    released = threading.Event()

    def getaddrinfo(host, port, family=0, type=0, proto=0, flags=0):
        if host != "platform.test":
            return real(host, port, family, type, proto, flags)
        if flags & socket.AI_NUMERICHOST:
            raise socket.gaierror(socket.EAI_NONAME, "not a number")
        released.wait(LIFETIME)
        return real("127.0.0.1", port, family, type, proto)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    yield
    released.set()


# Each phase: the server's options, and how the request is made.
PHASES = {
    "name look-up": dict(host="platform.test"),
    "connect": dict(server=dict(accept=False)),
    "TLS handshake": dict(server=dict(handshake_pace=0.01)),
    "proxy CONNECT answer": dict(
        server=dict(tls=False, script=lambda n: [slow(b"HTTP/1.1 200 Connection established")])
    ),
    "request body": dict(method="post", body=b" " * (64 << 20),
                         server=dict(script=lambda n: [DRAIN])),
    "status line": dict(server=dict(script=lambda n: [Piece(b"HTTP/1.1 200 "), slow(b"O")])),
    "headers": dict(server=dict(script=lambda n: [Piece(OK), slow(b"X-Trickle: 1\r\n")])),
    "100 Continue": dict(
        server=dict(script=lambda n: [slow(b"HTTP/1.1 100 Continue\r\n\r\n", pace=0.001)])
    ),
    "103 Early Hints": dict(
        server=dict(script=lambda n: [slow(b"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n",
                                           pace=0.001)])
    ),
    "chunk size": dict(server=dict(script=lambda n: [Piece(CHUNKED), slow(b"0")])),
    "chunk trailer": dict(
        server=dict(script=lambda n: [Piece(CHUNKED + b"2\r\n{}\r\n0\r\n"), slow(b"X-T: 1\r\n")])
    ),
    "body": dict(
        server=dict(script=lambda n: [Piece(OK + b"Content-Length: 100000\r\n\r\n{"), slow(b" ")])
    ),
    # A 502 at once, then a retry whose headers trickle.
    "retries": dict(
        server=dict(script=lambda n: [
            Piece(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")] if n == 1
            else [Piece(OK), slow(b"X-Trickle: 1\r\n")])
    ),
}


# A busy machine may run the watchdog's timer only after a socket's own
# timeout, set to the time left, has ended a blocked call: that end is the
# deadline as well (here the timer runs half a second late).
@pytest.mark.parametrize("phase, timer_late", (
    [pytest.param(phase, False, id=phase) for phase in PHASES]
    + [pytest.param(phase, True, id=phase + ", timer late")
       for phase in ("request body",)]))
@pytest.mark.usefixtures("slow_resolver")
def test_the_deadline_holds_in_every_phase(raw_server, ca_file, phase, timer_late, monkeypatch):
    monkeypatch.setattr(transport, "RETRY_PAUSE", 0.0)
    threads_before = set(threading.enumerate())
    if timer_late:
        expire = deadline.Watchdog.expire

        def late(watchdog):
            time.sleep(0.5)
            expire(watchdog)

        monkeypatch.setattr(deadline.Watchdog, "expire", late)
    settings = PHASES[phase]
    server_options = dict(settings.get("server", {}))
    proxy = None
    if not server_options.get("tls", True):
        proxy, server_options = raw_server(**server_options), {}
    server = raw_server(**server_options)
    environ = {"https_proxy": "http://127.0.0.1:%d" % proxy.port} if proxy else {}
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=DEADLINE, environ=environ)
    method = settings.get("method", "get")
    url = server.url(settings.get("host", "127.0.0.1"))

    started = time.monotonic()
    with pytest.raises(ConnectionFailed) as info:
        bounded(lambda: request(method, url, body=settings.get("body")), 60)
    elapsed = time.monotonic() - started

    assert str(info.value) == "%s %s failed: no complete answer within the %g s deadline" % (
        method.upper(), url, DEADLINE)
    assert elapsed < DEADLINE + LATE, "ended after %.1f s" % elapsed
    token_hidden(info.value)
    # Every thread that the call started (its watchdog, a name look-up left
    # to end by itself) is a daemon: none can keep the process alive.
    started_threads = set(threading.enumerate()) - threads_before
    assert all(thread.daemon for thread in started_threads), started_threads
    # The exchange reached the phase.
    if "server" in settings and phase not in ("connect", "TLS handshake"):
        line = "CONNECT" if proxy else method.upper()
        assert [r.split()[0] for r in (proxy or server).requests] == [line.encode()] * (
            2 if phase == "retries" else 1)


@pytest.mark.parametrize("answer, words", [
    pytest.param(b"\x1b[31mhello\r\n\r\n",
                 r"the answer is not HTTP/1.x: it begins '\x1b[31mhello'", id="garbage"),
    pytest.param(b'{"hydra:member": []}',
                 """the answer is not HTTP/1.x: it begins '{"hydra:member": []}'""",
                 id="HTTP/0.9"),
    pytest.param(b"HTTP/1.1 2x0 OK\r\n\r\n",
                 "the answer is not HTTP/1.x: it begins 'HTTP/1.1 2x0 OK'", id="status"),
    pytest.param(b"Bearer " + TOKEN.encode() + b" \x1b[2J\r\n\r\n",
                 r"the answer is not HTTP/1.x: it begins 'Bearer <token> \x1b[2J'",
                 id="the token quoted"),
    pytest.param(b"HTTP/2 200\r\n\r\n",
                 "the answer is not HTTP/1.x: its protocol is 'HTTP/2'", id="HTTP/2"),
    pytest.param(OK + b"X-A: 1\r\n" * 101 + b"\r\n",
                 "the answer is malformed: got more than 100 headers", id="101 headers"),
    pytest.param(OK + b"X-A: " + b"a" * (64 << 10) + b"\r\n\r\n",
                 "the answer has a header line longer than 64 KiB", id="long header"),
    pytest.param(b"HTTP/1.1 200 " + b"O" * (64 << 10) + b"\r\n\r\n",
                 "the answer has a status line longer than 64 KiB", id="long status"),
])
def test_an_answer_that_is_not_http_fails_at_once(raw_server, ca_file, answer, words):
    server = raw_server(lambda n: [Piece(answer)])
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=10, environ={})

    with pytest.raises(ConnectionFailed) as info:
        bounded(lambda: request("get", server.url()))

    assert str(info.value) == "GET %s failed: %s" % (server.url(), words)
    assert server.connections == 1
    token_hidden(info.value)


INTERIM = {
    "100": b"HTTP/1.1 100 Continue\r\n\r\n",
    "102": b"HTTP/1.1 102 Processing\r\n\r\n",
    "103": b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
}


@pytest.mark.parametrize("interim", [["102"], ["103"], ["100", "103", "102", "103"]],
                         ids=["102", "103", "several"])
def test_interim_answers_are_skipped(raw_server, ca_file, interim):
    """Any number of interim answers (1xx) come before the final one."""
    body = EXPORT.read_bytes()
    final = OK + b"Content-Length: %d\r\n\r\n" % len(body) + body
    server = raw_server(lambda n: [Piece(b"".join(INTERIM[i] for i in interim) + final)])
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=30, environ={})

    assert bounded(lambda: request("get", server.url()), 60) == json.loads(body)
    assert server.connections == 1


def test_switching_protocols_is_a_final_answer(raw_server, ca_file):
    server = raw_server(lambda n: [Piece(b"HTTP/1.1 101 Switching Protocols\r\n"
                                         b"Upgrade: h2c\r\nContent-Length: 0\r\n\r\n")])
    request = Requester(ca_file=str(ca_file), timeout=30, environ={})

    with pytest.raises(HTTPStatusError) as info:
        bounded(lambda: request("get", server.url()), 60)
    assert str(info.value) == "GET %s answered 101 Switching Protocols" % server.url()


def test_the_proxys_words_hide_its_credential(raw_server, ca_file):
    """A proxy that refuses the tunnel may echo its Proxy-Authorization as
    it was sent (base64 of user:password), or the password itself."""
    credential = base64.b64encode(b"user:pa ss").decode()
    proxy = raw_server(lambda n: [Piece(
        ("HTTP/1.1 407 refused Basic %s for pa ss (pa%%20ss)\r\n"
         "Content-Length: 0\r\n\r\n" % credential).encode())], tls=False)
    environ = {"https_proxy": "http://user:pa%%20ss@127.0.0.1:%d" % proxy.port}
    request = Requester(ca_file=str(ca_file), token=TOKEN, timeout=30, environ=environ)
    url = "https://127.0.0.1:1%s" % PATH

    with pytest.raises(ConnectionFailed) as info:
        bounded(lambda: request("get", url), 60)

    message = str(info.value)
    assert message.startswith("GET %s failed: the proxy failed: " % url)
    assert "refused Basic <password> for <password> (<password>)" in message
    assert credential not in message and "pa ss" not in message


def test_tls_older_than_1_2_is_refused(ca, ca_file):
    """TLS 1.2 is the oldest spoken: the default context's floor on 3.10
    and later, which nothing lowers."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_context.set_ciphers("DEFAULT:@SECLEVEL=0")
        server_context.minimum_version = ssl.TLSVersion.TLSv1
        server_context.maximum_version = ssl.TLSVersion.TLSv1_1
    ca.issue_cert("127.0.0.1").configure_cert(server_context)
    body = b"{}"
    server = RawTLS(server_context, lambda n: [Piece(OK + b"Content-Length: 2\r\n\r\n" + body)])
    try:
        request = Requester(ca_file=str(ca_file), timeout=30, environ={})
        with pytest.raises(ConnectionFailed) as info:
            bounded(lambda: request("get", server.url()), 60)
    finally:
        server.close()

    assert str(info.value).startswith("GET %s failed: TLS failed: " % server.url())


def test_the_deadline_stands_alone():
    """The deadline's module, without urllib3 (or HTTP): a read blocked on a
    socket that its watchdog guards ends at the deadline, and so does a
    name look-up that the resolver never answers; a watch that ended in
    time leaves its socket alone."""
    code = "\n".join([
        "import socket, sys, threading, time",
        "sys.modules['urllib3'] = None",
        "from orvane_mmd.request import deadline",
        "real = socket.getaddrinfo",
        "def never(host, port, family=0, kind=0, proto=0, flags=0):",
        "    if flags & socket.AI_NUMERICHOST:",
        "        return real(host, port, family, kind, proto, flags)",
        "    threading.Event().wait()",
        "socket.getaddrinfo = never",
        "mine, theirs = socket.socketpair()",
        "watchdog = deadline.Watchdog(1.0)",
        "watchdog.watch('owner', mine)",
        "watchdog.start()",
        "started = time.monotonic()",
        "print(repr(mine.recv(1)), watchdog.expired)",
        "print(time.monotonic() - started < 1.0 + %r)" % LATE,
        "resolving = deadline.Watchdog(0.5)",
        "try:",
        "    resolving.look_up('platform.test', 443)",
        "except socket.timeout as exc:",
        "    print(exc)",
        "print(time.monotonic() - started < 1.5 + %r)" % LATE,
        "calm, other = socket.socketpair()",
        "early = deadline.Watchdog(0.2)",
        "early.watch('owner', calm)",
        "early.start()",
        "early.finish()",
        "time.sleep(0.5)",
        "other.send(b'x')",
        "print(repr(calm.recv(1)), early.expired)",
    ])
    result = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True,
                            timeout=60)

    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        "b'' True", "True", "the name look-up timed out", "True", "b'x' False"]


def test_one_deadline_over_the_ca_file_and_the_calls(raw_server, ca_file, tmp_path):
    """`deadline` (time.monotonic()'s) bounds the CA file's read and every
    call, each of which would otherwise have its whole timeout: a CA file
    that comes after 0.5 s, then a server that never answers, end at the
    deadline, and the error still names the timeout."""
    fifo = tmp_path / "ca.pem"
    os.mkfifo(fifo)

    def write():
        with open(fifo, "wb") as pipe:
            time.sleep(0.5)
            pipe.write(ca_file.read_bytes())

    threading.Thread(target=write, daemon=True).start()
    server = raw_server(lambda n: [DRAIN])
    started = time.monotonic()
    end = started + DEADLINE

    request = bounded(lambda: Requester(ca_file=str(fifo), timeout=4 * DEADLINE, environ={},
                                        deadline=end))
    with pytest.raises(ConnectionFailed) as info:
        bounded(lambda: request("get", server.url()))

    assert request.setting_problem is None
    assert time.monotonic() < end + LATE
    assert str(info.value) == ("GET %s failed: no complete answer within the %g s deadline"
                               % (server.url(), 4 * DEADLINE))
