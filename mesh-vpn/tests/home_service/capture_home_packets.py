#!/usr/bin/python3
"""Captures the packets the Linux kernel itself sends through a TUN device,
for the Home packet check tables (home_packets.txt beside this script).

Run as root: capture_home_packets.py > home_packets.txt

Two private network namespaces are made with `unshare -n`, each with a TUN
device "hk0":
- the client side: the kernel holds the Home client's tunnel addresses
  (10.77.0.5, fd77:a4c1:5e29::5, and 10.77.0.9 standing for an address the
  lease does not give); ping, dig, curl and plain sockets send to the
  virtual endpoint 10.77.0.1, to home addresses (192.168.50.0/24,
  fd00:50::/64), to another client and to the multicast DNS groups;
- the host side: the kernel holds 10.77.0.1 with listeners; the client
  side's SYN and DNS query are written into its TUN and its SYN-ACK and
  answer are read back, and it opens a connection and pings the client.
Every packet is the kernel's own; nothing leaves the namespaces.

Output: one line per packet, "<name> <hex>".
"""

import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def drain(fd):
    while True:
        try:
            os.read(fd, 65536)
        except BlockingIOError:
            return


def read_packets(fd, seconds):
    packets = []
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return packets
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                packets.append(os.read(fd, 65536))
            except BlockingIOError:
                pass


def ipv4_udp_dport(p):
    ihl = (p[0] & 0x0F) * 4
    return struct.unpack("!H", p[ihl + 2:ihl + 4])[0]


def matches(p, version, proto, dst=None, dport=None, src=None):
    if not p or p[0] >> 4 != version:
        return False
    if version == 4:
        if p[9] != proto:
            return False
        if dst and socket.inet_ntop(socket.AF_INET, p[16:20]) != dst:
            return False
        if src and socket.inet_ntop(socket.AF_INET, p[12:16]) != src:
            return False
        if dport is not None:
            frag = ((p[6] & 0x1F) << 8) | p[7]
            if frag != 0 or ipv4_udp_dport(p) != dport:
                return False
        return True
    if p[6] != proto:
        return False
    if dst and socket.inet_ntop(socket.AF_INET6, p[24:40]) != dst:
        return False
    if src and socket.inet_ntop(socket.AF_INET6, p[8:24]) != src:
        return False
    if dport is not None and proto in (6, 17) and struct.unpack("!H", p[42:44])[0] != dport:
        return False
    return True


def capture(fd, action, pick, seconds=0.6, count=1):
    drain(fd)
    worker = threading.Thread(target=action, daemon=True)
    worker.start()
    found = [p for p in read_packets(fd, seconds) if pick(p)]
    worker.join(timeout=3)
    if len(found) < count:
        raise SystemExit("no packet captured for " + getattr(action, "__name__", "?") + " " + repr([p[:4].hex() for p in found]))
    return found[:count]


