#!/usr/bin/env python3
"""A WebSocket server that closes every connection right after the handshake
with the close code and reason it is given: a server ending the event stream.

Usage: closing_ws_server.py CODE REASON; prints "PORT <n>".
"""
import base64
import hashlib
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def serve(conn, code, reason):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        key = b""
        for line in request.split(b"\r\n"):
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        time.sleep(0.3)  # the client sends its session text first
        payload = struct.pack("!H", code) + reason.encode()
        conn.sendall(bytes([0x88, len(payload)]) + payload)
        # The client answers the close; then the server ends the TCP connection first.
        conn.settimeout(5)
        try:
            while receive_opcode(conn) != 0x8:
                pass
        except (OSError, ConnectionError):
            pass


def receive_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("peer went away")
        data += chunk
    return data


def receive_opcode(conn):
    """Reads one frame of the client's; returns its opcode."""
    first, second = receive_exactly(conn, 2)
    size = second & 0x7F
    if size == 126:
        size = struct.unpack("!H", receive_exactly(conn, 2))[0]
    elif size == 127:
        size = struct.unpack("!Q", receive_exactly(conn, 8))[0]
    receive_exactly(conn, (4 if second & 0x80 else 0) + size)
    return first & 0x0F


def main():
    code, reason = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, code, reason), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
