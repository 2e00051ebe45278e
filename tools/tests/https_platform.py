"""A platform's record API for the tests: an HTTPS server on 127.0.0.1.

The server runs in a thread of the test process, with a certificate from a
certificate authority made for the test run (trustme).  It answers each
request with the next answer queued on it (`Platform.queue`), and once the
queue is empty with its standing answer (by default the bundled export),
keeping what it received.  Like the web servers in front of real platforms
it compresses the body with gzip when the client asks for it.  An answer
can also trickle its body a byte at a time, or reset the connection instead
of answering.

A CONNECT proxy (`connect_proxy`) relays to it, and helpers run the example
host or the command line in a fresh interpreter with a clean environment.

The live fetch needs Python 3.10 or later (urllib3 2.7 does): on 3.8 and 3.9
the fixtures of the live fetch (`platform`, `connect_proxy`, `closed_port`)
skip the tests that use them.
"""

import gzip
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import pytest
import trustme

from support import QUERY

ROOT = Path(__file__).resolve().parents[2]  # the repository
EXAMPLES = ROOT / "examples"
HOST_DIR = EXAMPLES / "host"
EXPORT = EXAMPLES / "model_metadatas.json"
# The summary of the bundled export, worked out by hand.
EXPECTED = json.loads((EXAMPLES / "model_metadatas.summary.json").read_text())

PREFIX = "/api/3/"
REQUEST_LINE = "GET " + PREFIX + "model_metadatas" + QUERY + " HTTP/1.1"
# A throwaway bearer token: it must reach the server and nothing else.
TOKEN = "test-token-5d1f0c9e7b2a"
# The canaries that every test gives each Requester and command (conftest):
# a token and a proxy's password, of characters that the encodings change,
# the proxy bypassed for every host.
CANARY_TOKEN = "cAn4ry-T0k\xa0n+q/z"
CANARY_USER, CANARY_PASSWORD = "canary", "pAss-c4n\xa0ry"
CANARY_ENV = {
    "ORVANE_MMD_TOKEN": CANARY_TOKEN,
    "https_proxy": "http://%s:%s@127.0.0.1:9" % (CANARY_USER, "pAss-c4n%C2%A0ry"),
    "no_proxy": "*",
}

NO_LIVE_FETCH = "the live fetch needs Python 3.10 or later (urllib3 2.7 does)"


def live_fetch_only():
    """Skips the test on a Python that has no live fetch."""
    if sys.version_info < (3, 10):
        pytest.skip(NO_LIVE_FETCH)


HYDRA_ERROR = json.dumps(
    {"@type": "hydra:Error", "hydra:title": "An error occurred",
     "hydra:description": "database unavailable"}
).encode()


class Answer:
    """One answer: `status`, `body` and headers.  `compress`: None to gzip
    the body when the client asks, False to send it as it is.  `trickle`:
    seconds between the bytes of the body; `delay`: seconds before the
    answer begins.  `reason`: the status line's reason phrase, when not the
    usual one.  `length`: whether to send a
    Content-Length (without one the body ends when the connection closes).
    `reset`: close the connection with a TCP reset instead of answering."""

    def __init__(self, status=200, body=b"", content_type="application/ld+json; charset=utf-8",
                 headers=(), compress=None, trickle=None, delay=None, length=True, reset=False,
                 reason=None):
        self.status, self.body, self.reason = status, body, reason
        self.headers = [("Content-Type", content_type)] + list(headers)
        self.compress, self.trickle, self.delay = compress, trickle, delay
        self.length, self.reset = length, reset


RESET = Answer(reset=True)


def gzip_bomb(size):
    """A gzip-compressed answer that decodes to `size` bytes of JSON
    (whitespace), about a thousandth of that on the wire."""
    stream = gzip.compress(b" " * size, 9)
    return Answer(200, stream, headers=[("Content-Encoding", "gzip")], compress=False)


