/*
 * Checks TCP segments in both directions, from structure to bytes and back, along with the
 * wrapping arithmetic of sequence numbers. Most tests that write segments start from base(), set
 * the fields they need, turn the result into bytes with emit() and read it back with parse(). Flag
 * and option sequences under direct control are built by test::raw_tcp_segment and go through
 * parse() alone. The addresses given to emit() and parse() must agree, because the checksum covers
 * them. The death tests cover misuse that ends the program instead of returning an error.
 */
#include "tcpip/ip_wire/tcp.hpp"

#include "platform/logging/test_sink.hpp"
#include "support/packets.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::ip_wire {
namespace {

using test::Bytes;

const IpAddress kSrc = Ipv4Address(203, 0, 113, 10);
const IpAddress kDst = Ipv4Address(198, 18, 0, 2);
const IpAddress kSrc6 = Ipv6Address(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10);
const IpAddress kDst6 = Ipv6Address(0xfd00, 5, 0, 0, 0, 0, 0, 2);

// The buffer starts as 0xcc, so a byte that emit leaves unwritten, such as padding or the urgent
// pointer, shows up as something other than the expected 0.
Bytes emit(const TcpRepr& repr, const IpAddress& src = kSrc, const IpAddress& dst = kDst) {
    Bytes segment(repr.buffer_len(), 0xcc);
    repr.emit(segment, src, dst, ChecksumCaps{});
    return segment;
}

// Two stages, as for a received segment: new_checked looks at the raw bytes, then TcpRepr::parse
// reads the fields. The default caps verify the checksum, so a test that wants it ignored has to
// say so.
std::expected<TcpRepr, Error> parse(std::span<const std::uint8_t> segment, const IpAddress& src = kSrc,
                                    const IpAddress& dst = kDst, ChecksumCaps caps = {}) {
    return test::then(TcpPacket::new_checked(segment),
                      [&](const TcpPacket& packet) { return TcpRepr::parse(packet, src, dst, caps); });
}

// No acknowledgement, options or payload, so this alone is a 20-byte header. The bytes of the
// sequence number and window differ from one another, which makes a swapped byte order visible.
TcpRepr base() {
    TcpRepr repr;
    repr.src_port = 40000;
    repr.dst_port = 80;
    repr.seq_number = SeqNumber::from_u32(0x01020304);
    repr.window_len = 0x1234;
    return repr;
}

TEST(TcpRepr, EveryControlAndOptionCombinationSurvivesEmitAndParse) {
    static const std::uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
    std::vector<TcpRepr> reprs;
    for (SegmentControl control :
         {SegmentControl::None, SegmentControl::Psh, SegmentControl::Syn, SegmentControl::Fin, SegmentControl::Rst}) {
        // Each bit of `options` switches one field, giving 5 * 32 = 160 segments, and each goes
        // through both address families.
        for (int options = 0; options < 32; ++options) {
            TcpRepr repr = base();
            repr.control = control;
            if (options & 1) repr.ack_number = SeqNumber::from_u32(0xfffffffe);
            if (options & 2) repr.max_seg_size = 1360;
            if (options & 4) repr.window_scale = 9;
            if (options & 8) repr.timestamp = TcpTimestamp{0xdeadbeef, 0x01020304};
            if (options & 16) repr.payload = payload;
            // Ranges are set only together with an acknowledgement and never with SACK-permitted,
            // since emit would leave them out in either case and the parsed result could not
            // match. The gap in the middle is deliberate.
            if ((options & 2) == 0 && (options & 1)) {
                repr.sack_ranges = {TcpSackRange{1, 2}, std::nullopt, TcpSackRange{5, 9}};
            } else if (options & 4) {
                repr.sack_permitted = true;
            }
            reprs.push_back(repr);
        }
    }
    for (const TcpRepr& repr : reprs) {
        SCOPED_TRACE(to_string(repr));
        for (const auto& [src, dst] : {std::pair{kSrc, kDst}, std::pair{kSrc6, kDst6}}) {
            const Bytes segment = emit(repr, src, dst);
            // The header is padded to whole 4-byte words, so only the payload decides the
            // remainder: 5 bytes leave 1.
            ASSERT_EQ(segment.size() % 4, repr.payload.size() % 4);
            ASSERT_EQ(segment.size(), repr.header_len() + repr.payload.size());
            auto parsed = parse(segment, src, dst);
            ASSERT_TRUE(parsed);
            TcpRepr expected = repr;
            // Absent ranges between present ones close up on the wire.
            if (repr.sack_ranges[0]) {
                expected.sack_ranges = {TcpSackRange{1, 2}, TcpSackRange{5, 9}, std::nullopt};
            }
            EXPECT_EQ(*parsed, expected);
        }
    }
}

TEST(TcpRepr, EmitWritesTheStacksLayout) {
    TcpRepr syn = base();
    syn.control = SegmentControl::Syn;
    syn.max_seg_size = 1460;
    syn.window_scale = 7;
    syn.sack_permitted = true;
    syn.timestamp = TcpTimestamp{0x11223344, 0};
    // 20 + (4 + 3 + 2 + 10 = 19, rounded to 20).
    EXPECT_EQ(syn.header_len(), 40u);
    const Bytes segment = emit(syn);
    // Ports, sequence, no acknowledgement, data offset 10 with SYN, window.
    EXPECT_EQ(test::to_hex(std::span(segment).first(16)), "9c4000500102030400000000a0021234");
    // Maximum segment size, window scale, SACK-permitted, timestamps, one
    // end-of-list byte of padding.
    EXPECT_EQ(test::to_hex(std::span(segment).subspan(20)), "020405b40303070402080a112233440000000000");
    // Parsing verifies the checksum in bytes 16 and 17, which the two hex comparisons leave out.
    EXPECT_TRUE(parse(segment));
    // Urgent pointer 0.
    EXPECT_EQ(segment[18], 0);
    EXPECT_EQ(segment[19], 0);

    // SACK-permitted wins over ranges; without an ACK no range is sent.
    TcpRepr ranges = base();
    ranges.sack_ranges = {TcpSackRange{1, 2}, std::nullopt, std::nullopt};
    EXPECT_EQ(ranges.header_len(), 20u);
    EXPECT_EQ(emit(ranges).size(), 20u);
    ranges.ack_number = SeqNumber(5);
    // One range takes 2 + 8 = 10 bytes, padded to 12, so 20 + 12 = 32. SACK-permitted in its place
    // takes 2, padded to 4, which gives the 24 below.
    EXPECT_EQ(ranges.header_len(), 32u);
    ranges.sack_permitted = true;
    EXPECT_EQ(ranges.header_len(), 24u);
    auto parsed = parse(emit(ranges));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->sack_permitted);
    EXPECT_FALSE(parsed->sack_ranges[0]);

