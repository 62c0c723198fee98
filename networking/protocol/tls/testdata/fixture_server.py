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


def serve(conn, mode, report):
    first = read_handshake_message(conn, [])
    session_id = first[4 + 2 + 32 + 1:4 + 2 + 32 + 1 + first[4 + 2 + 32]]
    if mode == "close_notify":
        conn.sendall(bytes.fromhex("15030300020100"))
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
