#!/usr/bin/env python3
"""Drives `pelk serve` with curl and python3's http.client, one scenario per call:

    serve_peers.py SCENARIO PELK WORKDIR

Prints what went wrong and exits 1 on the first failed check; exits 77 when the
scenario can't run here (no IPv6)."""
import concurrent.futures
import filecmp
import hashlib
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

PELK = ""
WORK = ""


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def eventually(condition, seconds=120):
    """Waits for what a server does in the background; the check after it says what failed."""
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        time.sleep(0.05)


def account(database, name):
    done = subprocess.run([PELK, "serve", "--add-account", name, "--database-path", database],
                          capture_output=True, text=True)
    check(done.returncode == 0, "add-account " + name + ": " + done.stderr)
    return done.stdout.strip()


class index:
    """One `pelk serve` process, its log in a file."""

    def __init__(self, database, listen, log_name="serve.log", wrapper=()):
        self.log_path = os.path.join(WORK, log_name)
        self.log = open(self.log_path, "w")
        # Memory a sanitizer build holds back after it was freed is not the index's: the
        # checks of its size see only what it keeps.
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
        self.wrapped = bool(wrapper)
        self.process = subprocess.Popen([*wrapper, PELK, "serve", "--listen", listen, "--database-path", database],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=environment)
        self.address = None
        deadline = time.time() + 30
        while time.time() < deadline:
            match = re.search(r"Serving the index in (.*) on (\S+)\n", self.text())
            if match:
                # Named as the kernel finds it: the directory every file of the index is in.
                check(match.group(1) == os.path.realpath(database), "logged database " + match.group(1))
                self.address = match.group(2)
                break
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        check(self.address is not None, "pelk serve did not start: " + self.text())
        if self.address.startswith("http://"):
            host, _, port = self.address[len("http://"):].rpartition(":")
            self.host = host.strip("[]")
            self.port = int(port)
        else:
            self.socket_path = self.address[len("unix://"):]

    def text(self):
        with open(self.log_path) as log:
            return log.read()

    def stop(self, sig=signal.SIGTERM):
        target = self.process.pid
        if self.wrapped:
            # unshare waits for its child and leaves the signal to it.
            with open(f"/proc/{target}/task/{target}/children") as children:
                target = int(children.read().split()[0])
        os.kill(target, sig)
        self.process.wait(timeout=30)
        self.log.close()

    def request(self, method, path, token=None, body=None, headers=None):
        """(status, body bytes, header fields) of one exchange over a fresh connection."""
        if hasattr(self, "port"):
            connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
        else:
            connection = unix_connection(self.socket_path)
        fields = dict(headers or {})
        if token:
            fields["Authorization"] = "Bearer " + token
        connection.request(method, path, body=body, headers=fields)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data, dict((k.lower(), v) for k, v in answer.getheaders())

    def json(self, method, path, token=None, body=None, status=None):
        code, data, fields = self.request(method, path, token, body)
        if fields.get("content-type") == "application/json":
            check(data.endswith(b"\n") and data.count(b"\n") == 1, f"{method} {path}: not one JSON line: {data!r}")
        value = json.loads(data)
        if status is not None:
            check(code == status, f"{method} {path}: {code} {data!r}, not {status}")
        return code, value


class unix_connection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=60)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.path)


def curl(*arguments):
    done = subprocess.run(["curl", "-sS", *arguments], capture_output=True)
    check(done.returncode == 0, "curl " + " ".join(arguments) + ": " + done.stderr.decode())
    return done.stdout


def deb(name, version, directory):
    """A package file as dpkg-deb makes it."""
    tree = os.path.join(directory, f"tree-{version}")
    os.makedirs(os.path.join(tree, "DEBIAN"), exist_ok=True)
    os.makedirs(os.path.join(tree, "usr/share/doc", name), exist_ok=True)
    with open(os.path.join(tree, "usr/share/doc", name, "README"), "w") as readme:
        readme.write("zlib " * 2000)
    with open(os.path.join(tree, "DEBIAN/control"), "w") as control:
        control.write(f"Package: {name}\nVersion: {version}\nArchitecture: amd64\n"
                      f"Maintainer: Alice <alice@example.com>\nDescription: compression\n")
    path = os.path.join(directory, f"{name}_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", tree, path], check=True, capture_output=True)
    return path


