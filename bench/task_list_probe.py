#!/usr/bin/env python3
"""Asks a running Pelmox service for its task list over the WebSocket, as the web client does, and prints the size
of the reply in bytes and the round-trip time in milliseconds (median of RUNS requests on one connection).

Usage: task_list_probe.py PORT [RUNS]
"""
import base64
import os
import socket
import statistics
import struct
import sys
import time


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("connection closed")
        buf += chunk
    return bytes(buf)


def send_text(s, text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def recv_message(s):
    data = bytearray()
    while True:
        b0, b1 = recv_exact(s, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(s, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(s, 8))[0]
        payload = recv_exact(s, n)
        opcode = b0 & 0x0F
        if opcode in (0x8, 0x9, 0xA):
            if opcode == 0x8:
                raise ConnectionError("closed by the service")
            continue
        data += payload
        if b0 & 0x80:
            return bytes(data)


def main():
    port = int(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += recv_exact(s, 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise SystemExit("no WebSocket: " + head.split(b"\r\n")[0].decode())
    times, size = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        send_text(s, '{"type":"task_list"}')
        while True:
            msg = recv_message(s)
            if msg.startswith(b'{"tasks"') or b'"type":"task_list"' in msg[:64] or msg.rstrip().endswith(b'"type":"task_list"}'):
                break
        times.append((time.perf_counter() - start) * 1000)
        size = len(msg)
    print(f"{size} {statistics.median(times):.1f}")


if __name__ == "__main__":
    main()
