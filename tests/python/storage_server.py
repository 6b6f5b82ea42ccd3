"""A report storage service for tests: job creation and report upload over HTTP on 127.0.0.1.

    python storage_server.py [options]

Prints the port it listens on as the first line of standard output, then serves until killed.
It checks HTTP Basic authentication, can be told to misbehave (status codes and redirects,
hanging, closed or reset connections, odd or oversized bodies, TLS), and keeps every request so tests can inspect what arrived:
GET /_requests returns them as JSON (bodies in base64).
"""

from __future__ import annotations

import argparse
import base64
import json
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_handler(options: argparse.Namespace):
    lock = threading.Lock()
    requests: list[dict] = []
    report_attempts = [0]
    job_id = str(uuid.UUID("0f8fad5b-d9cb-469f-a165-70867728950e"))
    expected_auth = "Basic " + base64.b64encode(f"{options.user}:{options.password}".encode()).decode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # keep test output clean
            pass

        def _reply(self, status: int, body: bytes = b"", content_type: str = "application/json"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/_requests":
                with lock:
                    body = json.dumps(requests).encode()
                self._reply(200, body)
            else:
                self._reply(404)

        def _redirect(self, status: int):
            self.send_response(status)
            self.send_header("Location", "http://127.0.0.1:1/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def _reset(self):
            """Cut the connection with a TCP reset, as a crashing proxy would."""
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()

        def do_POST(self):
            if options.report_reset and self.path.endswith("/report"):
                self.rfile.read(min(100, int(self.headers.get("Content-Length", "0") or 0)))
                return self._reset()
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            with lock:
                requests.append({
                    "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": base64.b64encode(body).decode(),
                    "time": time.time(),
                })
            if self.headers.get("Authorization") != expected_auth:
                return self._reply(401, b'"unauthorized"')
            if self.path == "/v1/jobs/create":
                return self._create()
            if self.path == f"/v1/jobs/{job_id}/report":
                return self._report()
            self._reply(404, b'"no such endpoint"')

        def _create(self):
            if options.create_hang:
                time.sleep(options.create_hang)
            if options.create_close:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if options.create_status != 200:
                if 300 <= options.create_status < 400:
                    return self._redirect(options.create_status)
                return self._reply(options.create_status, b'"refused"')
            if options.create_body is not None:
                return self._reply(200, options.create_body.encode())
            if options.create_oversized:
                # A valid JSON object of the given size, sent in pieces.
                head = json.dumps({"id": job_id, "padding": ""})[:-2].encode()
                padding = options.create_oversized - len(head) - 2
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(options.create_oversized))
                self.end_headers()
                try:
                    self.wfile.write(head)
                    piece = b"x" * (1 << 20)
                    while padding > 0:
                        self.wfile.write(piece[:padding])
                        padding -= len(piece)
                    self.wfile.write(b'"}')
                except OSError:
                    pass  # the client stopped reading, as it should
                return
            answer = {"id": job_id, "extra": [1, 2]}
            if not options.no_download_key:
                answer["download_key"] = "dl-" + job_id[:8]
            self._reply(200, json.dumps(answer).encode())

        def _report(self):
            with lock:
                attempt = report_attempts[0]
                report_attempts[0] += 1
            if options.report_hang:
                time.sleep(options.report_hang)
            statuses = options.report_statuses
            status = statuses[attempt] if attempt < len(statuses) else 200
            if 300 <= status < 400:
                return self._redirect(status)
            self._reply(status, b"null" if status < 400 else b'"failed"')

    return Handler


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", default="test-key")
    parser.add_argument("--password", default="test-secret")
    parser.add_argument("--create-status", type=int, default=200)
    parser.add_argument("--create-body", default=None, help="raw body for a successful creation")
    parser.add_argument("--create-hang", type=float, default=0)
    parser.add_argument("--create-close", action="store_true", help="close the connection without answering")
    parser.add_argument("--no-download-key", action="store_true")
    parser.add_argument("--report-statuses", type=lambda s: [int(x) for x in s.split(",") if x], default=[])
    parser.add_argument("--report-hang", type=float, default=0)
    parser.add_argument("--report-reset", action="store_true", help="reset the connection during the upload")
    parser.add_argument("--create-oversized", type=int, default=0, help="answer job creation with this many bytes")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM, key included or --tls-key)")
    parser.add_argument("--tls-key")
    options = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(options))
    server.daemon_threads = True
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