def same_tree(a, b):
    comparison = subprocess.run(["diff", "-r", a, b], capture_output=True, text=True)
    return comparison.returncode == 0, comparison.stdout


def records_load(database):
    for root, _, files in os.walk(os.path.join(database, "packages")):
        for file in files:
            if file.endswith(".json"):
                with open(os.path.join(root, file)) as record:
                    json.load(record)


def life():
    """A package's whole life with curl, who may do what, and hostile requests."""
    database = os.path.join(WORK, "db")
    alice, bob, carol = (account(database, n) for n in ("alice", "bob", "carol"))
    served = index(database, "127.0.0.1:0")
    base = served.address
    check(re.fullmatch(r"http://127\.0\.0\.1:\d+", base) and served.port != 0, "address " + base)
    check(curl(base + "/-/healthz") == b'{"ok":true}\n', "healthz")

    first = deb("zlib", "1.0.0", WORK)
    digest = hashlib.sha256(open(first, "rb").read()).hexdigest()
    sha256sum = subprocess.run(["sha256sum", first], capture_output=True, text=True).stdout.split()[0]
    check(digest == sha256sum, "sha256sum")
    sent = json.loads(curl("-X", "PUT", "--data-binary", "@" + first, "-H", "Authorization: Bearer " + alice,
                           base + "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb"))
    check(sent.get("sha256") == sha256sum and sent.get("format") == "deb", "upload answer " + str(sent))
    body = json.dumps({"description": "A Zlib library", "files": [{"file": "zlib_1.0.0_amd64.deb", "sha256": digest}]})
    out = curl("-X", "PUT", "-w", "%{http_code}", "-d", body, "-H", "Authorization: Bearer " + alice,
               base + "/zlib/1.0.0")
    check(out.endswith(b"\n201"), "publish " + out.decode())
    served.json("PUT", "/zlib/1.1.0", alice, json.dumps(
        {"repository": "https://git.example/zlib", "commit": "a" * 40}), status=201)
    check(json.loads(curl(base + "/zlib"))["owner"] == "alice", "GET package")
    check(json.loads(curl(base + "/zlib/1.0.0"))["files"][0]["sha256"] == digest, "GET version")
    listed = json.loads(curl(base + "/?q=ZLIB"))
    check([p["name"] for p in listed["packages"]] == ["zlib"], "search " + str(listed))
    downloaded = os.path.join(WORK, "downloaded.deb")
    headers = curl("-D", "-", "-o", downloaded, base + "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb").decode()
    check(filecmp.cmp(first, downloaded, shallow=False), "download differs")
    check(re.search(r"(?im)^x-sha256: " + sha256sum + r"\r$", headers), "x-sha256: " + headers)
    served.json("PUT", "/-/packages/zlib/maintainers/carol", alice, status=200)

    second = deb("zlib", "1.0.1", WORK)
    fields = ["deprecated", "private", "offer", "owner", "tags/stable", "maintainers/bob",
              "versions/1.0.0/deprecated", "versions/1.0.0/yanked"]
    refusals = [(m, "/-/packages/zlib/" + f) for f in fields for m in ("PUT", "DELETE") if f != "owner" or m == "PUT"]
    refusals += [("DELETE", "/zlib"), ("DELETE", "/zlib/1.0.0"), ("PUT", "/zlib/1.0.1/-/zlib_1.0.1_amd64.deb")]
    copy = os.path.join(WORK, "copy")

    def refused(token, method, path, status, message=None):
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(database, copy)
        payload = open(second, "rb").read() if path.endswith(".deb") else json.dumps(
            {"message": "m", "to": "bob", "version": "1.0.0"})
        code, answer = served.json(method, path, token, payload)
        check(code == status, f"{method} {path}: {code} {answer}, not {status}")
        if message:
            check(answer["error"] == message, f"{method} {path}: {answer}")
        same, differences = same_tree(database, copy)
        check(same, f"{method} {path} changed the database:\n{differences}")

    for method, path in refusals:
        refused(bob, method, path, 403)
    refused(carol, "DELETE", "/zlib", 403, "zlib belongs to alice, not to carol: only the owner deletes a package")
    refused(carol, "PUT", "/-/packages/zlib/private", 403, "zlib belongs to alice, not to carol")
    served.json("PUT", "/-/packages/zlib/private", alice, status=200)
    for method, path in refusals:
        if path.endswith(".deb"):
            refused(bob, method, path, 403, "the name zlib is taken")
        else:
            refused(bob, method, path, 404, "no package named zlib")

    # Hostile requests: refused, nothing written, the index keeps answering.
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(database, copy)
    for path in ("/../accounts.json", "/%2e%2e%2faccounts.json", "/@acme%2F..%2F..%2Faccounts/1.0"):
        out = curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", base + path)
        check(out == b"400", f"{path}: {out}")
    for file in ("..%2F..%2Faccounts.json", "zlib_1.0.1_amd64%00.deb", "zlib%00_1.0.1_amd64.deb"):
        code, _ = served.json("PUT", "/zlib/1.0.1/-/" + file, alice, b"x")
        check(code == 400, f"upload {file}: {code}")
    out = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + "a" * 70 * 1024, base + "/-/healthz")
    check(out == b"400", f"70 KiB header: {out}")
    with socket.create_connection((served.host, served.port)) as raw:
        raw.sendall(b"GARBAGE\r\n\r\n")
        check(raw.recv(100).startswith(b"HTTP/1.1 400"), "malformed request")
    same, differences = same_tree(database, copy)
    check(same, "hostile requests changed the database:\n" + differences)

    # Bad input: each answer one JSON line.
    check(served.json("PATCH", "/zlib/1.0.0", alice)[0] == 405, "PATCH")
    code, answer = served.json("GET", "/zlib/1.0.0/x/y")
    check(code == 404 and answer["error"] == "nothing at /zlib/1.0.0/x/y", str(answer))
    check(served.json("GET", "/Zlib")[0] == 400 and served.json("GET", "/zlib/-1")[0] == 400, "bad name, version")

    # The rest of the life, each answer a JSON document.
    steps = [(carol, "PUT", "/-/packages/zlib/versions/1.1.0/yanked", None),
             (alice, "DELETE", "/-/packages/zlib/versions/1.1.0/yanked", None),
             (alice, "PUT", "/-/packages/zlib/tags/stable", {"version": "1.0.0"}),
             (alice, "PUT", "/-/packages/zlib/deprecated", {"message": "x" * 499 + "é"}),
             (alice, "PUT", "/-/packages/zlib/offer", {"to": "bob"}),
             (bob, "PUT", "/-/packages/zlib/owner", None),
             (bob, "PUT", "/-/packages/zlib/maintainers/alice", None),
             (bob, "DELETE", "/-/packages/zlib/private", None),
             (carol, "DELETE", "/zlib/1.1.0", None)]
    for token, method, path, payload in steps:
        served.json(method, path, token, json.dumps(payload) if payload else None, status=200)
        records_load(database)
    record = json.load(open(os.path.join(database, "packages/zlib.json")))
    check(record["owner"] == "bob" and record["maintainers"] == ["carol", "alice"], str(record))
    check(record["deprecated"] == "x" * 499 and record["retired"] == ["1.1.0"], str(record))
    served.json("DELETE", "/zlib", bob, status=200)
    check(not os.path.exists(os.path.join(database, "files/zlib")), "files of a deleted package")
    served.json("GET", "/zlib", status=404)

    # An idle crowd does not hold others up.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    idle = [socket.create_connection((served.host, served.port)) for _ in range(1000)]
    start = time.time()
    served.json("GET", "/-/healthz", status=200)
    check(time.time() - start < 1, "healthz beside 1,000 idle connections took %.2f s" % (time.time() - start))
    for connection in idle:
        connection.close()

    # Heads announcing package files without a token are refused before their bodies. What
    # counts is the growth: a sanitizer build starts near 100 MB.
    def rss_kib():
        return int(subprocess.run(["ps", "-o", "rss=", "-p", str(served.process.pid)],
                                  capture_output=True, text=True).stdout)
    before = rss_kib()

    def announce(_):
        with socket.create_connection((served.host, served.port)) as raw:
            raw.sendall(b"PUT /zlib/2.0.0/-/zlib_2.0.0_amd64.deb HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Length: 268000000\r\n\r\n")
            try:
                for _ in range(8):
                    raw.sendall(b"\0" * (1 << 20))
            except OSError:
                pass
            return raw.recv(100)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(announce, range(16)))
    check(all(a.startswith(b"HTTP/1.1 401") for a in answers), "large heads: " + str(answers[:2]))
    grown = rss_kib() - before
    check(grown < 100 * 1024, f"RSS grew by {grown} KiB")
    served.json("GET", "/-/healthz", status=200)

    served.stop()
    check(served.text().rstrip("\n").endswith("Stopping"), "log: " + served.text()[-200:])
    check(bob not in served.text() and alice not in served.text(), "a token was logged")


