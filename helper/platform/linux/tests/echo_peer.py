#!/usr/bin/env python3
"""TCP peers for the tunnel flow's transfer tests.

  echo_peer.py serve ADDRESS PORT        echoes one connection, then exits
  echo_peer.py send ADDRESS PORT BYTES   sends BYTES of seeded data, reads the
                                          echo and exits 0 only if it matches

Every wait is bounded (60 s of silence ends the run with a failure)."""
import random
import socket
import sys
import threading

LIMIT = 60


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def serve(address, port):
    listener = socket.socket(family(address), socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(1)
    listener.settimeout(LIMIT)
    connection, _ = listener.accept()
    connection.settimeout(LIMIT)
    while True:
        chunk = connection.recv(1 << 16)
        if not chunk:
            break
        connection.sendall(chunk)
    connection.shutdown(socket.SHUT_WR)
    connection.close()


def send(address, port, count):
    data = random.Random(count).randbytes(count)
    connection = socket.create_connection((address, port), timeout=LIMIT)
    failure = []

    def writer():
        try:
            connection.sendall(data)
            connection.shutdown(socket.SHUT_WR)
        except OSError as error:
            failure.append(error)

    thread = threading.Thread(target=writer)
    thread.start()
    received = bytearray()
    while True:
        chunk = connection.recv(1 << 16)
        if not chunk:
            break
        received += chunk
    thread.join()
    if failure:
        print("send failed:", failure[0])
        return 1
    if bytes(received) != data:
        first = next((i for i, (a, b) in enumerate(zip(received, data)) if a != b), min(len(received), len(data)))
        print(f"echo differs: {len(received)} of {len(data)} bytes back, first difference at {first}")
        return 1
    print("echo matches", len(received))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
