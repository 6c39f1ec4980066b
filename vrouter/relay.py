#!/usr/bin/env python3
"""relay.py PORT - what qemu runs for each connection the guest opens to a forwarded address
(boot.sh -f): copies bytes both ways between that connection (standard input and output) and
127.0.0.1:PORT on the host. It never connects anywhere else. With VROUTER_CONNECT_LOG set it
first appends the time (seconds since the epoch) to that file: when the guest connected."""
import os
import socket
import sys
import threading
import time

if os.environ.get("VROUTER_CONNECT_LOG"):
    with open(os.environ["VROUTER_CONNECT_LOG"], "a") as f:
        f.write(f"{time.time():.3f}\n")

up = socket.create_connection(("127.0.0.1", int(sys.argv[1])))


def to_host():
    try:
        while data := os.read(0, 65536):
            up.sendall(data)
        up.shutdown(socket.SHUT_WR)
    except OSError:
        pass


threading.Thread(target=to_host, daemon=True).start()
try:
    while data := up.recv(65536):
        os.write(1, data)
except OSError:
    pass
