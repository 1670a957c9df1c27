"""Real clients against a running quaystoned: `clients.py <case> <settings JSON>`.

The settings name the daemon's addresses and accounts (see daemon.h). Each case drives the
daemon the way a browser, a script or a file client would and asserts what it sees; it prints
"ok" when everything held and exits non-zero with the reason otherwise.
"""
import ftplib
import http.client
import io
import json
import os
import ssl
import sys
import time
import urllib.parse

import paramiko

TIMEOUT = 30


def eventually(fn, limit=15.0, what="condition"):
    """Polls fn until it returns a true value; returns that value."""
    deadline = time.monotonic() + limit
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def insecure_tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Api:
    """The administration API over one kept-alive connection (reopened after a close)."""

    def __init__(self, url, source=None):
        u = urllib.parse.urlsplit(url)
        self.host, self.port, self.tls = u.hostname, u.port, u.scheme == "https"
        self.source = (source, 0) if source else None
        self.cookie = None
        self.conn = None

    def open(self):
        if self.tls:
            return http.client.HTTPSConnection(self.host, self.port, timeout=TIMEOUT,
                                               source_address=self.source,
                                               context=insecure_tls())
        return http.client.HTTPConnection(self.host, self.port, timeout=TIMEOUT,
                                          source_address=self.source)

    def call(self, method, path, body=None, token=None, raw=None, headers=None, cookie=True):
        """Returns (status, headers, body bytes)."""
        if self.conn is None:
            self.conn = self.open()
        hdrs = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if cookie and self.cookie:
            hdrs["Cookie"] = self.cookie
        if token is not None:
            hdrs["Authorization"] = token if " " in token else "Bearer " + token
        self.conn.request(method, path, body=data, headers=hdrs)
        r = self.conn.getresponse()
        payload = r.read()
        if r.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        return r.status, r.headers, payload

    def json(self, method, path, body=None, want=200, **kw):
        status, headers, payload = self.call(method, path, body, **kw)
        assert status == want, f"{method} {path}: {status} {payload[:300]!r}, want {want}"
        return json.loads(payload) if payload else None

    def error(self, method, path, body=None, want=None, message=None, **kw):
        status, headers, payload = self.call(method, path, body, **kw)
        assert status == want, f"{method} {path}: {status} {payload[:300]!r}, want {want}"
        got = json.loads(payload)
        if message is not None:
            assert got == {"error": message}, f"{method} {path}: {got}, want {message!r}"
        return got, headers

    def sign_in(self, password):
        status, headers, payload = self.call("POST", "/api/login", {"password": password})
        assert status == 200, f"sign-in: {status} {payload!r}"
        cookies = headers.get_all("Set-Cookie")
        assert len(cookies) == 1, cookies
        self.cookie = cookies[0].split(";")[0]
        assert self.cookie.startswith("quaystone_session="), cookies
        return json.loads(payload), cookies[0]

    def events(self, after=0):
        return self.json("GET", f"/api/logs?after={after}")["entries"]


def raw_exchange(url, request):
    """Sends raw bytes and reads one answer; returns its head and body as text."""
    import socket
    u = urllib.parse.urlsplit(url)
    with socket.create_connection((u.hostname, u.port), TIMEOUT) as sock:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        while len(body) < length:
            chunk = sock.recv(65536)
            assert chunk, body
            body += chunk
    return head.decode(), body.decode()


def sftp_session(s, user, password, source=None):
    sock = None
    if source:
        import socket
        sock = socket.create_connection(("127.0.0.1", s["sftp"]), TIMEOUT, (source, 0))
    t = paramiko.Transport(sock or ("127.0.0.1", s["sftp"]))
    t.banner_timeout = TIMEOUT
    t.connect(username=user, password=password)
    return t, paramiko.SFTPClient.from_transport(t)


