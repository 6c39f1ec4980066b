#!/usr/bin/env python3
"""A forward proxy for router-test.sh that never reaches beyond loopback.

    router-connect-relay.py PORT HOST:PORT UPSTREAM_PORT LOG

Listens on 127.0.0.1:PORT and accepts one kind of request: "CONNECT HOST:PORT", which it
tunnels to 127.0.0.1:UPSTREAM_PORT (the development ledger speaking TLS). Any other request
is refused with 403, so a lookup or connection to a real host can never happen here. Each
request line is appended to LOG.
"""
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target, upstream_port, log):
    with client:
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 8192:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with open(log, "a") as f:
            f.write(line + "\n")
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT" or parts[1] != target:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with socket.create_connection(("127.0.0.1", upstream_port)) as up:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                up.sendall(rest)
            back = threading.Thread(target=pipe, args=(up, client), daemon=True)
            back.start()
            pipe(client, up)
            back.join()


def main():
    port, target, upstream_port, log = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print("relay listening", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, target, upstream_port, log), daemon=True).start()


if __name__ == "__main__":
    main()
