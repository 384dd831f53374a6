#!/usr/bin/env python3
"""The service's voice endpoints on 127.0.0.1, for tests of the real application.

POST /voice/ticket answers a ticket; GET /voice?ticket=... upgrades to a websocket
that confirms the page's set-up. Prints one line per thing it sees on standard
output ("port N", "ticket <authorization>", "open <ticket>", "recv <json>",
"closed"); audio messages are printed as {"audio": <length of the Base64 text>}.
Every line read on standard input is sent as a text frame on the newest socket; the
line "drop" instead closes that socket from the service's side (a close frame, code 1011).
"""
import base64
import hashlib
import json
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
out_lock = threading.Lock()
sockets = []


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Socket:
    def __init__(self, rfile, wfile):
        self.rfile, self.wfile = rfile, wfile
        self.lock = threading.Lock()
        self.open = True

    def send(self, text, opcode=0x1):
        data = text.encode() if isinstance(text, str) else text
        head = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            if not self.open:
                return
            self.wfile.write(head + data)
            self.wfile.flush()

    def read_message(self):
        parts, first = [], None
        while True:
            b0, b1 = self.rfile.read(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if opcode == 0x8:
                return None
            if opcode == 0x9:
                self.send(data, 0xA)
                continue
            if opcode == 0xA:
                continue
            if first is None:
                first = opcode
            parts.append(data)
            if b0 & 0x80:
                return b"".join(parts).decode()


def summary(message):
    try:
        m = json.loads(message)
    except ValueError:
        return json.dumps({"text": message})
    audio = m.get("realtimeInput", {}).get("audio", {}).get("data") if isinstance(m, dict) else None
    if isinstance(audio, str):
        return json.dumps({"audio": len(audio), "silent": audio == "A" * len(audio)})
    return json.dumps(m)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors(self):
        # the pages run on the application's own scheme: every answer says who may read it
        self.send_header("access-control-allow-origin", self.headers.get("origin") or "*")
        self.send_header("access-control-allow-headers", "content-type, authorization")
        self.send_header("access-control-allow-methods", "POST, GET, OPTIONS")

    def do_OPTIONS(self):
        say("preflight " + (self.headers.get("origin") or "none"))
        self.send_response(204)
        self.cors()
        self.send_header("content-length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        if urlparse(self.path).path != "/voice/ticket":
            self.send_error(404)
            return
        say("ticket " + (self.headers.get("authorization") or "none"))
        body = json.dumps({"ticket": "tk 1/2"}).encode()
        self.send_response(200)
        self.cors()
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        key = self.headers.get("sec-websocket-key")
        if url.path != "/voice" or not key:
            self.send_error(404)
            return
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("upgrade", "websocket")
        self.send_header("connection", "Upgrade")
        self.send_header("sec-websocket-accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        say("open " + parse_qs(url.query).get("ticket", [""])[0])
        ws = Socket(self.rfile, self.wfile)
        sockets.append(ws)
        try:
            while True:
                message = ws.read_message()
                if message is None:
                    break
                say("recv " + summary(message))
                if '"setup"' in message:
                    ws.send(json.dumps({"setupComplete": {}}))
        except (ValueError, OSError):
            pass
        ws.open = False
        say("closed")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    say("port %d" % server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line == "drop" and sockets:
            sockets[-1].send(b"\x03\xf3", 0x8)
        elif line and sockets:
            sockets[-1].send(line)
    server.shutdown()


if __name__ == "__main__":
    main()
