#!/usr/bin/env python3
"""A local HTTPS server for the tests of the HTTPS client and its users.

    https_server.py DIR

Makes a certificate for 127.0.0.1 and localhost with the openssl tool
(DIR/cert.pem, which the test trusts for itself alone), listens on a free port
of 127.0.0.1 (or on TQ_HTTPS_PORT when set, for a test inside a network
namespace of its own) and writes that port to DIR/port once it accepts
connections. Runs until it is terminated or the program that started it
ends. While the file DIR/hang exists, every POST hangs as /hang does. Paths:

    GET  /files/NAME        DIR/files/NAME with its length
    GET  /truncate/NAME     announces the length of DIR/files/NAME, sends half, closes
    GET  /status/CODE       an answer with that status
    GET  /redirect/PATH     302 to http://127.0.0.1:PORT/PATH (a scheme the client refuses)
    POST /capture           appends {"path", "headers", "body"} as one line to DIR/captured.jsonl
    POST /slow/MS           the same after MS milliseconds
    *    /hang              never answers (until the test ends the server)
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

root = sys.argv[1]
cert = os.path.join(root, "cert.pem")
key = os.path.join(root, "key.pem")
subprocess.run(
    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
     "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
     "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost", "-addext", "basicConstraints=critical,CA:TRUE"],
    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.makedirs(os.path.join(root, "files"), exist_ok=True)
capture_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def file_bytes(self, name):
        path = os.path.join(root, "files", os.path.basename(name))
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def do_GET(self):
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        if kind == "files":
            data = self.file_bytes(arg)
            if data is None:
                self.reply(404, b"not found")
            else:
                self.reply(200, data, "application/octet-stream")
        elif kind == "truncate":
            data = self.file_bytes(arg) or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "status":
            self.reply(int(arg), b"status " + arg.encode())
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/%s" % (self.server.server_port, arg))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "hang":
            time.sleep(3600)
        else:
            self.reply(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parts = self.path.split("/")
        if (len(parts) > 1 and parts[1] == "hang") or os.path.exists(os.path.join(root, "hang")):
            time.sleep(3600)
            return
        if len(parts) > 2 and parts[1] == "slow":
            time.sleep(int(parts[2]) / 1000.0)
        record = {"path": self.path, "headers": {k: v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace")}
        with capture_lock:
            with open(os.path.join(root, "captured.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.reply(200, b"ok" * 2000)


# Ends with the program that started it, even when that one could not end
# it (a test program that stopped abruptly).
parent = os.getppid()


def watch_parent():
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("TQ_HTTPS_PORT", "0"))), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = os.path.join(root, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(server.server_port))
os.replace(tmp, os.path.join(root, "port"))
server.serve_forever()
