"""Holds signed-in SFTP sessions open for bench/sftp_vs_openssh.sh:
`sftp_sessions.py <port> <user> <password> <count>`.

Opens one session (sign-in, the sftp subsystem, one listing), prints "1" and waits for a line on
standard input; then opens the rest, prints the count and waits for another line before closing
them all. Every step has a time limit, and the process ends by itself after ten minutes.
"""
import os
import socket
import sys
import threading

import paramiko


def open_session(port, user, password):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=30)
    t.auth_password(user, password)
    s = paramiko.SFTPClient.from_transport(t)
    s.listdir(".")
    return t, s


def main():
    port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    socket.setdefaulttimeout(30)
    limit = threading.Timer(600, os._exit, args=(1,))
    limit.daemon = True
    limit.start()
    held = [open_session(port, user, password)]
    print(1, flush=True)
    sys.stdin.readline()
    while len(held) < count:
        held.append(open_session(port, user, password))
    print(len(held), flush=True)
    sys.stdin.readline()
    for t, s in held:
        s.close()
        t.close()


if __name__ == "__main__":
    main()
