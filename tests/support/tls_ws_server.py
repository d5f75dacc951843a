#!/usr/bin/env python3
"""A WebSocket server over TLS for the client's tests, one connection at a time.

It greets each connection with the text "hello over tls", answers every text
with "echo:" and the text, answers pings, and answers the close handshake,
printing "closed <code>", and prints the server name each handshake carried
("server name (none)" without one). Usage: tls_ws_server.py CERT KEY; prints "PORT <n>".
"""
import base64
import hashlib
import socket
import ssl
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def receive_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("peer went away")
        data += chunk
    return data


def receive_frame(conn):
    first, second = receive_exactly(conn, 2)
    opcode = first & 0x0F
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", receive_exactly(conn, 2))
    elif length == 127:
        (length,) = struct.unpack("!Q", receive_exactly(conn, 8))
    if not second & 0x80:
        raise ConnectionError("a client frame without a mask")
    mask = receive_exactly(conn, 4)
    payload = bytearray(receive_exactly(conn, length))
    for i in range(length):
        payload[i] ^= mask[i % 4]
    return first & 0x80, opcode, bytes(payload)


def receive_message(conn):
    final, opcode, payload = receive_frame(conn)
    while not final:
        final, _, more = receive_frame(conn)
        payload += more
    return opcode, payload


def send_frame(conn, opcode, payload):
    length = len(payload)
    if length < 126:
        header = struct.pack("!BB", 0x80 | opcode, length)
    elif length < 1 << 16:
        header = struct.pack("!BBH", 0x80 | opcode, 126, length)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 127, length)
    conn.sendall(header + payload)


def serve(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return
        request += chunk
    key = None
    for line in request.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    if key is None:
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    send_frame(conn, 1, b"hello over tls")
    while True:
        opcode, payload = receive_message(conn)
        if opcode == 1:
            send_frame(conn, 1, b"echo:" + payload)
        elif opcode == 9:
            send_frame(conn, 10, payload)
        elif opcode == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
            send_frame(conn, 8, payload[:2])
            print("closed", code, flush=True)
            return


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    # Each handshake tells the server name the client sent, if any.
    context.sni_callback = lambda sock, name, ctx: print("server name", name or "(none)", flush=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                serve(conn)
        except (ssl.SSLError, OSError, ConnectionError) as error:
            print("connection ended:", error, flush=True)


if __name__ == "__main__":
    main()
