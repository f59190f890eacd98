"""A stranger on the relay's network speaking raw relay frames over UDP.

claim RELAY VICTIM_KEY SECONDS
    Registers the victim's public key (known to anyone) from this address: asks for a
    challenge, answers it with a proof it cannot compute, then listens. Prints
    "challenges=N receive_frames=M": receive frames would mean the relay now sends the
    victim's traffic here.
stranger RELAY DEST_KEY PAYLOAD_LEN SECONDS
    Registers a key of its own that no allowlist names and sends a frame to DEST_KEY.
    Prints "answers=N": any answer at all would be a fault.
"""
import os
import socket
import struct
import sys
import time


def frame(kind, key, body=b""):
    return bytes([kind]) + struct.pack(">I", 32 + len(body)) + key + body


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def listen(sock, seconds):
    got = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        sock.settimeout(left)
        try:
            got.append(sock.recv(65535))
        except socket.timeout:
            return got


def claim(relay, victim_hex, seconds):
    victim = bytes.fromhex(victim_hex)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    challenges = 0
    receive_frames = 0
    for _ in range(3):
        s.sendto(frame(0x81, victim), relay)
        for d in listen(s, 1.0):
            if d[:1] == b"\x82" and len(d) == 53:
                challenges += 1
                cookie = d[37:53]
                s.sendto(frame(0x83, victim, cookie + os.urandom(16)), relay)
            elif d[:1] == b"\x85":
                receive_frames += 1
    receive_frames += sum(1 for d in listen(s, seconds) if d[:1] == b"\x85")
    print(f"challenges={challenges} receive_frames={receive_frames}")


def stranger(relay, dest_hex, payload_len, seconds):
    own = os.urandom(32)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.sendto(frame(0x81, own), relay)
    answers = len(listen(s, 1.0))
    for _ in range(5):
        s.sendto(frame(0x84, bytes.fromhex(dest_hex), os.urandom(payload_len)), relay)
    answers += len(listen(s, seconds))
    print(f"answers={answers}")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "claim":
        claim(addr(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    elif mode == "stranger":
        stranger(addr(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit("usage: relay_intruder.py claim|stranger ...")
