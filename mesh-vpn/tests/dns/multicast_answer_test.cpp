// Which unicast queries multicast DNS answers, and how a multicast answer
// becomes the client's unicast answer: names, types and classes that
// qualify, addresses left out, the TTL cut, the record and size limits.
#include "mesh_vpn/dns/multicast_answer.hpp"

#include <gtest/gtest.h>

#include "mesh_vpn/dns/dns_message.hpp"
#include "support/dns_messages.hpp"

namespace {

using namespace korvane::mesh_vpn::dns;
using namespace korvane::test_support::dns;

// A question qualifies with type A or AAAA, class 1 and local as its last label in any case, as
// the sole question of a well-formed query with QR, opcode and TC clear.
TEST(MulticastQuestion, AcceptsOnlyAnAddressQuestionUnderLocal) {
    // The refused flag rows set one bit each: 0x8000 for QR, 0x0200 for TC, 0x0800 for opcode 1.
    // 0x05FF has none of the bits of 0xFA00, which cover these fields, and is accepted.
    // pointer(12) names the first question again, as the header takes 12 bytes. The malformed row
    // is a good query with one byte too many.
    const struct {
        const char* what;
        Bytes query;
        bool accepted;
    } rows[] = {
        {"A under local", query(1, "printer.local", kDnsTypeA), true},
        {"AAAA under LOCAL", query(1, "Printer.LOCAL", kDnsTypeAaaa), true},
        {"the name local alone", query(1, "local", kDnsTypeA), true},
        {"a deeper name", query(1, "a.b.printer.local", kDnsTypeA), true},
        {"without RD", MessageBuilder(1, 0).question(wire_name("printer.local"), kDnsTypeA), true},
        {"other type", query(1, "printer.local", kDnsTypeMx), false},
        {"other class", MessageBuilder(1, 0x0100).question(wire_name("printer.local"), kDnsTypeA, 3), false},
        {"unicast-response bit in the class",
         MessageBuilder(1, 0x0100).question(wire_name("printer.local"), kDnsTypeA, 0x8001), false},
        {"local not last", query(1, "local.example", kDnsTypeA), false},
        {"a longer last label", query(1, "printer.locals", kDnsTypeA), false},
        {"the root", query(1, ".", kDnsTypeA), false},
        {"QR set", MessageBuilder(1, 0x8000).question(wire_name("printer.local"), kDnsTypeA), false},
        {"TC set", MessageBuilder(1, 0x0200).question(wire_name("printer.local"), kDnsTypeA), false},
        {"opcode 1", MessageBuilder(1, 0x0800).question(wire_name("printer.local"), kDnsTypeA), false},
        // AA, RA, Z, AD, CD and a code are outside the mask.
        {"other flags", MessageBuilder(1, 0x05FF).question(wire_name("printer.local"), kDnsTypeA), true},
        {"two questions",
         MessageBuilder(1, 0).question(wire_name("printer.local"), kDnsTypeA).question(pointer(12), kDnsTypeAaaa),
         false},
        {"malformed", cat({query(1, "printer.local", kDnsTypeA), Bytes{0}}), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto question = read_multicast_question(row.query);
        EXPECT_EQ(question.has_value(), row.accepted);
        // The yes-or-no form has to agree with the reader on every row.
        EXPECT_EQ(is_multicast_question(row.query), row.accepted);
        if (question) {
            EXPECT_EQ(question->qclass, 1);
        }
    }
    // The name comes out in lower case, so that later comparisons need not care how the client
    // spelled it.
    const auto question = read_multicast_question(query(1, "Printer.LOCAL", kDnsTypeAaaa));
    ASSERT_TRUE(question);
    EXPECT_EQ(Bytes(question->name.wire().begin(), question->name.wire().end()), wire_name("printer.local"));
    EXPECT_EQ(question->qtype, kDnsTypeAaaa);
}

// Shared by the client's query and the multicast answer, because an answer with another ID is
// refused.
constexpr std::uint16_t kId = 0x5151;
// Class IN (1) with the top bit set, which multicast DNS uses in records as the cache-flush mark.
// The bit has to be masked off before the class is compared; in a question the same bit makes the
// query ineligible.
constexpr std::uint16_t kCacheFlushIn = 0x8001;

// The capital P shows whether the client's own spelling returns in the answer. The default flags
// set RD and nothing else.
Bytes client_query(std::uint16_t type = kDnsTypeA, std::uint16_t flags = 0x0100) {
    return MessageBuilder(kId, flags).question(wire_name("Printer.local"), type);
}

// A multicast answer for printer.local with the question echoed.
MessageBuilder multicast_answer(std::uint16_t type = kDnsTypeA, std::uint16_t flags = 0x8400) {
    return MessageBuilder(kId, flags).question(wire_name("printer.local"), type);
}

// Builds the expected result: the question as the client spelled it, then records under the full
// lower-case name. 0x8180 is QR, RD and RA with code 0, and 10 s is the longest TTL a translated
// record gets.
Bytes unicast_answer(std::uint16_t type, const std::vector<Bytes>& addresses, std::uint32_t ttl = 10,
                     std::uint16_t flags = 0x8180) {
    MessageBuilder answer(kId, flags);
    answer.question(wire_name("Printer.local"), type);
    for (const auto& address : addresses)
        answer.answer(wire_name("printer.local"), type, address, ttl);
    return answer;
}

// Many devices may answer for one name, and one message may hold records for others, so records
// are filtered one by one instead of the whole answer being refused.
TEST(MulticastAnswer, KeepsUsableAddressesForTheAskedNameWithShortTtls) {
    // Two of the eight records pass, those ending in 20 and 50. The others fall out for a
    // link-local address, another name, another type, a TTL of 0 (multicast DNS says goodbye with
    // it), class 3, and a place in the additional section.
    const Bytes v4 = multicast_answer()
                         .answer(pointer(12), kDnsTypeA, {169, 254, 1, 2}, 120, kCacheFlushIn)
                         .answer(pointer(12), kDnsTypeA, {192, 168, 1, 20}, 120, kCacheFlushIn)
                         .answer(wire_name("other.local"), kDnsTypeA, {192, 168, 1, 30}, 120)
                         .answer(pointer(12), kDnsTypeAaaa, Bytes(16, 0x20), 120)
                         .answer(pointer(12), kDnsTypeA, {192, 168, 1, 40}, 0)
                         .answer(pointer(12), kDnsTypeA, {192, 168, 1, 50}, 5)
                         .answer(pointer(12), kDnsTypeA, {192, 168, 1, 60}, 120, 3)
                         .additional(pointer(12), kDnsTypeA, {192, 168, 1, 70});
    // The TTL is the smaller of the record's own and 10: 120 becomes 10 and 5 stays 5. The
    // cache-flush bit is gone, and the class is plain IN.
    const Bytes expected = MessageBuilder(kId, 0x8180)
                               .question(wire_name("Printer.local"), kDnsTypeA)
                               .answer(wire_name("printer.local"), kDnsTypeA, {192, 168, 1, 20}, 10)
                               .answer(wire_name("printer.local"), kDnsTypeA, {192, 168, 1, 50}, 5);
    EXPECT_EQ(translate_multicast_answer(client_query(), v4), expected);
    // RD comes from the client's query; nothing else does.
    EXPECT_EQ(*translate_multicast_answer(client_query(kDnsTypeA, 0x05F0),
                                          multicast_answer().answer(pointer(12), kDnsTypeA, {10, 0, 0, 9})),
              unicast_answer(kDnsTypeA, {{10, 0, 0, 9}}));
}

TEST(MulticastAnswer, LeavesOutAddressesAClientCannotUse) {
    const struct {
        const char* what;
        std::uint16_t type;
        Bytes address;
        bool kept;
    } rows[] = {
        {"0.0.0.0", kDnsTypeA, {0, 0, 0, 0}, false},
        {"127.0.0.53", kDnsTypeA, {127, 0, 0, 53}, false},
        {"169.254.9.9", kDnsTypeA, {169, 254, 9, 9}, false},
        {"224.0.0.251", kDnsTypeA, {224, 0, 0, 251}, false},
        {"239.255.255.255", kDnsTypeA, {239, 255, 255, 255}, false},
        {"255.255.255.255", kDnsTypeA, {255, 255, 255, 255}, false},
        {"240.0.0.1", kDnsTypeA, {240, 0, 0, 1}, true},
        {"169.253.1.1", kDnsTypeA, {169, 253, 1, 1}, true},
        {"::", kDnsTypeAaaa, Bytes(16, 0), false},
        {"::1", kDnsTypeAaaa, cat({Bytes(15, 0), Bytes{1}}), false},
        {"::2", kDnsTypeAaaa, cat({Bytes(15, 0), Bytes{2}}), true},
        {"fe80::1", kDnsTypeAaaa, cat({Bytes{0xFE, 0x80}, Bytes(13, 0), Bytes{1}}), false},
        {"febf::1", kDnsTypeAaaa, cat({Bytes{0xFE, 0xBF}, Bytes(13, 0), Bytes{1}}), false},
        {"fec0::1", kDnsTypeAaaa, cat({Bytes{0xFE, 0xC0}, Bytes(13, 0), Bytes{1}}), true},
        {"ff02::fb", kDnsTypeAaaa, cat({Bytes{0xFF, 0x02}, Bytes(13, 0), Bytes{0xFB}}), false},
        {"fd00::5", kDnsTypeAaaa, cat({Bytes{0xFD}, Bytes(14, 0), Bytes{5}}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The answer holds a single record, so leaving it out leaves none, and the translation
        // then gives no value.
        const auto translated = translate_multicast_answer(
            client_query(row.type), multicast_answer(row.type).answer(pointer(12), row.type, row.address, 60));
        EXPECT_EQ(translated.has_value(), row.kept);
    }
}

// Apart from the last row, each answer holds a usable address, so a refusal comes from the one
// thing its row changes and not from a lack of records.
TEST(MulticastAnswer, RefusesAnAnswerThatIsNotForTheQuery) {
    // Takes the builder by value, so the caller's copy stays as it was, and returns finished
    // bytes, which cat can extend.
    const auto with_address = [](MessageBuilder answer) -> Bytes {
        return answer.answer(pointer(12), kDnsTypeA, {192, 168, 1, 20});
    };
    // The flags start from 0x8400, QR and AA. 0x8600 adds TC, 0x8403 adds code 3, and 0xA800 is QR
    // with opcode 5 (5 << 11 = 0x2800). The extended code sits in the top byte of the OPT record's
    // TTL: 1 << 24 there means code 16, although the four bits in the header are 0.
    const struct {
        const char* what;
        Bytes query;
        Bytes answer;
    } rows[] = {
        {"query not eligible", query(kId, "printer.home", kDnsTypeA), with_address(multicast_answer())},
        {"other ID", client_query(),
         with_address(MessageBuilder(kId + 1, 0x8400).question(wire_name("printer.local"), kDnsTypeA))},
        {"QR clear", client_query(), with_address(multicast_answer(kDnsTypeA, 0x0400))},
        {"TC set", client_query(), with_address(multicast_answer(kDnsTypeA, 0x8600))},
        {"opcode 5", client_query(), with_address(multicast_answer(kDnsTypeA, 0xA800))},
        {"response code 3", client_query(), with_address(multicast_answer(kDnsTypeA, 0x8403))},
        {"extended response code", client_query(),
         Bytes(multicast_answer().answer(pointer(12), kDnsTypeA, {192, 168, 1, 20}).opt(1440, 1u << 24))},
        {"other question", client_query(), with_address(multicast_answer(kDnsTypeAaaa))},
        {"no question", client_query(),
         MessageBuilder(kId, 0x8400).answer(wire_name("printer.local"), kDnsTypeA, {192, 168, 1, 20})},
        {"answer malformed", client_query(), cat({with_address(multicast_answer()), Bytes{0}})},
        {"no record left", client_query(), Bytes(multicast_answer())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(translate_multicast_answer(row.query, row.answer));
    }
}

// The two limits act differently: records past the sixteenth are dropped and the answer is still
// given, but an answer that grows too large is refused as a whole.
TEST(MulticastAnswer, StopsAtSixteenRecordsAndRefusesAnOversizeAnswer) {
    MessageBuilder many = multicast_answer();
    std::vector<Bytes> first_sixteen;
    // Twenty usable addresses go in. The first sixteen have to come out, in the order they came.
    for (std::uint8_t i = 1; i <= 20; ++i) {
        many.answer(pointer(12), kDnsTypeA, {192, 168, 1, i});
        if (i <= 16) first_sixteen.push_back({192, 168, 1, i});
    }
    EXPECT_EQ(*translate_multicast_answer(client_query(), many), unicast_answer(kDnsTypeA, first_sixteen));

    // A 250-byte name: the client's query is 266 bytes and each record 276,
    // so 13 records make 3,854 bytes and a 14th would make 4,130.
    std::string name;
    // In wire form three labels take 64 bytes each, the label of 50 takes 51, local takes 6 and
    // the root 1: 192 + 51 + 6 + 1 = 250. That stays under the limits of 63 bytes for a label and
    // 255 for a name.
    for (int i = 0; i < 3; ++i)
        name += std::string(63, 'h') + ".";
    name += std::string(50, 'h') + ".local";
    ASSERT_EQ(wire_name(name).size(), 250u);
    const Bytes long_query = MessageBuilder(kId, 0).question(wire_name(name), kDnsTypeAaaa);
    // The input names its records by a pointer, so each takes 2 + 10 + 16 = 28 bytes and even 14
    // of them stay small. The size comes from the translation, which writes the name in full in
    // each record. The last byte differs, so no two addresses are equal.
    const auto long_answer = [&](std::size_t records) -> Bytes {
        MessageBuilder answer(kId, 0x8400);
        answer.question(wire_name(name), kDnsTypeAaaa);
        for (std::size_t i = 0; i < records; ++i)
            answer.answer(pointer(12), kDnsTypeAaaa,
                          cat({Bytes{0xFD}, Bytes(14, 0), Bytes{static_cast<std::uint8_t>(i)}}));
        return answer;
    };
    // Both counts are below sixteen, so the record limit plays no part here. 3,854 bytes fit into
    // 4,096 and 4,130 do not.
    const auto thirteen = translate_multicast_answer(long_query, long_answer(13));
    ASSERT_TRUE(thirteen);
    EXPECT_EQ(thirteen->size(), 266u + 13 * 276);
    EXPECT_FALSE(translate_multicast_answer(long_query, long_answer(14)));
}

}  // namespace