def unix():
    """The index on a unix socket: its mode, SIGTERM, and a restart after kill -9."""
    database = os.path.join(WORK, "db")
    path = os.path.join(WORK, "w", "i.sock")
    served = index(database, "unix://" + path)
    check(served.address == "unix://" + path, served.address)
    check(oct(os.stat(path).st_mode & 0o777) == "0o660", "mode " + oct(os.stat(path).st_mode))
    check(curl("--unix-socket", path, "http://localhost/-/healthz") == b'{"ok":true}\n', "healthz")
    served.stop()
    check(served.text().rstrip("\n").endswith("Stopping"), "log: " + served.text())
    check(not os.path.exists(path), "socket file left after SIGTERM")

    served = index(database, "unix://" + path, "second.log")
    served.stop(signal.SIGKILL)
    check(os.path.exists(path), "kill -9 removed the socket")
    served = index(database, "unix://" + path, "third.log")
    check(curl("--unix-socket", path, "http://localhost/-/healthz") == b'{"ok":true}\n', "healthz after restart")
    served.stop()

    blocker = os.path.join(WORK, "file.sock")
    open(blocker, "w").write("keep")
    done = subprocess.run([PELK, "serve", "--listen", "unix://" + blocker, "--database-path", database],
                          capture_output=True, text=True, timeout=30)
    check(done.returncode == 1 and "exists and is not a socket" in done.stderr, done.stderr)
    check(open(blocker).read() == "keep", "the file was touched")


