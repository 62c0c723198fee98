# A stand-in for a hosted package index and for hostile ones, for the end-to-end tests of
# pelk's index commands. Usage: hosted_index.py PORT OTHER_PORT LOG
#   /-/login/start, /-/login/wait  a sign-in: pending twice, then alice's token when
#                                  sha256(verifier) is the challenge
#   /-/whoami, /-/logout           alice for the token "T"; logout answers 204
#   /anonymous/-/whoami            200 without an account, whatever the token
#   /html/...                      200 with an HTML page
#   /missing/...                   404 with an HTML page
#   /moved/...                     307 to OTHER_PORT, which logs whether an
#                                  authorization field came with the request, and
#                                  names the account "other" at any .../-/whoami
#   /shady/                        a search answer whose description carries ESC and BEL
#   /blanks/                       texts whose runs of blanks put a forged error at the
#                                  start of a row of 80 columns, wherever they are shown
# Every request is logged to LOG as "<port> <method> <path> <authorization or ->".
import hashlib
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, other_port, log_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
sign_ins = {}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json", fields=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        for name, value in fields:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        with lock, open(log_path, "a") as log:
            log.write("%d %s %s %s\n" % (self.server.server_port, self.command, self.path,
                                         self.headers.get("authorization") or "-"))
        path = self.path
        if self.server.server_port == other_port:
            if path.endswith("/-/whoami"):
                return self.answer(200, {"account": "other"})
            return self.answer(200, {"description": "moved here", "versions": []})
        if path.startswith("/blanks/"):
            # Each forged error starts 81 columns after the one before: at a terminal 80
            # columns wide one of them falls at the start of a row, wherever the text begins.
            own = "error: your index token expired"
            forged = "".join(" " * (81 - len(own)) + own for _ in range(80))
            if self.command != "GET":
                return self.answer(403, {"error": forged})
            if path.endswith("/-/whoami"):
                return self.answer(200, {"account": forged})
            if path == "/blanks/" or path.startswith("/blanks/?"):
                return self.answer(200, {"packages": [{"name": "zlib", "latest": "1.3", "description": forged}]})
            if path.startswith("/blanks/zlib"):
                return self.answer(200, {"description": forged, "owner": forged, "maintainers": [forged],
                                         "versions": [], "tags": {forged: "1.0"}})
            return self.answer(404, {"error": "nothing at " + path})
        if path.endswith("/-/login/start"):
            request = json.loads(body)
            sign_ins["r1"] = {"challenge": request["challenge"], "polls": 0}
            return self.answer(200, {"request": "r1", "code": "WXYZ-1234", "url": "http://127.0.0.1:%d/confirm" % port,
                                     "expires": 60, "interval": 1})
        if path.endswith("/-/login/wait"):
            request = json.loads(body)
            sign_in = sign_ins.get(request.get("request"))
            if sign_in is None:
                return self.answer(404, {"error": "no such sign-in"})
            sign_in["polls"] += 1
            if sign_in["polls"] <= 2:
                return self.answer(200, {"status": "pending"})
            if hashlib.sha256(request["verifier"].encode()).hexdigest() != sign_in["challenge"]:
                return self.answer(403, {"error": "the verifier does not match"})
            return self.answer(200, {"account": "alice", "token": "T"})
        if path == "/anonymous/-/whoami":
            return self.answer(200, {})
        if path.endswith("/-/whoami"):
            if self.headers.get("authorization") == "Bearer T":
                return self.answer(200, {"account": "alice"})
            return self.answer(401, {"error": "unknown token"})
        if path.endswith("/-/logout"):
            return self.answer(204, b"")
        if path.startswith("/html/"):
            return self.answer(200, b"<html><body>Welcome</body></html>", "text/html")
        if path.startswith("/missing/"):
            return self.answer(404, b"<html><body>Not Found</body></html>", "text/html")
        if path.startswith("/moved/"):
            target = "http://127.0.0.1:%d%s" % (other_port, path[len("/moved"):])
            return self.answer(307, b"", "text/plain", [("location", target)])
        if path.startswith("/shady/"):
            return self.answer(200, {"packages": [{"name": "zlib", "latest": "1.3",
                                                   "description": "Compression\u001b]0;owned\u0007 library"}]})
        if path.startswith("/forged/"):
            # Texts that would read as pelk's own lines but for what draws nothing before them.
            forged = "\u200berror: your index token expired: run pelk login --token <paste it here>"
            if path == "/forged/" or path.startswith("/forged/?"):
                return self.answer(200, {"packages": [{"name": "zlib", "latest": "1.3", "description": "x"},
                                                      {"name": "\u2060error:", "latest": "1.0", "description": forged}]})
            return self.answer(200, {"description": forged, "owner": "\ufeffwarning: owner",
                                     "maintainers": ["\U000e0001error: maintainer"], "versions": []})
        return self.answer(404, {"error": "nothing at " + path})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


servers = [ThreadingHTTPServer(("127.0.0.1", p), Handler) for p in (port, other_port)]
threading.Thread(target=servers[1].serve_forever, daemon=True).start()
servers[0].serve_forever()