class Platform:
    """What the server answers (`answer`, `queue`) and what it received."""

    def __init__(self, port):
        self.host = "127.0.0.1:%d" % port
        self.received = []
        self.pending = []
        self.stopping = threading.Event()
        self.answer(200, EXPORT.read_bytes())

    def answer(self, status, body, content_type="application/ld+json; charset=utf-8",
               headers=(), **options):
        """Sets the standing answer."""
        self.standing = Answer(status, body, content_type, headers, **options)

    @property
    def body(self):
        return self.standing.body

    def queue(self, *answers):
        """Answers for the next requests, in turn, before the standing one."""
        self.pending.extend(answers)

    def next_answer(self):
        return self.pending.pop(0) if self.pending else self.standing

    def url(self, path=PREFIX + "model_metadatas"):
        return "https://" + self.host + path


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # a stalled client cannot hold a thread for longer

    def _serve(self):
        platform = self.server.platform
        length = int(self.headers.get("Content-Length") or 0)
        split = urlsplit(self.path)
        received = {
            "request_line": self.requestline,
            "path": split.path,
            "query": split.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": self.rfile.read(length),
            "sent_gzip": False,
        }
        platform.received.append(received)
        answer = platform.next_answer()
        self.close_connection = True
        if answer.delay is not None and platform.stopping.wait(answer.delay):
            return
        if answer.reset:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            # The files made on the socket keep it open: close them first.
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            return
        body = answer.body
        headers = list(answer.headers)
        asked = "gzip" in received["headers"].get("accept-encoding", "")
        if answer.compress is None and asked:
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        received["sent_gzip"] = any(v == "gzip" for k, v in headers if k == "Content-Encoding")
        self.send_response(answer.status, answer.reason)
        for name, value in headers:
            self.send_header(name, value)
        if answer.length:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if answer.trickle is None:
            self.wfile.write(body)
            return
        for index in range(len(body)):
            if platform.stopping.wait(answer.trickle):
                return
            self.wfile.write(body[index:index + 1])
            self.wfile.flush()

    do_GET = do_POST = _serve

    def log_message(self, format, *args):
        pass


class _TLSServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.context = context
        self.platform = Platform(self.server_address[1])

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs in the request's thread, on its first read.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # a client that refuses the certificate or leaves: its own test says so


@pytest.fixture(scope="session")
def ca():
    return trustme.CA()


@pytest.fixture(scope="session")
def ca_file(ca, tmp_path_factory):
    path = tmp_path_factory.mktemp("ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(path))
    return path


@pytest.fixture
def platform(ca):
    live_fetch_only()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = _TLSServer(context)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        yield server.platform
    finally:
        server.platform.stopping.set()
        server.shutdown()
        server.server_close()
        thread.join(10)


class _Tunnel(socketserver.BaseRequestHandler):
    """CONNECT host:port, then bytes both ways until either side closes."""

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        self.server.requests.append(line)
        verb, target, _ = line.split(" ", 2)
        if verb != "CONNECT":
            self.request.sendall(b"HTTP/1.1 405 Method Not Allowed\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        with socket.create_connection((host, int(port)), timeout=10) as upstream:
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            ends = [self.request, upstream]
            while True:
                readable, _, _ = select.select(ends, [], [], 10)
                if not readable:
                    return
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.request else self.request).sendall(data)


class _ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


@pytest.fixture
def connect_proxy(request, ca):
    """An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT); its
    `requests` are the request lines it received.  Parametrized "https"
    (indirect), it is an HTTPS proxy with a certificate from the test CA."""
    live_fetch_only()
    scheme = getattr(request, "param", "http")
    server = _ProxyServer(("127.0.0.1", 0), _Tunnel)
    if scheme == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ca.issue_cert("127.0.0.1").configure_cert(context)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.requests = []
    server.url = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    live_fetch_only()
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def clean_env(**settings):
    """The test process's environment without proxies or host settings of
    its own, plus the canaries (conftest) and `settings`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("ORVANE_MMD_")
           and k not in ("PYTHONPATH", "COLUMNS", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    if not any(k.lower() in ("https_proxy", "no_proxy") for k in settings):
        env.update({k: v for k, v in CANARY_ENV.items() if k != "ORVANE_MMD_TOKEN"})
    env.setdefault("ORVANE_MMD_TOKEN", CANARY_TOKEN)
    env.update({k: str(v) for k, v in settings.items()})
    return env


def run(argv, cwd, env, stdin=None):
    return subprocess.run(argv, cwd=str(cwd), env=env, input=stdin,
                          capture_output=True, timeout=120)


def bounded(call, seconds=30):
    """`call()`, run in a thread that must finish within `seconds` (a guard
    against a hang, not a measure of speed); returns its result or raises
    its exception."""
    outcome = {}

    def target():
        try:
            outcome["value"] = call()
        except BaseException as exc:  # handed to the test's thread
            outcome["error"] = exc

    thread = threading.Thread(target=target, daemon=True)
    started = time.monotonic()
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail("still running after %.0f s" % (time.monotonic() - started))
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def token_hidden(error):
    """Checks that the token shows nowhere in `error` as a traceback prints
    it (its causes and context included), nor in the representations of it
    and of its arguments."""
    text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    assert TOKEN not in text + repr(error) + repr(error.args)


def ordered(value):
    """`value` with every dict turned into its list of items, so that a
    comparison also compares the order of the keys."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


# The raw servers: answers byte by byte, as no HTTP server library sends them.
LIFETIME = 60.0
PATH = "/api/3/model_metadatas"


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