def quiet(*command):
    subprocess.run(list(command), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def udp_send(family, dst, port, payload=b"home check", src=None, options=None):
    def send():
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            if options:
                options(s)
            if src:
                s.bind((src, 0))
            s.sendto(payload, (dst, port))
    return send


def tcp_connect(family, dst, port, src=None):
    def connect():
        with socket.socket(family, socket.SOCK_STREAM) as s:
            if src:
                s.bind((src, 0))
            s.settimeout(0.3)
            try:
                s.connect((dst, port))
            except OSError:
                pass
    return connect


def client_side():
    fd = open_tun("hk0")
    ip("link", "set", "lo", "up")
    ip("link", "set", "hk0", "up", "mtu", "1400")
    ip("addr", "add", "10.77.0.5/24", "dev", "hk0")
    ip("addr", "add", "10.77.0.9/32", "dev", "hk0")
    ip("-6", "addr", "add", "fd77:a4c1:5e29::5/64", "dev", "hk0", "nodad")
    ip("route", "add", "192.168.50.0/24", "dev", "hk0")
    ip("-6", "route", "add", "fd00:50::/64", "dev", "hk0")
    ip("route", "add", "224.0.0.0/4", "dev", "hk0")
    time.sleep(0.3)
    out = {}
    v4, v6 = socket.AF_INET, socket.AF_INET6

    def one(name, action, pick, **kw):
        action.__name__ = name
        out[name] = capture(fd, action, pick, **kw)[0]

    one("client_ping_host", lambda: quiet("ping", "-c1", "-W1", "10.77.0.1"),
        lambda p: matches(p, 4, 1, "10.77.0.1"))
    one("client_ping_home", lambda: quiet("ping", "-c1", "-W1", "192.168.50.10"),
        lambda p: matches(p, 4, 1, "192.168.50.10"))
    one("client_ping_other_client", lambda: quiet("ping", "-c1", "-W1", "10.77.0.7"),
        lambda p: matches(p, 4, 1, "10.77.0.7"))
    one("client_ping6_home", lambda: quiet("ping", "-6", "-c1", "-W1", "fd00:50::10"),
        lambda p: matches(p, 6, 58, "fd00:50::10"))
    one("client_ping6_endpoint", lambda: quiet("ping", "-6", "-c1", "-W1", "fd77:a4c1:5e29::1"),
        lambda p: matches(p, 6, 58, "fd77:a4c1:5e29::1"))
    one("client_dns_host", lambda: quiet("dig", "+tries=1", "+time=1", "@10.77.0.1", "nas.home.test"),
        lambda p: matches(p, 4, 17, "10.77.0.1", 53))
    one("client_dns6_endpoint", lambda: quiet("dig", "+tries=1", "+time=1", "@fd77:a4c1:5e29::1", "nas.home.test"),
        lambda p: matches(p, 6, 17, "fd77:a4c1:5e29::1", 53))
    one("client_dns_home", lambda: quiet("dig", "+tries=1", "+time=1", "@192.168.50.10", "nas.home.test"),
        lambda p: matches(p, 4, 17, "192.168.50.10", 53))
    one("client_dns_tcp_home", lambda: quiet("dig", "+tcp", "+tries=1", "+time=1", "@192.168.50.10", "nas.home.test"),
        lambda p: matches(p, 4, 6, "192.168.50.10", 53))
    for port in (853, 5353, 5355):
        one(f"client_udp_host_{port}", udp_send(v4, "10.77.0.1", port),
            lambda p, port=port: matches(p, 4, 17, "10.77.0.1", port))
    one("client_udp_home_5353", udp_send(v4, "192.168.50.10", 5353),
        lambda p: matches(p, 4, 17, "192.168.50.10", 5353))
    one("client_udp_home_5355", udp_send(v4, "192.168.50.10", 5355),
        lambda p: matches(p, 4, 17, "192.168.50.10", 5355))
    one("client_udp_home_9000", udp_send(v4, "192.168.50.10", 9000),
        lambda p: matches(p, 4, 17, "192.168.50.10", 9000))
    one("client_udp_from_other_address", udp_send(v4, "192.168.50.10", 9000, src="10.77.0.9"),
        lambda p: matches(p, 4, 17, "192.168.50.10", 9000, src="10.77.0.9"))
    one("client_tcp_syn_host_22", tcp_connect(v4, "10.77.0.1", 22),
        lambda p: matches(p, 4, 6, "10.77.0.1", 22))
    one("client_curl_host", lambda: quiet("curl", "-s", "--max-time", "1", "http://10.77.0.1/"),
        lambda p: matches(p, 4, 6, "10.77.0.1", 80))
    one("client_curl_home", lambda: quiet("curl", "-s", "--max-time", "1", "http://192.168.50.10/"),
        lambda p: matches(p, 4, 6, "192.168.50.10", 80))
    one("client_curl6_home", lambda: quiet("curl", "-s", "--max-time", "1", "http://[fd00:50::10]/"),
        lambda p: matches(p, 6, 6, "fd00:50::10", 80))

    # IPv4 options: a 4-byte router alert makes the header 24 bytes (IHL 6).
    router_alert = lambda s: s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes([0x94, 4, 0, 0]))
    one("client_udp_ihl6", udp_send(v4, "192.168.50.10", 9000, options=router_alert),
        lambda p: matches(p, 4, 17, "192.168.50.10") and (p[0] & 0x0F) == 6)
    # Path MTU discovery off and a datagram over the MTU: the kernel
    # fragments it; the first fragment has more-fragments set.
    no_df = lambda s: s.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER = IP_PMTUDISC_DONT
    frags = capture(fd, udp_send(v4, "192.168.50.10", 9000, payload=b"f" * 2000, options=no_df),
                    lambda p: matches(p, 4, 17, "192.168.50.10"), count=2)
    out["client_udp_first_fragment"] = frags[0]
    out["client_udp_last_fragment"] = frags[1]
    # A hop-by-hop options header (one PadN option) before UDP.
    hop_by_hop = lambda s: s.setsockopt(socket.IPPROTO_IPV6, 54, bytes([17, 0, 1, 4, 0, 0, 0, 0]))  # IPV6_HOPOPTS
    one("client_udp6_hop_by_hop", udp_send(v6, "fd00:50::10", 9000, options=hop_by_hop),
        lambda p: matches(p, 6, 0, "fd00:50::10"))
    one("client_udp6_home_9000", udp_send(v6, "fd00:50::10", 9000),
        lambda p: matches(p, 6, 17, "fd00:50::10", 9000))

    # Multicast DNS queries to the groups.
    one("client_mdns4_query", lambda: quiet("dig", "+tries=1", "+time=1", "-p", "5353", "@224.0.0.251", "printer.local"),
        lambda p: matches(p, 4, 17, "224.0.0.251", 5353))
    one("client_mdns4_port_5354", lambda: quiet("dig", "+tries=1", "+time=1", "-p", "5354", "@224.0.0.251", "printer.local"),
        lambda p: matches(p, 4, 17, "224.0.0.251", 5354))
    # dig cannot name the group's interface; the same query from a socket.
    def mdns6_query():
        query = bytes.fromhex("123400000001000000000000077072696e746572056c6f63616c0000010001")
        with socket.socket(v6, socket.SOCK_DGRAM) as s:
            s.sendto(query, ("ff02::fb", 5353, 0, socket.if_nametoindex("hk0")))
    one("client_mdns6_query", mdns6_query, lambda p: matches(p, 6, 17, "ff02::fb", 5353))
    return out


