"""A paramiko client for the SFTP server's tests: `client.py <case> <port> <user> <password>`.

Each case drives the server the way a real client would and asserts what it sees; it prints
"ok" when everything held and exits non-zero with the reason otherwise.
"""
import socket
import stat
import sys

import paramiko

try:  # a 64-bit field in a raw request
    from paramiko.sftp import int64
except ImportError:
    from paramiko.py3compat import long as int64


def connect(port, user, password):
    t = paramiko.Transport(("127.0.0.1", port))
    t.banner_timeout = 20
    t.start_client(timeout=20)
    t.auth_password(user, password)
    return t


def sftp_of(t):
    return paramiko.SFTPClient.from_transport(t)


def expect_error(fn, kind, text=None):
    try:
        fn()
    except kind as e:
        if text is not None and text not in str(e):
            raise AssertionError(f"{kind.__name__} without {text!r}: {e}")
        return e
    raise AssertionError(f"no {kind.__name__}")


def case_files(port, user, password):
    t = connect(port, user, password)
    assert t.remote_version == "SSH-2.0-quaystone", t.remote_version
    s = sftp_of(t)
    assert s.normalize(".") == "/"
    assert s.normalize("a/../../b") == "/b"
    s.mkdir("docs")
    with s.open("docs/b.txt", "w") as f:
        f.write(b"bravo")
    with s.open("docs/a.txt", "w") as f:
        f.write(b"alpha")
    with s.open("docs/c.txt", "w") as f:
        f.write(b"charlie")
    assert s.listdir("docs") == ["a.txt", "b.txt", "c.txt"], s.listdir("docs")
    assert s.stat("docs/c.txt").st_size == 7
    assert stat.S_ISDIR(s.stat("docs").st_mode)
    with s.open("docs/a.txt", "r") as f:
        assert f.read() == b"alpha"
    # Plain rename never replaces; posix-rename does.
    expect_error(lambda: s.rename("docs/a.txt", "docs/b.txt"), IOError)
    with s.open("docs/b.txt") as f:
        assert f.read() == b"bravo"
    s.posix_rename("docs/a.txt", "docs/b.txt")
    with s.open("docs/b.txt") as f:
        assert f.read() == b"alpha"
    assert s.listdir("docs") == ["b.txt", "c.txt"]
    s.rename("docs/c.txt", "docs/d.txt")
    # Links are not served.
    expect_error(lambda: s.symlink("b.txt", "docs/link"), IOError, "unsupported")
    expect_error(lambda: s.readlink("docs/b.txt"), IOError, "unsupported")
    # No tree removal; a missing path is missing.
    expect_error(lambda: s.rmdir("docs"), IOError)
    expect_error(lambda: s.stat("nothing"), FileNotFoundError)
    # Confinement: climbing out of the home lands in the home.
    assert s.listdir("../..") == ["docs"]
    expect_error(lambda: s.stat("/../outside.txt"), FileNotFoundError)
    s.remove("docs/b.txt")
    s.remove("docs/d.txt")
    s.rmdir("docs")
    assert s.listdir(".") == []
    s.close()
    t.close()


def case_attrs(port, user, password):
    t = connect(port, user, password)
    s = sftp_of(t)
    with s.open("f.bin", "w") as f:
        f.write(b"0123456789")
    # Append writes at the end whatever offset the client names.
    with s.open("f.bin", "a") as f:
        f.seek(2)
        f.write(b"AB")
    with s.open("f.bin") as f:
        assert f.read() == b"0123456789AB"
    s.truncate("f.bin", 4)
    s.chmod("f.bin", 0o640)
    s.utime("f.bin", (1000000000, 1200000000))
    st = s.stat("f.bin")
    assert st.st_size == 4, st.st_size
    assert stat.S_IMODE(st.st_mode) == 0o640, oct(st.st_mode)
    assert st.st_mtime == 1200000000, st.st_mtime
    # Set-status on an open handle.
    with s.open("f.bin", "r+") as f:
        f.truncate(2)
        assert f.stat().st_size == 2
    s.close()
    t.close()


def case_nodelete(port, user, password):
    """An account with read, write and list but no delete."""
    t = connect(port, user, password)
    s = sftp_of(t)
    with s.open("new.txt", "w") as f:  # write, create, truncate on a new file
        f.write(b"first")
    expect_error(lambda: s.open("new.txt", "w"), PermissionError)
    expect_error(lambda: s.remove("new.txt"), PermissionError)
    with s.open("new.txt") as f:
        assert f.read() == b"first"
    s.close()
    t.close()


def case_readonly(port, user, password):
    """An account with read only: no list, no write."""
    t = connect(port, user, password)
    s = sftp_of(t)
    with s.open("seed.txt") as f:
        assert f.read() == b"seed"
    expect_error(lambda: s.listdir("."), PermissionError)
    expect_error(lambda: s.open("up.txt", "w"), PermissionError)
    expect_error(lambda: s.mkdir("d"), PermissionError)
    s.close()
    t.close()