def ftp_session(s, user, password, tls=False, source=None):
    f = ftplib.FTP_TLS(context=insecure_tls(), timeout=TIMEOUT) if tls else ftplib.FTP(
        timeout=TIMEOUT)
    f.connect("127.0.0.1", s["ftps" if tls else "ftp"], source_address=(source, 0) if source else None)
    f.login(user, password)
    if tls:
        f.prot_p()
    return f


def ftp_put_get(f, name, data):
    f.storbinary(f"STOR {name}", io.BytesIO(data))
    got = io.BytesIO()
    f.retrbinary(f"RETR {name}", got.write)
    return got.getvalue()


def find(entries, event, **attrs):
    for e in entries:
        a = e.get("attrs", {})
        if e["event"] == event and all(str(a.get(k)) == str(v) for k, v in attrs.items()):
            return e
    return None


# ---- cases ----


def case_signin(s):
    """A freshly written administration section: the page and the password work."""
    api = Api(s["admin"])
    status, headers, page = api.call("GET", "/")
    assert status == 200 and b"<html" in page.lower(), (status, page[:200])
    api.error("POST", "/api/login", {"password": s["password"] + "x"}, 401, "wrong password")
    st, _ = api.sign_in(s["password"])
    assert st["running"] is False, st  # a first run has no accounts, so nothing was started