    // Checksums are left 0 when not computed.
    Bytes unchecked(base().buffer_len(), 0xcc);
    base().emit(unchecked, kSrc, kDst, ChecksumCaps::ignored());
    EXPECT_EQ(unchecked[16], 0);
    EXPECT_EQ(unchecked[17], 0);
    // A zero checksum has no special meaning in TCP, unlike in UDP over IPv4, so a verifying parse
    // refuses it.
    EXPECT_FALSE(parse(unchecked));
    EXPECT_TRUE(parse(unchecked, kSrc, kDst, ChecksumCaps::ignored()));
}

TEST(TcpRepr, ControlComesFromTheFlagsInTheStacksOrder) {
    struct Case {
        std::uint8_t flags;
        // Empty means that the segment must be refused.
        std::optional<SegmentControl> control;
    };
    // At most one of FIN (0x01), SYN (0x02) and RST (0x04) may be set. PSH (0x08) counts only when
    // none of them is, so 0x0a is a plain Syn.
    const Case cases[] = {
        {0x10, SegmentControl::None}, {0x18, SegmentControl::Psh},  {0x02, SegmentControl::Syn},
        {0x0a, SegmentControl::Syn},  {0x09, SegmentControl::Fin},  {0x0c, SegmentControl::Rst},
        {0x03, std::nullopt},         {0x06, std::nullopt},         {0x05, std::nullopt},
        {0x07, std::nullopt},         {0x30, SegmentControl::None},  // URG is ignored
    };
    for (const Case& c : cases) {
        const Bytes segment = test::raw_tcp_segment(kSrc, kDst, 1, 2, c.flags, {});
        auto parsed = parse(segment);
        // Fatal on a mismatch, so `*c.control` below is read only when it holds a value. The cast
        // makes the flags print as a number and not as a character.
        ASSERT_EQ(parsed.has_value(), c.control.has_value()) << int(c.flags);
        if (parsed) {
            EXPECT_EQ(parsed->control, *c.control) << int(c.flags);
            EXPECT_EQ(parsed->ack_number.has_value(), (c.flags & 0x10) != 0);
        }
    }
}

