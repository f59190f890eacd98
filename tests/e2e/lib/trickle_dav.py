#!/usr/bin/env python3
"""A WebDAV target that stays just under what a plain time limit per read would catch.

Usage: trickle_dav.py ADDRESS PORT MODE_FILE LOG_FILE

Every request is read whole (its body too) and answered "201 Created". The method named
in MODE_FILE (read at each request: "MKCOL", "PUT" or nothing) gets its answer one byte
every 2 s, for as long as the client stays; the others get theirs at once. Each request
is logged to LOG_FILE as "METHOD PATH UNIX_TIME" when its answer begins, and
"closed METHOD UNIX_TIME" once the client went away while it trickled.
"""
import socket
import sys
import threading
import time

ANSWER = b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"


def log(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text + "\n")


def serve(conn, mode_file, log_file):
    with conn, conn.makefile("rb") as f:
        while True:
            line = f.readline()
            if not line:
                return
            parts = line.decode("latin-1").split()
            if len(parts) < 2:
                return
            method, path = parts[0], parts[1]
            length = 0
            while True:
                field = f.readline()
                if field in (b"\r\n", b"\n", b""):
                    break
                name, _, value = field.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while length > 0:
                chunk = f.read(min(length, 1 << 20))
                if not chunk:
                    return
                length -= len(chunk)
            with open(mode_file, encoding="utf-8") as m:
                slow = m.read().strip()
            log(log_file, "%s %s %.3f" % (method, path, time.time()))
            if method == slow:
                try:
                    for byte in ANSWER:
                        conn.sendall(bytes([byte]))
                        time.sleep(2)
                except OSError:
                    pass
                log(log_file, "closed %s %.3f" % (method, time.time()))
                return
            conn.sendall(ANSWER)
            if method == "MKCOL":
                return  # asked with "Connection: close"


def main():
    address, port, mode_file, log_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, mode_file, log_file), daemon=True).start()


if __name__ == "__main__":
    main()