def case_api(s):
    api = Api(s["admin"])

    # The frame: headers on every answer, sign-in required, refusals in JSON.
    status, headers, _ = api.call("GET", "/")
    assert status == 200
    assert headers["X-Frame-Options"] == "DENY" and headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Content-Security-Policy"].startswith("default-src 'self'"), headers
    api.error("GET", "/api/status", want=401, message="sign in first")
    api.error("GET", "/api/nope", want=404, message="no such endpoint")
    api.error("POST", "/api/login", raw=b'{"password":"x"}', headers={"Content-Type": "text/plain"},
              want=415, message="Content-Type must be application/json")
    api.error("POST", "/api/login", {"password": "nope"}, 401, "wrong password")

    st, cookie = api.sign_in(s["password"])
    assert st["running"] is True and len(st["servers"]) == 3, st
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Secure" not in cookie, cookie
    api.error("GET", "/api/status", headers={"Sec-Fetch-Site": "cross-site"}, want=403,
              message="cross-site request refused")

    # A body over the limit is refused and the connection goes on serving.
    sock = api.conn.sock
    huge = b'{"password":"' + b"x" * (2 * 1048576) + b'"}'
    got, _ = api.error("POST", "/api/login", raw=huge,
                       headers={"Content-Type": "application/json"}, want=400)
    assert got["error"].startswith("request body: "), got
    assert api.json("GET", "/api/status")["running"] is True
    assert api.conn is not None and api.conn.sock is sock, "the connection was not kept"
    # A POST without any body (no Content-Length) is answered at once, not after a time-out.
    started = time.monotonic()
    got, _ = api.error("POST", "/api/unblock", headers={"Content-Type": "application/json"},
                       want=400)
    assert got["error"].startswith("request body: ") and time.monotonic() - started < 10, got

    # What the HTTP layer refuses by itself is answered like the handler's errors.
    for request, status, message in [
            (b"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "bad request"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=zz\r\n\r\n", 416, "bad range"),
            (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414,
             "request target too long")]:
        head, body = raw_exchange(s["admin"], request)
        assert head.startswith(f"HTTP/1.1 {status} ") and "X-Frame-Options: DENY" in head, head
        assert json.loads(body) == {"error": message}, body
    # A Range header does not cut the handler's answers.
    status, headers, payload = api.call("GET", "/api/status", headers={"Range": "bytes=0-3"})
    assert status == 200 and json.loads(payload)["running"], (status, payload)

    # Configuration round trip: what the page sees and sends back keeps the stored secrets.
    with open(s["config"]) as f:
        stored = json.load(f)
    view = api.json("GET", "/api/config")
    assert "admin" not in view and "api_tokens" not in view, view
    assert all("password" not in u and "password_hash" not in u for u in view["users"]), view
    assert view["hooks"][0]["has_secret"] is True and "secret" not in view["hooks"][0], view
    view["log"]["retention_days"] = 31
    put = api.json("PUT", "/api/config", view)
    assert put["config"]["log"]["retention_days"] == 31 and put["status"]["running"], put
    with open(s["config"]) as f:
        saved = json.load(f)
    assert saved["log"]["retention_days"] == 31, saved
    assert saved["admin"] == stored["admin"], saved
    assert saved["hooks"][0]["secret"] == "hook-secret", saved
    assert [u["password_hash"] for u in saved["users"]] == [
        u["password_hash"] for u in stored["users"]], saved

    # Validation messages without their prefix; a refused edit changes nothing.
    bad = json.loads(json.dumps(view))
    bad["log"]["max_mb"] = -1
    api.error("PUT", "/api/config", bad, 400, "log.max_mb: must not be negative")
    bad = json.loads(json.dumps(view))
    bad["servers"][0]["bogus"] = 1
    got, _ = api.error("PUT", "/api/config", bad, 400)
    assert got["error"].startswith("request body: ") and "bogus" in got["error"], got
    with open(s["config"]) as f:
        assert json.load(f) == saved

    # API tokens and their scopes.
    reader = api.json("POST", "/api/tokens", {"label": "reader", "scope": "read"})
    writer = api.json("POST", "/api/tokens", {"label": "writer", "scope": "full"})
    assert reader["token"].startswith("qtk_") and reader["info"]["scope"] == "read", reader
    got, _ = api.error("POST", "/api/tokens", {"label": "x", "scope": "admin"}, 400)
    listed = api.json("GET", "/api/tokens")
    assert {t["label"] for t in listed["tokens"]} == {"reader", "writer"}, listed
    with open(s["config"]) as f:
        assert reader["token"] not in f.read(), "a token's text was stored"

    status, headers, csv = api.call("GET", "/api/logs.csv", token=reader["token"], cookie=False)
    assert status == 200 and headers["Content-Type"].startswith("text/csv"), (status, headers)
    assert headers["Content-Disposition"].startswith('attachment; filename="quaystone-log-')
    lines = csv.decode().split("\n")
    assert lines[0] == "time,level,event,proto,user,remote,path,target,bytes,error,other", lines[0]
    assert any(",admin_login," in line for line in lines), lines[:20]
    api.error("POST", "/api/stop", token=reader["token"], cookie=False, want=403,
              message="this API token is read-only")
    api.error("GET", "/api/tokens", token=reader["token"], cookie=False, want=403,
              message="this endpoint needs the signed-in administrator, not an API token")
    st = api.json("POST", "/api/stop", token=writer["token"], cookie=False)
    assert st["running"] is False, st
    st = api.json("POST", "/api/start", token=f"bearer   {writer['token']}  ", cookie=False)
    assert st["running"] is True, st
    api.json("DELETE", f"/api/tokens/{writer['info']['id']}",
             headers={"Content-Type": "application/json"})
    api.error("GET", "/api/status", token=writer["token"], cookie=False, want=401,
              message="invalid API token")

    # The activity log: polling after an ID, and its refusals.
    entries = api.events()
    assert find(entries, "admin_login") and find(entries, "api_token_used", token="reader")
    last = entries[-1]["id"]
    assert api.events(after=last) == []
    api.error("GET", "/api/logs?after=abc", want=400, message="after must be a record id")

    dash = api.json("GET", "/api/dashboard")
    assert set(dash) >= {"sessions", "counts", "stats", "blocked", "files", "webhooks"}, dash

    assert api.json("POST", "/api/logout", {}) == {}
    api.error("GET", "/api/status", want=401, message="sign in first")


