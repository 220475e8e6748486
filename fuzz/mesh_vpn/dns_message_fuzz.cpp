// Every operation of the strict DNS message parser on outside bytes. The
// first two input bytes give the length of a first message (big-endian, cut
// to what follows); the rest is a second one. Each message goes through the
// one-message operations; the two-message ones (the answer check and the
// multicast translation) take the pair both ways. The rules that must hold
// whatever the bytes are those of the tests' sweep. Seeds: queries and
// answers the tests build, a multicast exchange and hostile pointer shapes.
#include <algorithm>

#include "harness/round_trip.hpp"
#include "support/dns_messages.hpp"
#include "support/dns_sweep.hpp"

namespace {

using namespace korvane::test_support::dns;

korvane::fuzz::Input pair(const Bytes& first, const Bytes& second) {
    return cat({u16(static_cast<std::uint16_t>(first.size())), first, second});
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const Bytes q = MessageBuilder(0x1234, 0x0100).question(wire_name("nas.home.test"), 1).opt(1232);
    const Bytes a = MessageBuilder(0x1234, 0x8180)
                        .question(wire_name("nas.home.test"), 1)
                        .answer(pointer(12), 5, wire_name("web.home.test"))
                        .answer(pointer(43), 1, {192, 0, 2, 20})
                        .authority(pointer(16), 6, cat({wire_name("ns"), pointer(16), Bytes(20, 1)}))
                        .opt(1232, 0, cat({u16(3), u16(4), text_bytes("nsid")}));
    const Bytes mdns_query = query(7, "printer.local", 28);
    const Bytes mdns_answer = MessageBuilder(7, 0x8400)
                                  .question(wire_name("printer.local"), 28)
                                  .answer(pointer(12), 28, cat({Bytes{0xFE, 0x80}, Bytes(14, 1)}), 120, 0x8001)
                                  .answer(pointer(12), 28, cat({Bytes{0xFD}, Bytes(15, 2)}), 120, 0x8001);
    const Bytes loop = MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(cat({Bytes{1, 'a'}, pointer(12), u16(1), u16(1)}));
    const Bytes https = MessageBuilder(9, 0x8180)
                            .question(wire_name("svc.home.test"), 65)
                            .answer(pointer(12), 65, cat({u16(1), {0}, u16(1), u16(3), Bytes{2, 'h', '2'}}))
                            .answer(pointer(12), 47, cat({pointer(12), Bytes{0, 1, 0x40}}));
    return {pair(q, a), pair(mdns_query, mdns_answer), pair(loop, q), pair(q, https), pair({}, Bytes(12, 0))};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t first_size = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    const std::span<const std::uint8_t> first(data + 2, first_size);
    const std::span<const std::uint8_t> second(data + 2 + first_size, size - 2 - first_size);
    korvane::fuzz::require(check_every_operation(first, first, second).empty());
    korvane::fuzz::require(check_every_operation(second, first, second).empty());
    return 0;
}
