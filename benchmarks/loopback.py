#!/usr/bin/env python3
"""The platform's record API for refresh.py: HTTPS on 127.0.0.1, in a
process of its own so that it takes no time from the process measured.

    python loopback.py CERT_FILE KEY_FILE BODY_FILE

BODY_FILE holds the gzip-compressed document, compressed once beforehand, as
a web server in front of a platform keeps it.  Every GET is answered with it
(Content-Encoding: gzip, keep-alive).  The port is printed on the first line
of standard output.  The server stops when standard input closes, after
MAX_REQUESTS requests, or after MAX_SECONDS, whichever comes first.
"""

import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

MAX_REQUESTS = 5000
MAX_SECONDS = 900
IDLE_SECONDS = 120


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b""
    served = 0

    def setup(self):
        super().setup()
        self.connection.settimeout(IDLE_SECONDS)

    def do_GET(self):
        Handler.served += 1
        if Handler.served >= MAX_REQUESTS:
            self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/ld+json; charset=utf-8")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, format, *args):
        pass


def main():
    cert, key, body_file = sys.argv[1:4]
    with open(body_file, "rb") as f:
        Handler.body = f.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = HTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.timeout = 1.0
    print(server.server_address[1], flush=True)

    stop = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    deadline = time.monotonic() + MAX_SECONDS
    while not stop.is_set() and time.monotonic() < deadline and Handler.served < MAX_REQUESTS:
        server.handle_request()
    server.server_close()


if __name__ == "__main__":
    main()
