#!/usr/bin/env python3
"""The HTTP peer of the web client's tests, on 127.0.0.1.

Usage: web_peer.py PORT RECORD_DIR [RECEIVE_BUFFER [CERTIFICATE KEY [TLS_VERSION]]]

With a certificate and its key, it speaks https, up to TLS_VERSION (1.2 or 1.3) when
given. A connection it closes gets no close_notify, unless the route says otherwise.

Every request head (and body, when the route reads it) is saved as it came, byte for
byte, to RECORD_DIR/NNNN. Routes:
  /ok                      200 "ok"
  /bytes/N                 200 with N bytes
  /chain/K                 302 to /chain/K-1; /chain/0 answers 200 "end"
  /status/CODE?location=L  that status, with "Location: L" when given (L is %-decoded)
  /silent                  reads the request and never answers
  /no-read                 reads the head only and never answers
  /slow-read?rate=B        reads the body at about B bytes a second, then 200 with its size
  /raw/NAME                one of the canned answers below, then closes
  /notified/NAME           the same, with a close_notify before the close over https
An answer framed by its length leaves the connection open until the client closes it,
so a client that waits for the end of the connection is caught.
"""
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

RAW = {
    "bad-status": b"HTTP/1.1 2x0 OK\r\n\r\n",
    "huge-header": b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
    "bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
    "cut-short": b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde",
    "status-000": b"HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n",
    "reason-escape": b"HTTP/1.1 200 O\x1b[2JK\r\nContent-Length: 0\r\n\r\n",
    "nul-field": b"HTTP/1.1 200 OK\r\nX-A: a\x00b\r\nContent-Length: 0\r\n\r\n",
    "bad-trailer": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nno field\r\n\r\n",
    "until-close": b"HTTP/1.1 200 OK\r\n\r\nall of it",
    "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
    # Framing that a proxy between could read another way.
    "nul-in-chunk-extension": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a\x00b\r\nhello\r\n0\r\n\r\n",
    "space-before-chunk-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
    "space-after-chunk-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
    "chunked-and-length": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n"
                          b"5\r\nhello\r\n0\r\n\r\n",
    "chunked-http-1.0": b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    # Bare line feeds are read as line ends in answers.
    "chunked-bare-lf": b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5;e=1\nhello\n0\n\n",
}

record_dir = sys.argv[2]
receive_buffer = int(sys.argv[3]) if len(sys.argv) > 3 else 0
tls = None
if len(sys.argv) > 5:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[4], sys.argv[5])
    if len(sys.argv) > 6:
        tls.maximum_version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[sys.argv[6]]
counter = 0
counter_lock = threading.Lock()


def record(data):
    global counter
    with counter_lock:
        counter += 1
        name = os.path.join(record_dir, "%04d" % counter)
    with open(name + ".part", "wb") as f:
        f.write(data)
    os.rename(name + ".part", name)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        if tls:
            try:
                sock.do_handshake()
            except (OSError, ssl.SSLError):
                return
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return  # a probe, or a client that gave up
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        url = urllib.parse.urlsplit(target)
        path = url.path
        query = urllib.parse.parse_qs(url.query)

        if path == "/no-read":
            record(head + b"\r\n\r\n")
            self.wait_for_close()
            return
        if path == "/slow-read":
            record(head + b"\r\n\r\n")
            rate = int(query.get("rate", ["2097152"])[0])
            remaining = int(fields.get("content-length", "0")) - len(rest)
            received = len(rest)
            while remaining > 0:
                piece = sock.recv(min(remaining, 65536))
                if not piece:
                    return
                received += len(piece)
                remaining -= len(piece)
                time.sleep(len(piece) / rate)
            self.answer(200, str(received).encode(), method)
            return

        body = rest
        length = int(fields.get("content-length", "0"))
        while len(body) < length:
            piece = sock.recv(65536)
            if not piece:
                break
            body += piece
        record(head + b"\r\n\r\n" + body)

        if path == "/ok":
            self.answer(200, b"ok", method)
        elif path.startswith("/bytes/"):
            self.answer(200, b"x" * int(path[len("/bytes/"):]), method)
        elif path.startswith("/chain/"):
            left = int(path[len("/chain/"):])
            if left == 0:
                self.answer(200, b"end", method)
            else:
                self.answer(302, b"", method, [("Location", "/chain/%d" % (left - 1))])
        elif path.startswith("/status/"):
            extra = []
            if "location" in query or "location=" in url.query:
                location = urllib.parse.unquote(url.query.partition("location=")[2])
                extra.append(("Location", location))
            code = int(path[len("/status/"):])
            self.answer(code, b"status %d" % code, method, extra)
        elif path == "/silent":
            self.wait_for_close()
        elif path.startswith("/raw/"):
            sock.sendall(RAW[path[len("/raw/"):]])
        elif path.startswith("/notified/"):
            sock.sendall(RAW[path[len("/notified/"):]])
            if tls:
                try:
                    sock.unwrap()
                except (OSError, ssl.SSLError):
                    pass
        else:
            self.answer(404, b"not here", method)

    def answer(self, code, body, method, extra=()):
        head = "HTTP/1.1 %d Whatever\r\nContent-Length: %d\r\n" % (code, len(body))
        for name, value in extra:
            head += "%s: %s\r\n" % (name, value)
        data = head.encode("latin-1") + b"\r\n"
        if method != "HEAD":
            data += body
        self.request.sendall(data)
        self.wait_for_close()

    def wait_for_close(self):
        self.request.settimeout(30)
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        if receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        super().server_bind()

    def get_request(self):
        sock, address = super().get_request()
        if tls:
            # The handshake happens in the connection's own thread.
            sock = tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