def case_lockout(s):
    # Five wrong passwords from one address lock it out, even for the right password.
    api = Api(s["admin"], source="127.0.0.2")
    for _ in range(5):
        api.error("POST", "/api/login", {"password": "wrong"}, 401, "wrong password")
    _, headers = api.error("POST", "/api/login", {"password": s["password"]}, 429,
                           "too many wrong passwords; try again in a minute")
    assert 1 <= int(headers["Retry-After"]) <= 60, headers["Retry-After"]

    # Wrong tokens count the same way; other addresses are not affected.
    other = Api(s["admin"], source="127.0.0.4")
    for _ in range(5):
        _, headers = other.error("GET", "/api/status", token="qtk_" + "0" * 64, want=401,
                                 message="invalid API token")
        assert headers["WWW-Authenticate"] == 'Bearer realm="quaystone"', headers
    other.error("POST", "/api/login", {"password": s["password"]}, 429)
    Api(s["admin"]).sign_in(s["password"])


def case_https(s):
    # Off loopback the page is HTTPS only, and the session cookie is Secure.
    api = Api(s["admin"])
    st, cookie = api.sign_in(s["password"])
    assert "Secure" in cookie, cookie
    plain = Api(s["admin"].replace("https://", "http://"))
    try:
        status, _, _ = plain.call("GET", "/api/status")
    except (http.client.HTTPException, OSError):
        status = None
    assert status is None or status >= 400, status


def case_ipv6(s):
    # The page on ::1 is plain HTTP and sees its clients' IPv6 addresses.
    api = Api(s["admin"])
    st, cookie = api.sign_in(s["password"])
    assert "Secure" not in cookie, cookie
    assert find(api.events(), "admin_login", remote="::1")


def case_transfers(s):
    data = os.urandom(300_000)

    t, sftp = sftp_session(s, "alice", "alice-pw")
    with sftp.open("s.bin", "wb") as f:
        f.write(data)
    with sftp.open("s.bin", "rb") as f:
        assert f.read() == data
    sftp.mkdir("dir")
    sftp.rename("s.bin", "dir/s.bin")
    sftp.remove("dir/s.bin")
    t.close()

    f = ftp_session(s, "alice", "alice-pw")
    assert ftp_put_get(f, "f.bin", data) == data
    f.quit()

    f = ftp_session(s, "alice", "alice-pw", tls=True)
    assert ftp_put_get(f, "t.bin", data) == data
    f.quit()

    # A read-only account cannot upload.
    f = ftp_session(s, "bob", "bob-pw")
    try:
        f.storbinary("STOR no.bin", io.BytesIO(b"x"))
        raise AssertionError("a read-only account uploaded")
    except ftplib.error_perm:
        pass
    f.quit()

    with open(os.path.join(s["root"], "alice", "t.bin"), "rb") as got:
        assert got.read() == data

    api = Api(s["admin"])
    api.sign_in(s["password"])
    wanted = [("upload", "sftp"), ("download", "sftp"), ("mkdir", "sftp"), ("rename", "sftp"),
              ("delete", "sftp"), ("upload", "ftp"), ("download", "ftp"), ("upload", "ftps"),
              ("download", "ftps")]

    def all_there():
        entries = api.events()
        return all(find(entries, ev, proto=proto, user="alice") for ev, proto in wanted) and entries

    entries = eventually(all_there, what="the transfer events")
    up = find(entries, "upload", proto="ftps")
    assert up["attrs"]["bytes"] == len(data) and up["attrs"]["path"].endswith("t.bin"), up
    assert find(entries, "login", proto="sftp", user="alice")
    assert find(entries, "denied", user="bob") or find(entries, "upload_failed", user="bob"), [
        e for e in entries if e.get("attrs", {}).get("user") == "bob"]
    stats = api.json("GET", "/api/dashboard")["stats"]
    assert stats["uploads"] == 3 and stats["downloads"] == 3, stats
    assert stats["bytes_up"] == 3 * len(data), stats