def publish_body(version):
    return json.dumps({"repository": "https://git.example/app", "commit": "b" * 40})


def crash():
    """kill -9 in the middle of publishing: every version answered 201 is there."""
    database = os.path.join(WORK, "db")
    alice = account(database, "alice")
    served = index(database, "127.0.0.1:0")
    answered = []

    def publish_all():
        for i in range(400):
            try:
                code, _, _ = served.request("PUT", f"/app/1.0.{i}", alice, publish_body(i))
            except (OSError, http.client.HTTPException):
                return
            if code == 201:
                answered.append(f"1.0.{i}")
    publisher = threading.Thread(target=publish_all)
    publisher.start()
    while len(answered) < 150 and publisher.is_alive():
        time.sleep(0.005)
    served.stop(signal.SIGKILL)
    publisher.join()
    check(len(answered) >= 150, f"only {len(answered)} publishes")

    records_load(database)
    served = index(database, "127.0.0.1:0", "restart.log")
    _, record = served.json("GET", "/app", status=200)
    have = [v["version"] for v in record["versions"]]
    check(all(v in have for v in answered), f"lost: {set(answered) - set(have)}")
    _, listed = served.json("GET", "/?q=", status=200)
    check([p["name"] for p in listed["packages"]] == ["app"], str(listed))
    # The write the kill interrupted left its temporary file; the restart removes it, in the
    # background once the index listens.
    def leftovers():
        return [name for _, _, names in os.walk(database) for name in names if re.search(r"\.tmp\.[0-9]+$", name)]
    eventually(lambda: not leftovers())
    for directory, _, names in os.walk(database):
        for leftover in names:
            check(not re.search(r"\.tmp\.[0-9]+$", leftover), f"{os.path.join(directory, leftover)} was left")
    served.stop()


