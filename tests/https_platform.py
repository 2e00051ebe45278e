"""A platform's record API for the tests: an HTTPS server on 127.0.0.1.

The server runs in a thread of the test process, with a certificate from a
certificate authority made for the test run (trustme), and answers every
request with the answer set on it (by default the bundled export), keeping
what it received.  Helpers run the example host or the command line in a
fresh interpreter with a clean environment.
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import pytest
import trustme

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
HOST_DIR = EXAMPLES / "host"
EXPORT = EXAMPLES / "model_metadatas.json"
# The summary of the bundled export, worked out by hand.
EXPECTED = json.loads((EXAMPLES / "model_metadatas.summary.json").read_text())
SYSTEM_MODULES = ("workflows", "rules", "workflow_collections", "rule_collections")
SYSTEM_ENTRY = {"display_name": "{{ name }}", "datetime_fields": ["modifyDate", "createDate"]}

PREFIX = "/api/3/"
QUERY = "$export=true&$limit=2147483647&$orderby=type&$relationships=true"
REQUEST_LINE = "GET " + PREFIX + "model_metadatas?" + QUERY + " HTTP/1.1"
# A throwaway bearer token: it must reach the server and nothing else.
TOKEN = "test-token-5d1f0c9e7b2a"

HYDRA_ERROR = json.dumps(
    {"@type": "hydra:Error", "hydra:title": "An error occurred",
     "hydra:description": "database unavailable"}
).encode()


class Platform:
    """What the server answers (`answer`) and what it received."""

    def __init__(self, port):
        self.host = "127.0.0.1:%d" % port
        self.received = []
        self.answer(200, EXPORT.read_bytes())

    def answer(self, status, body, content_type="application/ld+json; charset=utf-8",
               headers=()):
        self.status, self.body = status, body
        self.headers = [("Content-Type", content_type)] + list(headers)

    def url(self, path=PREFIX + "model_metadatas"):
        return "https://" + self.host + path


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # a stalled client cannot hold a thread for longer

    def _serve(self):
        platform = self.server.platform
        length = int(self.headers.get("Content-Length") or 0)
        split = urlsplit(self.path)
        platform.received.append({
            "request_line": self.requestline,
            "path": split.path,
            "query": split.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": self.rfile.read(length),
        })
        self.send_response(platform.status)
        for name, value in platform.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(platform.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(platform.body)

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
        pass  # a client that refuses the certificate: its own test says so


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
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    server = _TLSServer(context)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        yield server.platform
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def clean_env(**settings):
    """The test process's environment without proxies or host settings of
    its own, plus `settings`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("ORVANE_MMD_")
           and k not in ("PYTHONPATH", "COLUMNS", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update({k: str(v) for k, v in settings.items()})
    return env


def run(argv, cwd, env, stdin=None):
    return subprocess.run(argv, cwd=str(cwd), env=env, input=stdin,
                          capture_output=True, timeout=120)


def ordered(value):
    """`value` with every dict turned into its list of items, so that a
    comparison also compares the order of the keys."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value