def case_sessions(s):
    api = Api(s["admin"])
    api.sign_in(s["password"])

    # An administrator ends a live SFTP session.
    t, sftp = sftp_session(s, "alice", "alice-pw")
    sftp.listdir(".")

    def live():
        sessions = api.json("GET", "/api/dashboard")["sessions"]
        return [x for x in sessions if x["protocol"] == "sftp" and x["user"] == "alice"]

    session = eventually(live, what="the SFTP session on the dashboard")[0]
    api.json("POST", f"/api/sessions/{session['id']}/disconnect", {})

    def ended():
        if not t.is_active():
            return True
        try:
            sftp.listdir(".")
        except (IOError, EOFError, paramiko.SSHException):
            return True
        return False

    eventually(ended, what="the session to end")
    eventually(lambda: find(api.events(), "disconnect_forced", id=session["id"]),
               what="disconnect_forced")
    t.close()

    # Wrong passwords ban an address; unblocking lets it in again.
    for _ in range(3):
        try:
            ftp_session(s, "alice", "wrong", source="127.0.0.3")
        except ftplib.error_perm:
            pass
    blocked = eventually(
        lambda: [b for b in api.json("GET", "/api/blocked")["blocked"]
                 if b["address"] == "127.0.0.3"], what="the ban")
    assert blocked, blocked
    try:
        ftp_session(s, "alice", "alice-pw", source="127.0.0.3").quit()
        raise AssertionError("a banned address signed in")
    except (ftplib.Error, OSError, EOFError):
        pass
    left = api.json("POST", "/api/unblock", {"address": "127.0.0.3"})["blocked"]
    assert all(b["address"] != "127.0.0.3" for b in left), left
    ftp_session(s, "alice", "alice-pw", source="127.0.0.3").quit()
    assert find(api.events(), "unblocked")


def case_load(s):
    """Many clients at once, half SFTP and half FTP, each uploading and downloading its own file
    over its own session; every session is open before the first byte moves."""
    import threading

    clients, size = s["clients"], s["size"]
    users = s["users"]
    api = Api(s["admin"])
    api.sign_in(s["password"])
    before = api.json("GET", "/api/dashboard")["stats"]

    def all_connected():
        # With a gate, the test looks at the daemon while every session is open, then opens it.
        gate = s.get("gate")
        if gate:
            open(os.path.join(gate, "connected"), "w").close()
            eventually(lambda: os.path.exists(os.path.join(gate, "go")), 60, "the gate")

    barrier = threading.Barrier(clients, action=all_connected, timeout=180)
    results = [None] * clients

    def client(i):
        user = users[i % len(users)]
        data = os.urandom(size)
        name = f"load-{i}.bin"
        try:
            if i % 2 == 0:
                t, sftp = sftp_session(s, user, user + "-pw")
                try:
                    barrier.wait()
                    with sftp.open(name, "wb") as f:
                        f.set_pipelined(True)
                        f.write(data)
                    with sftp.open(name, "rb") as f:
                        f.prefetch(size)
                        got = f.read()
                finally:
                    t.close()
            else:
                f = ftp_session(s, user, user + "-pw")
                try:
                    barrier.wait()
                    got = ftp_put_get(f, name, data)
                    f.quit()
                finally:
                    f.close()
            results[i] = "ok" if got == data else f"{name}: {len(got)} bytes back, not the same"
        except Exception as e:  # noqa: BLE001 - every failure is reported below
            barrier.abort()
            results[i] = f"{name}: {e!r}"

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    failed = [r for r in results if r != "ok"]
    assert not failed, f"{len(failed)} of {clients} failed: {failed[:5]}"

    def counted():
        now = api.json("GET", "/api/dashboard")
        return (now["stats"]["uploads"] - before["uploads"] == clients and
                now["stats"]["downloads"] - before["downloads"] == clients and now)

    now = eventually(counted, what="every transfer counted")
    assert now["stats"]["bytes_up"] - before["bytes_up"] == clients * size, now["stats"]
    eventually(lambda: not api.json("GET", "/api/dashboard")["sessions"], what="no session left")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    CASES[sys.argv[1]](json.loads(sys.argv[2]))
    print("ok")