TEST(TcpRepr, OptionWalkRules) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> options;
        bool parses;
        std::function<void(const TcpRepr&)> check;
    };
    const auto none = [](const TcpRepr&) {};
    // Kinds 0 and 1 are single bytes; other kinds carry a length that includes the kind and length
    // bytes. In {30, 6, 9, 9, 9, 9, 3, 3, 4} the 6 spans everything up to the last 9, so the walk
    // resumes at the window scale. In the overwrite case the sizes are 0x0100 = 256 and then
    // 0x0200 = 512, and the second stays.
    const Case cases[] = {
        {"end of list stops the walk",
         {0, 2, 4, 5, 0xb4},
         true,
         [](const TcpRepr& r) { EXPECT_FALSE(r.max_seg_size); }},
        {"no-operations are skipped",
         {1, 1, 1, 2, 4, 5, 0xb4},
         true,
         [](const TcpRepr& r) { EXPECT_EQ(r.max_seg_size, 1460); }},
        {"unknown kinds are skipped by their length",
         {30, 6, 9, 9, 9, 9, 3, 3, 4},
         true,
         [](const TcpRepr& r) { EXPECT_EQ(r.window_scale, 4); }},
        {"a later option overwrites",
         {2, 4, 1, 0, 2, 4, 2, 0},
         true,
         [](const TcpRepr& r) { EXPECT_EQ(r.max_seg_size, 512); }},
        {"window scale 14 stays", {3, 3, 14}, true, [](const TcpRepr& r) { EXPECT_EQ(r.window_scale, 14); }},
        {"SACK of one block",
         {5, 10, 0, 0, 0, 1, 0, 0, 0, 2},
         true,
         [](const TcpRepr& r) {
             EXPECT_EQ(r.sack_ranges[0], TcpSackRange(1, 2));
             EXPECT_FALSE(r.sack_ranges[1]);
         }},
        {"length byte missing", {1, 1, 1, 30}, false, none},
        {"length below 2", {30, 1}, false, none},
        {"length past the options", {30, 9, 0, 0}, false, none},
        {"maximum segment size of length 3", {2, 3, 5}, false, none},
        {"SACK-permitted of length 3", {4, 3, 0}, false, none},
        {"SACK of length 2", {5, 2}, false, none},
        {"SACK of length 18 parses two blocks",
         {5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
         true,
         [](const TcpRepr& r) { EXPECT_EQ(r.sack_ranges[1], TcpSackRange(3, 4)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(test::raw_tcp_segment(kSrc, kDst, 1000, 80, 0x10, c.options));
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            c.check(*parsed);
        }
    }
}

TEST(TcpRepr, DisplayFormForLogs) {
    TcpRepr repr = base();
    // Unset fields are left out and numbers are decimal: 0x01020304 is 16909060 and 0x1234 is
    // 4660.
    EXPECT_EQ(to_string(repr), "TCP src=40000 dst=80 seq=16909060 win=4660 len=0");
    static const std::uint8_t payload[3] = {};
    repr.control = SegmentControl::Syn;
    repr.ack_number = SeqNumber::from_u32(0xffffffff);
    repr.max_seg_size = 1400;
    repr.payload = payload;
    EXPECT_EQ(fmt::format("{}", repr), "TCP src=40000 dst=80 syn seq=16909060 ack=4294967295 win=4660 len=3 mss=1400");
    for (auto [control, text] : {std::pair{SegmentControl::Fin, " fin "}, std::pair{SegmentControl::Rst, " rst "},
                                 std::pair{SegmentControl::Psh, " psh "}}) {
        repr.control = control;
        EXPECT_NE(to_string(repr).find(text), std::string::npos) << text;
    }
}

TEST(SeqNumber, OrderFollowsTheWrappingDistance) {
    const SeqNumber top = SeqNumber::from_u32(0xfffffff0);
    // 0xfffffff0 + 0x20 passes 2^32 and leaves 0x10. The result is numerically smaller but still
    // counts as later, because it lies a short step ahead.
    const SeqNumber wrapped = top + 0x20;
    EXPECT_EQ(wrapped.to_u32(), 0x10u);
    EXPECT_LT(top, wrapped);
    EXPECT_GT(wrapped, top);
    EXPECT_EQ(wrapped - top, 0x20u);
    EXPECT_EQ(wrapped - 0x20, top);
    EXPECT_EQ(top - top, 0u);
    EXPECT_EQ(SeqNumber(0) + SeqNumber::kMaxStep, SeqNumber(0x7fffffff));
    // std::max uses the wrapping order, so it picks the later number, 0x10, over the numerically
    // larger one.
    EXPECT_EQ(std::max(top, wrapped), wrapped);
    SeqNumber s = top;
    s += 16;
    EXPECT_EQ(s, SeqNumber(0));
    s -= 1;
    EXPECT_EQ(s.to_u32(), 0xffffffffu);
    EXPECT_EQ(fmt::format("{}", s), "4294967295");
}

TEST(SeqNumberDeathTest, StepsOfHalfTheSpaceStopTheProgram) {
    const SeqNumber seq(100);
    // One more than kMaxStep. At half of the 32-bit space a step forward and a step back reach the
    // same number, so the order could no longer be told.
    EXPECT_DEATH(seq + std::size_t{0x80000000}, "attempt to add to sequence number with unsigned overflow");
    EXPECT_DEATH(seq - std::size_t{0x80000000}, "attempt to subtract to sequence number with unsigned overflow");
    // The difference of two numbers is an unsigned distance, so the left one must not come before
    // the right one; 100 - 101 would be -1.
    EXPECT_DEATH(seq - SeqNumber(101), "attempt to subtract sequence numbers with underflow");
}

TEST(TcpReprDeathTest, OptionsBeyondFortyBytesStopTheProgram) {
    TcpRepr repr = base();
    repr.control = SegmentControl::Syn;
    // The acknowledgement is needed for the ranges to count; without it the options would take 4 +
    // 3 + 10 = 17 bytes and fit.
    repr.ack_number = SeqNumber(1);
    repr.max_seg_size = 1460;
    repr.window_scale = 7;
    repr.timestamp = TcpTimestamp{1, 2};
    repr.sack_ranges = {TcpSackRange{1, 2}, TcpSackRange{3, 4}, TcpSackRange{5, 6}};
    // The options need 4 + 3 + 10 + (2 + 3 * 8) = 43 bytes. The 4-bit data offset allows at most
    // 15 words, a 60-byte header, which leaves 40 after the fixed 20. The length calculation
    // itself stops, before any buffer is sized from it.
    EXPECT_DEATH(repr.header_len(), "assertion failed: TCP options fit 40 bytes");
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
