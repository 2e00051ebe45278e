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
import sys
import threading
import time
import warnings

import pytest

from https_platform import EXPORT, NO_LIVE_FETCH, TOKEN, bounded, token_hidden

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
LIFETIME = 60.0
PATH = "/api/3/model_metadatas"
OK = b"HTTP/1.1 200 OK\r\n"
CHUNKED = OK + b"Transfer-Encoding: chunked\r\n\r\n"


class Piece:
    """Bytes for the server to send: at once, or a byte every `pace`
    seconds; `endless` repeats them until the client leaves.  Without
    bytes, it reads the request's body instead, 4 KiB every `pace` s."""

    def __init__(self, data, pace=None, endless=False):
        self.data, self.pace, self.endless = data, pace, endless


def slow(data, pace=0.05):
    return Piece(data, pace, endless=True)


DRAIN = Piece(None, 0.1, endless=True)


class RawTLS:
    """A TLS server (or, with `tls` False, a plain TCP one) that reads a
    request's head and answers the n-th connection with `script(n)`, a list
    of pieces.  `handshake_pace` trickles its side of the TLS handshake.
    With `accept` False it never accepts and fills its backlog, so that
    connecting to it does not complete."""

    def __init__(self, context, script, tls=True, handshake_pace=None, accept=True):
        self.context, self.script, self.tls = context, script, tls
        self.handshake_pace, self.accept = handshake_pace, accept
        self.connections = 0
        self.requests = []  # the request line of each request read
        self.stopping = threading.Event()
        self.until = time.monotonic() + LIFETIME
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8 if accept else 0)
        self.port = self.listener.getsockname()[1]
        self.fillers = [] if accept else [self._filler() for _ in range(3)]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.port, PATH)

    def close(self):
        self.stopping.set()
        self.thread.join(LIFETIME)
        self.listener.close()
        for sock in self.fillers:
            sock.close()

    def _filler(self):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        return sock

    def alive(self):
        return not self.stopping.is_set() and time.monotonic() < self.until

    def _serve(self):
        self.listener.settimeout(0.05)
        while self.alive():
            if not self.accept:
                self.stopping.wait(0.05)
                continue
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            with conn:
                conn.settimeout(0.05)
                try:
                    self._answer(_Channel(self, conn), self.script(self.connections))
                except (OSError, ssl.SSLError):
                    pass  # the client left

    def _answer(self, channel, pieces):
        if not channel.start() or not channel.read_head():
            return
        for piece in pieces:
            while self.alive() and channel.send(piece) and piece.endless:
                pass
        channel.finish()


class _Channel:
    """One connection of a RawTLS server; TLS runs over memory buffers."""

    def __init__(self, server, conn):
        self.server, self.conn, self.head = server, conn, b""
        self.tls = None

    def start(self):
        """The TLS handshake; False when it did not complete."""
        if not self.server.tls:
            return True
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = self.server.context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while self.server.alive():
            try:
                self.tls.do_handshake()
                return True
            except ssl.SSLWantReadError:
                if not self._put(self.outgoing.read(), self.server.handshake_pace):
                    return False
                try:
                    data = self.conn.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return False
                self.incoming.write(data)
        return False

    def _receive(self, most=65536):
        """What arrived (decrypted), b"" for nothing yet, None once the
        client has left."""
        plain = self._decrypted()
        if plain:
            return plain
        try:
            data = self.conn.recv(most)
        except socket.timeout:
            return b""
        if not data:
            return None
        if self.tls is None:
            return data
        self.incoming.write(data)
        return self._decrypted()

    def _decrypted(self):
        plain = b""
        while self.tls is not None:
            try:
                plain += self.tls.read(65536)
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                break
        return plain

    def read_head(self):
        while b"\r\n\r\n" not in self.head:
            data = self._receive() if self.server.alive() else None
            if data is None:
                return False
            self.head += data
        self.server.requests.append(self.head.split(b"\r\n", 1)[0])
        return True

    def send(self, piece):
        """Sends the piece, at its pace; False once the client has left or
        the server stops."""
        if piece.data is None:
            return self._receive(4096) is not None and not self.server.stopping.wait(piece.pace)
        if piece.pace is None:
            return self._write(piece.data)
        for index in range(len(piece.data)):
            if not self._write(piece.data[index:index + 1]) or self.server.stopping.wait(
                    piece.pace):
                return False
        return True

    def _write(self, data):
        if self.tls is None:
            return self._put(data)
        self.tls.write(data)
        return self._put(self.outgoing.read())

    def _put(self, data, pace=None):
        """Sends bytes as they are, at once or a byte every `pace` s."""
        step = len(data) if pace is None else 1
        for index in range(0, len(data), step or 1):
            if not self.server.alive():
                return False
            self.conn.sendall(data[index:index + step])
            if pace is not None and self.server.stopping.wait(pace):
                return False
        return True

    def finish(self):
        if self.tls is not None:
            try:
                self.tls.unwrap()
            except ssl.SSLError:
                pass
            self._put(self.outgoing.read())


@pytest.fixture
def raw_server(ca):
    """Makes RawTLS servers with a certificate for 127.0.0.1 from the test
    run's CA, and stops them at the end of the test."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1", "platform.test").configure_cert(context)
    servers = []

    def make(script=lambda n: [], **options):
        server = RawTLS(context, script, **options)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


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