def host_side(client):
    fd = open_tun("hk0")
    ip("link", "set", "lo", "up")
    ip("link", "set", "hk0", "up", "mtu", "1400")
    ip("addr", "add", "10.77.0.1/24", "dev", "hk0")
    time.sleep(0.3)
    out = {}

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("10.77.0.1", 22))
    listener.listen()
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    resolver.bind(("10.77.0.1", 53))

    def answer():
        query, peer = resolver.recvfrom(2048)
        # The query with QR and RA set and no records: enough of an answer.
        reply = query[:2] + bytes([0x81 | (query[2] & 0x01), 0x80]) + query[4:]
        resolver.sendto(reply, peer)

    def inject(packet):
        return lambda: os.write(fd, packet)

    out["host_syn_ack_to_client"] = capture(fd, inject(client["client_tcp_syn_host_22"]),
                                            lambda p: matches(p, 4, 6, "10.77.0.5"))[0]
    threading.Thread(target=answer, daemon=True).start()
    out["host_dns_answer_to_client"] = capture(fd, inject(client["client_dns_host"]),
                                               lambda p: matches(p, 4, 17, "10.77.0.5"))[0]
    out["host_syn_to_client"] = capture(fd, tcp_connect(socket.AF_INET, "10.77.0.5", 8080),
                                        lambda p: matches(p, 4, 6, "10.77.0.5"))[0]
    out["host_ping_to_client"] = capture(fd, lambda: quiet("ping", "-c1", "-W1", "10.77.0.5"),
                                         lambda p: matches(p, 4, 1, "10.77.0.5"))[0]
    return out


def write(packets):
    for name, packet in packets.items():
        print(name, packet.hex())


def read(text):
    return {name: bytes.fromhex(value) for name, value in (line.split() for line in text.splitlines() if line)}


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "client":
        write(client_side())
        return
    if len(sys.argv) == 2 and sys.argv[1] == "host":
        write(host_side(read(sys.stdin.read())))
        return
    me = os.path.abspath(__file__)
    client = subprocess.run(["unshare", "-n", sys.executable, me, "client"], check=True,
                            capture_output=True, text=True).stdout
    host = subprocess.run(["unshare", "-n", sys.executable, me, "host"], check=True,
                          input=client, capture_output=True, text=True).stdout
    sys.stdout.write(client + host)


if __name__ == "__main__":
    main()