def statvfs(s, path):
    """statvfs@openssh.com, which paramiko does not offer: the eleven fields of the answer."""
    t, msg = s._request(paramiko.sftp.CMD_EXTENDED, "statvfs@openssh.com", path)
    assert t == paramiko.sftp.CMD_EXTENDED_REPLY, t
    names = ("bsize", "frsize", "blocks", "bfree", "bavail", "files", "ffree", "favail", "fsid",
             "flag", "namemax")
    return {name: msg.get_int64() for name in names}


def case_statvfs(port, user, password):
    t = connect(port, user, password)
    s = sftp_of(t)
    with s.open("f.txt", "w") as f:
        f.write(b"x")
    home = statvfs(s, "/")
    assert home["bsize"] > 0 and home["frsize"] > 0, home
    assert home["blocks"] >= home["bfree"] >= home["bavail"], home
    assert home["namemax"] > 0, home
    assert home["flag"] & ~0x3 == 0, home
    # Paths are the client's: a file, a path climbing out of the home and a folder all lie on
    # the home's file system.
    for path in ("f.txt", "../../f.txt", "."):
        other = statvfs(s, path)
        assert other["fsid"] == home["fsid"] and other["blocks"] == home["blocks"], (path, other)
    expect_error(lambda: statvfs(s, "nothing"), FileNotFoundError)
    s.close()
    t.close()


def stall(port, user, password, window_size):
    """Opens big.bin, asks for all of it in pipelined reads and then never reads the channel
    again: the answers pile up in the channel's window, the socket and the server."""
    t = connect(port, user, password)
    s = paramiko.SFTPClient.from_transport(t, window_size=window_size)
    f = s.open("big.bin", "r")
    size = f.stat().st_size
    chunk = 256 * 1024
    for offset in range(0, size, chunk):
        s._async_request(type(None), paramiko.sftp.CMD_READ, f.handle, int64(offset), chunk)
    print("stalled", flush=True)
    t.join(120)


def case_stall(port, user, password):
    """The SSH transport keeps reading (and answering keep-alive probes); the SFTP channel's
    window is the client's default and closes once that much is unread."""
    stall(port, user, password, None)


def case_stall_wide(port, user, password):
    """The same with a 1 GiB window, so only the socket holds the server back once the test
    freezes this process."""
    stall(port, user, password, 1 << 30)


def case_channels(port, user, password):
    t = connect(port, user, password)
    ch = t.open_session()
    expect_error(lambda: ch.exec_command("ls"), paramiko.SSHException)
    ch = t.open_session()
    expect_error(lambda: ch.invoke_shell(), paramiko.SSHException)
    ch = t.open_session()
    expect_error(lambda: ch.invoke_subsystem("shell"), paramiko.SSHException)
    ch = t.open_session()
    ch.invoke_subsystem("sftp")
    expect_error(lambda: ch.invoke_subsystem("sftp"), paramiko.SSHException)
    e = expect_error(lambda: t.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 1)),
                     paramiko.ChannelException)
    # libssh refuses other channel types with its own fixed answer, administratively prohibited.
    assert e.code == 1, e.code
    # A global request wanting a reply is refused, and the connection goes on.
    assert t.global_request("tcpip-forward", (("127.0.0.1", 0)), wait=True) is None
    s = sftp_of(t)
    assert s.listdir(".") == []
    # Session channels are bounded: ten at once.
    opened = []
    for _ in range(20):
        try:
            opened.append(t.open_session())
        except paramiko.SSHException:
            break
    else:
        raise AssertionError("twenty more session channels were accepted")
    assert len(opened) <= 9, len(opened)  # the SFTP client above holds one
    assert s.listdir(".") == []
    s.close()
    t.close()


def case_wrong(port, user, password):
    """Three wrong passwords on one connection; the third ends it."""
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=20)
    for i in range(3):
        try:
            t.auth_password(user, password)
        except paramiko.AuthenticationException:
            continue
        except (paramiko.SSHException, EOFError, OSError):
            assert i == 2, i
            break
        raise AssertionError("a wrong password was accepted")
    t.join(20)
    assert not t.is_active(), "still connected after three wrong passwords"


def case_pubkey(port, user, password):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=20)
    key = paramiko.RSAKey.generate(1024)
    expect_error(lambda: t.auth_publickey(user, key), paramiko.AuthenticationException)
    assert not t.is_authenticated()
    t.close()


def case_idle(port, user, password):
    """Signs in, opens the subsystem and waits until the server closes the connection."""
    t = connect(port, user, password)
    s = sftp_of(t)
    s.listdir(".")
    t.join(60)
    assert not t.is_active(), "still connected"


def case_hold(port, user, password):
    """Signs in and keeps an upload open until the server ends the connection."""
    t = connect(port, user, password)
    s = sftp_of(t)
    f = s.open("held.bin", "w")
    f.write(b"x" * 1000)
    f.flush()
    print("holding", flush=True)
    t.join(60)
    assert not t.is_active(), "still connected"




if __name__ == "__main__":
    name, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    socket.setdefaulttimeout(30)
    globals()["case_" + name](port, user, password)
    print("ok")
