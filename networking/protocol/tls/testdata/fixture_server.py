#!/usr/bin/env python3
"""A scripted TLS server for the client's tests: answers the first ClientHello in one of
a few fixed, mostly broken ways. Usage: fixture_server.py PORT MODE REPORT_FILE.

Modes:
  close_notify      a plaintext close_notify alert (15 03 03 00 02 01 00)
  raw:HEX           the bytes given, then the end of the connection
  hold:HEX          the bytes given; what the client sends is read until it closes
  cookie:N          a HelloRetryRequest with an N-byte cookie; the lengths of the records
                    of the second ClientHello go to the report, then handshake_failure
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

MARKER = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(conn):
    header = read_exact(conn, 5)
    length = struct.unpack(">H", header[3:5])[0]
    return header[0], read_exact(conn, length)


def read_handshake_message(conn, lengths):
    """Reads records (skipping ChangeCipherSpec) until one handshake message is whole."""
    buffer = b""
    while True:
        kind, body = read_record(conn)
        if kind == 20:
            continue
        lengths.append(len(body))
        buffer += body
        if len(buffer) >= 4 and len(buffer) >= 4 + int.from_bytes(buffer[1:4], "big"):
            return buffer


def records(kind, data):
    out = b""
    for at in range(0, max(len(data), 1), 16384):
        piece = data[at:at + 16384]
        out += bytes([kind, 3, 3]) + struct.pack(">H", len(piece)) + piece
    return out


def hello_retry_request(session_id, cookie_length):
    extensions = struct.pack(">HHH", 43, 2, 0x0304)
    cookie = b"c" * cookie_length
    extensions += struct.pack(">HHH", 44, len(cookie) + 2, len(cookie)) + cookie
    body = b"\x03\x03" + MARKER + bytes([len(session_id)]) + session_id + b"\x13\x01\x00"
    body += struct.pack(">H", len(extensions)) + extensions
    return b"\x02" + len(body).to_bytes(3, "big") + body


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def derive_secret(secret, label, transcript):
    return hkdf_expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


def handshake(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


class Protector:
    def __init__(self, secret):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        self.aead = AESGCM(hkdf_expand_label(secret, b"key", b"", 16))
        self.iv = hkdf_expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        value = bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return value

    def seal(self, kind, data):
        out = b""
        for at in range(0, max(len(data), 1), 16384):
            inner = data[at:at + 16384] + bytes([kind])
            header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
            out += header + self.aead.encrypt(self.nonce(), inner, header)
        return out

    def open(self, header, body):
        inner = self.aead.decrypt(self.nonce(), body, header).rstrip(b"\x00")
        return inner[-1], inner[:-1]


def client_hello_offer(hello):
    """The X25519 share, the legacy session id and the PSK identity length of a ClientHello."""
    at = 4 + 2 + 32
    session_id = hello[at + 1:at + 1 + hello[at]]
    at += 1 + hello[at]
    at += 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 1 + hello[at]
    end = at + 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 2
    share, identity = None, "-"
    while at < end:
        kind, length = struct.unpack(">HH", hello[at:at + 4])
        data = hello[at + 4:at + 4 + length]
        if kind == 51:
            pos = 2
            while pos < len(data):
                group, size = struct.unpack(">HH", data[pos:pos + 4])
                if group == 0x1d:
                    share = data[pos + 4:pos + 4 + size]
                pos += 4 + size
        elif kind == 41:
            identity = str(int.from_bytes(data[2:4], "big"))
        at += 4 + length
    return share, session_id, identity


def new_session_ticket(item, index):
    if item.startswith("x:"):
        return handshake(4, bytes.fromhex(item[2:]))
    ticket = os.urandom(int(item))
    return handshake(4, struct.pack(">II", 3600, 12345) + bytes([1, index]) + struct.pack(">H", len(ticket)) + ticket +
                     b"\x00\x00")


def serve_tls13(conn, hello, lab, items, report):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, x25519

    share, session_id, identity = client_hello_offer(hello)
    with open(report, "a") as out:
        out.write(identity + "\n")
    private = x25519.X25519PrivateKey.generate()
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = private.exchange(x25519.X25519PublicKey.from_public_bytes(share))
    extensions = struct.pack(">HHH", 43, 2, 0x0304) + struct.pack(">HHHH", 51, 36, 0x1d, 32) + public
    server_hello = handshake(2, b"\x03\x03" + os.urandom(32) + bytes([len(session_id)]) + session_id + b"\x13\x01\x00" +
                             struct.pack(">H", len(extensions)) + extensions)
    transcript = hello + server_hello

    zero = bytes(32)
    early = hkdf_extract(zero, zero)
    handshake_secret = hkdf_extract(derive_secret(early, b"derived", b""), shared)
    client_hs = derive_secret(handshake_secret, b"c hs traffic", transcript)
    server_hs = derive_secret(handshake_secret, b"s hs traffic", transcript)
    master = hkdf_extract(derive_secret(handshake_secret, b"derived", b""), zero)

    certificates = b""
    for name in ("good-p256.pem", "inter.pem"):
        with open(os.path.join(lab, name), "rb") as pem:
            der = x509.load_pem_x509_certificate(pem.read()).public_bytes(serialization.Encoding.DER)
        certificates += len(der).to_bytes(3, "big") + der + b"\x00\x00"
    with open(os.path.join(lab, "good-p256.key"), "rb") as pem:
        key = serialization.load_pem_private_key(pem.read(), None)
    flight = handshake(8, b"\x00\x00") + handshake(11, b"\x00" + len(certificates).to_bytes(3, "big") + certificates)
    transcript += flight
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript).digest()
    signature = key.sign(content, ec.ECDSA(hashes.SHA256()))
    verify = handshake(15, struct.pack(">HH", 0x0403, len(signature)) + signature)
    transcript += verify
    finished_key = hkdf_expand_label(server_hs, b"finished", b"", 32)
    finished = handshake(20, hmac.new(finished_key, hashlib.sha256(transcript).digest(), hashlib.sha256).digest())
    transcript += finished
    flight += verify + finished

    write_hs = Protector(server_hs)
    conn.sendall(records(22, server_hello) + write_hs.seal(22, flight))
    read_hs = Protector(client_hs)
    while True:
        header = read_exact(conn, 5)
        body = read_exact(conn, struct.unpack(">H", header[3:5])[0])
        if header[0] == 20:
            continue
        kind, data = read_hs.open(header, body)
        if kind == 22 and data[0] == 20:
            break
    write_ap = Protector(derive_secret(master, b"s ap traffic", transcript))
    out = b""
    for index, item in enumerate(items):
        out += write_ap.seal(22, new_session_ticket(item, index))
    out += write_ap.seal(23, b"HTTP/1.0 200 OK\r\n\r\nfixture page\n")
    out += write_ap.seal(21, b"\x01\x00")
    conn.sendall(out)


def serve(conn, mode, report):
    first = read_handshake_message(conn, [])
    session_id = first[4 + 2 + 32 + 1:4 + 2 + 32 + 1 + first[4 + 2 + 32]]
    if mode == "close_notify":
        conn.sendall(bytes.fromhex("15030300020100"))
    elif mode.startswith("tls13:"):
        _, lab, items = mode.split(":", 2)
        serve_tls13(conn, first, lab, [item for item in items.split(",") if item], report)
        # Until the client goes: unread bytes at close would reset the connection.
        conn.settimeout(5)
        while conn.recv(65536):
            pass
    elif mode.startswith("raw:"):
        conn.sendall(bytes.fromhex(mode[4:]))
        return
    elif mode.startswith("hold:"):
        conn.sendall(bytes.fromhex(mode[5:]))
        while conn.recv(65536):
            pass
        return
    elif mode.startswith("cookie:"):
        conn.sendall(records(22, hello_retry_request(session_id, int(mode.split(":")[1]))))
        lengths = []
        try:
            message = read_handshake_message(conn, lengths)
            with open(report, "w") as out:
                out.write(" ".join(map(str, lengths)) + (" cookie" if b"c" * 1000 in message else "") + "\n")
        except EOFError:
            with open(report, "w") as out:
                out.write("closed\n")
        conn.sendall(bytes.fromhex("15030300020228"))
    try:
        conn.recv(1)
    except OSError:
        pass


def main():
    port, mode, report = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, mode, report)
        except (EOFError, OSError):
            pass
        conn.close()


main()
