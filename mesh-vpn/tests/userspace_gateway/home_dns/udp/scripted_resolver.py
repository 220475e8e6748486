"""A scripted DNS resolver over UDP for the strict Home DNS tests.

It binds 127.0.0.1 on an ephemeral port, prints the port, and answers each
query by the first label of its name:

  wrongid   three answers with other IDs, then the right one
  size<N>   a matching answer of exactly N bytes (one TXT record)
  silent    nothing
  otherport the right answer, from another port
  echo      the query itself with QR set (its OPT record as it arrived)
  servfail  a server failure with AA set (which the host's own never has)
  anything else: one A record, 192.0.2.7

Every query's name is appended, one a line, to the log file named as the
only argument.
"""
import socket
import struct
import sys


def question_end(query):
    at = 12
    while query[at] != 0:
        at += 1 + query[at]
    return at + 1 + 4


def first_label(query):
    return query[13:13 + query[12]].decode("ascii", "replace")


def name_of(query):
    labels, at = [], 12
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    return ".".join(labels)


def answer(query, query_id=None, size=None):
    end = question_end(query)
    ident = struct.unpack("!H", query[:2])[0] if query_id is None else query_id
    flags = 0x8000 | (struct.unpack("!H", query[2:4])[0] & 0x7900) | 0x0080
    head = struct.pack("!HHHHHH", ident, flags, 1, 1, 0, 0) + query[12:end]
    if size is None:
        return head + struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([192, 0, 2, 7])
    length = size - len(head) - 12
    rdata, left = b"", length
    while left > 0:
        chunk = min(left - 1, 255)
        rdata += bytes([chunk]) + b"x" * chunk
        left -= chunk + 1
    return head + struct.pack("!HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata


def main():
    log = open(sys.argv[1], "a", buffering=1)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    print(server.getsockname()[1], flush=True)
    while True:
        query, client = server.recvfrom(65535)
        log.write(name_of(query) + "\n")
        label = first_label(query)
        right = struct.unpack("!H", query[:2])[0]
        if label == "wrongid":
            for wrong in (1, 2, 3):
                server.sendto(answer(query, (right + wrong) & 0xFFFF), client)
            server.sendto(answer(query), client)
        elif label.startswith("size"):
            server.sendto(answer(query, size=int(label[4:])), client)
        elif label == "silent":
            pass
        elif label == "otherport":
            other.sendto(answer(query), client)
        elif label == "servfail":
            failure = bytearray(answer(query)[:question_end(query)])
            failure[2] |= 0x04
            failure[3] = (failure[3] & 0xF0) | 2
            failure[6:8] = b"\x00\x00"
            server.sendto(bytes(failure), client)
        elif label == "echo":
            server.sendto(query[:2] + bytes([query[2] | 0x80]) + query[3:], client)
        else:
            server.sendto(answer(query), client)


main()
