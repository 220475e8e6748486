"""A scripted DNS resolver over TCP for the Home DNS resolver loop tests.

It listens on 127.0.0.1 on an ephemeral port, prints the port, and serves
each accepted connection by one mode, taken in turn from the arguments after
the log file (the last mode serves every later connection):

  answer      each query answered at once
  reverse:N   N queries taken, then answered last first
  unknown:K   before each answer, K answers for questions never asked
  close:N     N queries taken, then the connection closed unanswered
  silent      queries taken, never answered

An answer is the query's header and question with QR and RA set and a
response code by the name's first label: "nx" 3, "fail" 2, anything else 0.
The log file gets "connection" for each connection and the name of every
query, one a line.
"""
import socket
import struct
import sys
import threading


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    prefix = read_exact(conn, 2)
    if prefix is None:
        return None
    return read_exact(conn, struct.unpack(">H", prefix)[0])


def question_end(query):
    at = 12
    while query[at] != 0:
        at += 1 + query[at]
    return at + 1 + 4


def name_of(query):
    labels = []
    at = 12
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels)


def answer_to(query, id_change=0):
    first = name_of(query).split(".")[0]
    code = {"nx": 3, "fail": 2}.get(first, 0)
    ident = (struct.unpack(">H", query[:2])[0] + id_change) & 0xFFFF
    flags = (struct.unpack(">H", query[2:4])[0] & 0x7900) | 0x8080 | code
    return struct.pack(">HHHHHH", ident, flags, 1, 0, 0, 0) + query[12:question_end(query)]


def send(conn, message):
    conn.sendall(struct.pack(">H", len(message)) + message)


def serve(conn, mode, log, lock):
    try:
        serve_queries(conn, mode, log, lock)
    except OSError:
        # The loop under test closed the connection first.
        pass


def serve_queries(conn, mode, log, lock):
    name, _, count = mode.partition(":")
    count = int(count) if count else 0
    held = []
    with conn:
        while True:
            query = read_frame(conn)
            if query is None:
                return
            with lock:
                log.write(name_of(query) + "\n")
                log.flush()
            if name == "answer":
                send(conn, answer_to(query))
            elif name == "unknown":
                for i in range(count):
                    send(conn, answer_to(query, 0x4000 + i))
                send(conn, answer_to(query))
            elif name in ("reverse", "close"):
                held.append(query)
                if len(held) == count:
                    if name == "close":
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    for asked in reversed(held):
                        send(conn, answer_to(asked))
                    held = []


def main():
    log = open(sys.argv[1], "a")
    modes = sys.argv[2:] or ["answer"]
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    served = 0
    while True:
        conn, _ = listener.accept()
        mode = modes[min(served, len(modes) - 1)]
        served += 1
        with lock:
            log.write("connection\n")
            log.flush()
        threading.Thread(target=serve, args=(conn, mode, log, lock), daemon=True).start()


main()
