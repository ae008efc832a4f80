#!/usr/bin/env python3
"""A local burn-after-read server for the tests and the demo.

POST /store/v2/burn_secret with {"ciphertext": ..., "ttl_seconds": ...} stores a blob and answers
{"id": "<random>"}; GET /store/v2/burn_secret/<id> answers {"ciphertext": ...} once, then 404
(or --gone-status). Switches make it misbehave the ways a real server can. It prints its port on
the first line of standard output and ends by itself when its parent goes away or after
--lifetime seconds. With --tls-cert and --tls-key it speaks HTTPS.
"""

import argparse
import json
import os
import secrets
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STORE_PATH = "/store/v2/burn_secret"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 lets the system choose")
    p.add_argument("--upload-status", type=int, default=200, help="status of a good upload")
    p.add_argument("--gone-status", type=int, default=404, help="status once a blob is gone")
    p.add_argument("--fail-status", type=int, help="answer every request with this status")
    p.add_argument("--fail-body", default="", help="body sent with --fail-status")
    p.add_argument("--hang", action="store_true", help="read requests but never answer")
    p.add_argument("--upload-reply", help="raw body answered to uploads")
    p.add_argument("--download-reply", help="raw body answered to retrievals")
    p.add_argument("--download-file", help="file whose bytes answer every retrieval (benchmarks)")
    p.add_argument("--drip", type=int, help="send retrieval bodies in pieces of this many bytes")
    p.add_argument("--drip-every", type=float, default=1.0, help="seconds between --drip pieces")
    p.add_argument("--drip-stop-after", type=int,
                   help="with --drip: after this many body bytes, hold the connection silently")
    p.add_argument("--log", help="append one JSON line per request to this file")
    p.add_argument("--lifetime", type=float, default=600, help="seconds before exiting")
    p.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate (chain)")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    return p.parse_args()


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.blobs = {}

    def put(self, ciphertext):
        blob_id = secrets.token_hex(16)
        with self.lock:
            self.blobs[blob_id] = ciphertext
        return blob_id

    def take(self, blob_id):
        with self.lock:
            return self.blobs.pop(blob_id, None)


def make_handler(options, store):
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):  # keep the test output clean
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def record(self, body):
            if not options.log:
                return
            entry = {
                "method": self.command,
                "path": self.path,
                "content_type": self.headers.get("Content-Type"),
                "user_agent": self.headers.get("User-Agent"),
                "body": body.decode("utf-8", "replace"),
            }
            with log_lock, open(options.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

        def answer(self, status, body):
            data = body.encode("utf-8") if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if options.drip and self.command == "GET":
                self.drip(data)
            else:
                self.wfile.write(data)

        def drip(self, data):
            """Sends `data` slowly, as a congested or hostile link would."""
            sent = 0
            while sent < len(data):
                if options.drip_stop_after is not None and sent >= options.drip_stop_after:
                    while True:
                        time.sleep(3600)
                piece = data[sent:sent + options.drip]
                if options.drip_stop_after is not None:
                    piece = piece[:options.drip_stop_after - sent]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if sent < len(data):
                    time.sleep(options.drip_every)

        def misbehave(self):
            if options.hang:
                # Hold the connection open until the client gives up or the server ends.
                while True:
                    time.sleep(3600)
            if options.fail_status is not None:
                self.answer(options.fail_status, options.fail_body)
                return True
            return False

        def do_POST(self):
            body = self.read_body()
            self.record(body)
            if self.misbehave():
                return
            if self.path != STORE_PATH:
                self.answer(404, '{"error":"not found"}')
                return
            if options.upload_reply is not None:
                self.answer(options.upload_status, options.upload_reply)
                return
            try:
                request = json.loads(body)
                ciphertext = request["ciphertext"]
                ttl = request["ttl_seconds"]
                if not isinstance(ciphertext, str) or not isinstance(ttl, int) or ttl < 0:
                    raise ValueError("bad member types")
            except (ValueError, KeyError, TypeError) as e:
                self.answer(400, json.dumps({"error": str(e)}))
                return
            self.answer(options.upload_status, json.dumps({"id": store.put(ciphertext)}))

        def do_GET(self):
            self.record(b"")
            if self.misbehave():
                return
            prefix = STORE_PATH + "/"
            if not self.path.startswith(prefix):
                self.answer(404, '{"error":"not found"}')
                return
            if options.download_reply is not None:
                self.answer(200, options.download_reply)
                return
            if options.download_file is not None:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(os.path.getsize(options.download_file)))
                self.end_headers()
                with open(options.download_file, "rb") as f:
                    shutil.copyfileobj(f, self.wfile, 1 << 20)
                return
            ciphertext = store.take(self.path[len(prefix):])
            if ciphertext is None:
                self.answer(options.gone_status, '{"error":"gone"}')
                return
            self.answer(200, json.dumps({"ciphertext": ciphertext}))

    return Handler


def watch_parent(lifetime):
    """Ends the process when the parent is gone (a killed test) or the lifetime is over."""
    parent = os.getppid()
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


def main():
    options = parse_args()
    server = ThreadingHTTPServer((options.host, options.port), make_handler(options, Store()))
    server.daemon_threads = True
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        # Each connection's handshake runs on accept; a client that refuses the certificate
        # fails only its own connection (socketserver drops the OSError).
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=watch_parent, args=(options.lifetime,), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
