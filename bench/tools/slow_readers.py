#!/usr/bin/env python3
"""slow_readers: N clients that each send one GET and then read nothing.

  slow_readers.py PORT PATH COUNT SECONDS

Opens COUNT connections to 127.0.0.1:PORT with the smallest receive buffer
the kernel allows, sends "GET PATH" on each, prints "ready COUNT" and holds
them unread for SECONDS, then prints the status line each got (read from
what little came in) as counts, and closes them all.
"""
import socket
import sys
import time


def main():
    port, path, count, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        conns.append(s)
    print(f"ready {len(conns)}", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.1)
    statuses = {}
    for s in conns:
        try:
            s.settimeout(0.5)
            head = s.recv(64)
            status = head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "none"
        except OSError:
            status = "none"
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    print("statuses " + " ".join(f"{k}:{v}" for k, v in sorted(statuses.items())), flush=True)


if __name__ == "__main__":
    main()