def pid_one():
    """The server as the first process of its own PID namespace, as in a container: the
    unfinished files a killed server left are removed at start, although their process
    id is the server's own."""
    database = os.path.join(WORK, "db")
    alice = account(database, "alice")
    leftovers = [os.path.join(database, "files", "bravo", "2.0.0", "bravo_2.0.0_amd64.deb.tmp.1"),
                 os.path.join(database, "packages", "bravo.json.tmp.1"),
                 os.path.join(database, "accounts.json.tmp.1")]
    for leftover in leftovers:
        os.makedirs(os.path.dirname(leftover), exist_ok=True)
        with open(leftover, "w") as unfinished:
            unfinished.write("{")
    wrapper = ["unshare", "--pid", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        wrapper[1:1] = ["--user", "--map-root-user"]
    served = index(database, "127.0.0.1:0", wrapper=wrapper)
    # Removed in the background once the index listens.
    eventually(lambda: "Removed 3 unfinished files" in served.text())
    check("Removed 3 unfinished files" in served.text(), served.text())
    for leftover in leftovers:
        check(not os.path.exists(leftover), leftover + " was left")
    served.json("PUT", "/bravo/2.0.0", alice, publish_body(0), status=201)
    served.stop()


def two():
    """Two indexes on one database, 100 concurrent publishes through each; each index's
    searches show the other's changes."""
    database = os.path.join(WORK, "db")
    alice = account(database, "alice")
    over_tcp = index(database, "127.0.0.1:0", "tcp.log")
    over_socket = index(database, "unix://" + os.path.join(WORK, "i.sock"), "unix.log")

    def latest(served):
        _, listed = served.json("GET", "/?q=BOTH", status=200)
        return [(p["name"], p["latest"]) for p in listed["packages"]]
    check(latest(over_tcp) == [] and latest(over_socket) == [], "an empty index lists nothing")

    def publish(job):
        served, i = job
        code, data, _ = served.request("PUT", f"/both/2.0.{i}", alice, publish_body(i))
        return code, data
    jobs = [(over_tcp, i) for i in range(100)] + [(over_socket, i) for i in range(100, 200)]
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        results = list(pool.map(publish, jobs))
    check(all(code == 201 for code, _ in results), str([r for r in results if r[0] != 201][:3]))
    _, record = over_socket.json("GET", "/both", status=200)
    check(len(record["versions"]) == 200, f"{len(record['versions'])} versions")
    for served in (over_tcp, over_socket):
        check(latest(served) == [("both", "2.0.199")], str(latest(served)))
    over_tcp.json("PUT", "/-/packages/both/versions/2.0.199/yanked", alice, status=200)
    check(latest(over_socket) == [("both", "2.0.198")], "a yank through the other index: " + str(latest(over_socket)))
    over_socket.json("DELETE", "/both", alice, status=200)
    check(latest(over_tcp) == [], "a removal through the other index: " + str(latest(over_tcp)))
    over_tcp.stop()
    over_socket.stop()


def ipv6():
    """An IPv6 literal in brackets: bound without them, logged with them."""
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        probe.bind(("::1", 0))
        probe.close()
    except OSError:
        sys.exit(77)
    served = index(os.path.join(WORK, "db"), "[::1]:0")
    check(re.fullmatch(r"http://\[::1\]:\d+", served.address), served.address)
    check(curl("-g", served.address + "/-/healthz") == b'{"ok":true}\n', "healthz over IPv6")
    served.stop()


def own_files():
    """The index serves and writes only its own files: a package file or a scope that is a
    link (or a FIFO) is damage, never followed; a record edited in place through another
    name shows in the next search; package files no version names go after their grace."""
    database = os.path.join(WORK, "db")
    alice, ls, lt = account(database, "alice"), account(database, "ls"), account(database, "lt")
    served = index(database, "127.0.0.1:0")
    outside = os.path.join(WORK, "outside")
    os.makedirs(outside)
    secret = os.path.join(WORK, "secret")
    with open(secret, "w") as file:
        file.write("not the index's")

    def upload(version):
        with open(deb("zlib", version, WORK), "rb") as file:
            data = file.read()
        served.json("PUT", f"/zlib/{version}/-/zlib_{version}_amd64.deb", alice, data, status=201)
        return hashlib.sha256(data).hexdigest()

    def publish(version, digest, description):
        body = {"repository": "", "description": description,
                "files": [{"file": f"zlib_{version}_amd64.deb", "sha256": digest}]}
        served.json("PUT", f"/zlib/{version}", alice, json.dumps(body), status=201)

    def stored(version):
        return os.path.join(database, "files", "zlib", version, f"zlib_{version}_amd64.deb")

    publish("1.0.0", upload("1.0.0"), "Compression")
    route = "/zlib/1.0.0/-/zlib_1.0.0_amd64.deb"
    check(served.request("GET", route)[0] == 200, "download")

    # A stored package file replaced by a link to a file outside, or by a FIFO.
    os.rename(stored("1.0.0"), stored("1.0.0") + ".aside")
    for plant in (lambda path: os.symlink(secret, path), os.mkfifo):
        plant(stored("1.0.0"))
        code, data, _ = served.request("GET", route)
        check(code == 500 and b"not the index" not in data, f"a planted package file: {code} {data!r}")
        os.remove(stored("1.0.0"))
    os.rename(stored("1.0.0") + ".aside", stored("1.0.0"))
    check(served.request("GET", route)[0] == 200, "download once mended")

    # A scope of records that is a link outside: not listed, not read, not written through.
    with open(os.path.join(outside, "tool.json"), "w") as record:
        json.dump({"name": "@ls/tool", "owner": "ls", "description": "planted", "versions": []}, record)
    os.symlink(outside, os.path.join(database, "packages", "@ls"))
    _, listed = served.json("GET", "/?q=", ls, status=200)
    check([p["name"] for p in listed["packages"]] == ["zlib"], f"a linked scope is listed: {listed}")
    served.json("GET", "/@ls/tool", ls, status=500)
    served.json("PUT", "/@ls/tool/1.0.0", ls, publish_body("1.0.0"), status=500)
    served.json("PUT", "/@ls/new/1.0.0", ls, publish_body("1.0.0"), status=500)
    # The same for a scope of package files.
    os.symlink(outside, os.path.join(database, "files", "@lt"))
    with open(deb("tool", "1.0.0", WORK), "rb") as file:
        served.json("PUT", "/@lt/tool/1.0.0/-/tool_1.0.0_amd64.deb", lt, file.read(), status=500)
    check(sorted(os.listdir(outside)) == ["tool.json"], f"written outside: {os.listdir(outside)}")

    # A record rewritten in place through a hard link outside the store: the next search
    # says what the record says, every time.
    link = os.path.join(WORK, "zlib-link.json")
    os.link(os.path.join(database, "packages", "zlib.json"), link)
    for round in range(10):
        served.json("GET", "/?q=zlib", status=200)  # the listing kept
        with open(link) as file:
            record = json.load(file)
        record["description"] = f"edited {round}"
        with open(link, "r+") as file:
            file.truncate(0)
            file.write(json.dumps(record))
        _, listed = served.json("GET", "/?q=zlib", status=200)
        check(listed["packages"][0]["description"] == f"edited {round}", f"round {round}: {listed}")

    # Package files sent for a publish that never came: kept for their grace from their last
    # upload (as the index noted it), then removed by the sweep that follows a start;
    # those of published versions stay.
    upload("2.0.0")
    third = upload("3.0.0")
    upload("4.0.0")
    notes = os.path.join(database, "uploads")
    for name in os.listdir(notes):
        with open(os.path.join(notes, name)) as file:
            note = json.load(file)
        note["sent"] -= 25 * 3600
        with open(os.path.join(notes, name), "w") as file:
            json.dump(note, file)
    fourth = upload("4.0.0")  # sent again: its time starts again
    served.stop()
    served = index(database, "127.0.0.1:0", "restart.log")
    eventually(lambda: "package files sent for a publish that never came" in served.text())
    check("Removed 2 package files sent for a publish that never came" in served.text(), served.text())
    check(os.path.exists(stored("1.0.0")), "a published version's file went")
    check(not os.path.exists(os.path.dirname(stored("2.0.0"))), "an unnamed file stayed")
    check(not os.path.exists(os.path.dirname(stored("3.0.0"))), "an unnamed file stayed")
    check(os.path.exists(stored("4.0.0")), "a file sent again went")
    publish("4.0.0", fourth, "Compression")
    served.json("PUT", "/zlib/3.0.0", alice, json.dumps(
        {"repository": "", "files": [{"file": "zlib_3.0.0_amd64.deb", "sha256": third}]}), status=400)
    check(os.path.exists(secret) and sorted(os.listdir(outside)) == ["tool.json"], "outside touched")
    served.stop()


if __name__ == "__main__":
    scenario, PELK, WORK = sys.argv[1:4]
    {"life": life, "unix": unix, "crash": crash, "two": two, "ipv6": ipv6, "pid1": pid_one,
     "own_files": own_files}[scenario]()
    print("ok")
