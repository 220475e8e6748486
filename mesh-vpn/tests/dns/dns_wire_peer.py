#!/usr/bin/env python3
"""DNS messages through dnspython, a codec independent of ours, for the DNS
tests. Messages travel as hexadecimal arguments.

  describe HEX...        one JSON line per message: what dnspython reads
  query NAME TYPE [SIZE] a query with RD set (EDNS with payload SIZE if given)
  mdns-answer HEX        a multicast DNS answer to the query HEX for
                         printer.local: cache-flush addresses (a link-local
                         and a usable one for A, fe80::1 and fd00::20 for
                         AAAA), another name's record, names compressed
"""
import json
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

CACHE_FLUSH_IN = 0x8001


def section_text(section):
    lines = []
    for rrset in section:
        lines.extend(rrset.to_text().splitlines())
    return lines


def describe(wire):
    message = dns.message.from_wire(wire)
    return {
        "id": message.id,
        "opcode": dns.opcode.to_text(message.opcode()),
        "rcode": dns.rcode.to_text(message.rcode()),
        "flags": dns.flags.to_text(message.flags),
        "question": [f"{q.name} {dns.rdataclass.to_text(q.rdclass)} {dns.rdatatype.to_text(q.rdtype)}"
                     for q in message.question],
        "answer": section_text(message.answer),
        "authority": section_text(message.authority),
        "additional": section_text(message.additional),
        "edns": message.edns,
        "payload": message.payload if message.edns >= 0 else 0,
    }


def generic_rrset(name, rdtype, ttl, datas, rdclass=CACHE_FLUSH_IN):
    rrset = dns.rrset.RRset(name, rdclass, rdtype)
    for data in datas:
        rrset.add(dns.rdata.GenericRdata(rdclass, rdtype, data), ttl)
    return rrset


def mdns_answer(query_wire):
    query = dns.message.from_wire(query_wire)
    answer = dns.message.make_response(query)
    answer.flags = dns.flags.QR | dns.flags.AA
    name = query.question[0].name
    a = [bytes([169, 254, 1, 2]), bytes([192, 168, 1, 20])]
    aaaa = [bytes.fromhex("fe80" + "00" * 13 + "01"), bytes.fromhex("fd00" + "00" * 13 + "20")]
    answer.answer.append(generic_rrset(name, dns.rdatatype.A, 120, a))
    answer.answer.append(generic_rrset(name, dns.rdatatype.AAAA, 120, aaaa))
    other = dns.name.from_text("other", origin=name.parent())
    answer.answer.append(generic_rrset(other, dns.rdatatype.A, 120, [bytes([192, 168, 1, 30])]))
    return answer.to_wire()


def main(argv):
    command = argv[1]
    if command == "describe":
        for text in argv[2:]:
            try:
                print(json.dumps(describe(bytes.fromhex(text))))
            except Exception as error:  # noqa: BLE001 - reported to the test
                print(json.dumps({"error": type(error).__name__ + ": " + str(error)}))
    elif command == "query":
        payload = int(argv[4]) if len(argv) > 4 else None
        query = dns.message.make_query(argv[2], argv[3], use_edns=0 if payload else False,
                                       payload=payload or 1232)
        print(query.to_wire().hex())
    elif command == "mdns-answer":
        print(mdns_answer(bytes.fromhex(argv[2])).hex())
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
