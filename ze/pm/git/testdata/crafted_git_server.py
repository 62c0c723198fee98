#!/usr/bin/env python3
"""Answers git smart-HTTP requests with crafted bytes, for the git client's tests.

usage: crafted_git_server.py DIR PORTFILE
For a request to /NAME/..., the folder DIR/NAME holds what to answer:
  redirect   a base URL: answer 302 to it followed by the rest of the path
  status     the status code (default 200)
  refs       the body of GET /NAME/info/refs (content type from refs-type, default the
             git advertisement type)
  pack       the body of POST /NAME/git-upload-pack (content type the git result type)
Every request's line and fields are appended to DIR/requests.log. The server listens on
a port of the system's choosing and writes it to PORTFILE once listening.
"""
import http.server
import os
import sys

root = sys.argv[1]


def read(name, mode="rb"):
    try:
        with open(os.path.join(root, name), mode) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.requestline + "\n" + str(self.headers) + "\n")
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        name, _, rest = self.path.lstrip("/").partition("/")
        redirect = read(os.path.join(name, "redirect"), "r")
        if redirect:
            self.send_response(302)
            self.send_header("location", redirect.strip() + "/" + rest)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        status = int((read(os.path.join(name, "status"), "r") or "200").strip())
        if self.command == "GET":
            body = read(os.path.join(name, "refs")) or b""
            kind = (read(os.path.join(name, "refs-type"), "r") or "application/x-git-upload-pack-advertisement").strip()
        else:
            body = read(os.path.join(name, "pack")) or b""
            kind = "application/x-git-upload-pack-result"
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = answer
    do_POST = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
