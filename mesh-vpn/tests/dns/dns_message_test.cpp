// The strict DNS parser on hostile and ordinary messages, and the checks and
// rewrites built on it: the strict query check, the answer check with its
// classification, the local server-failure answer, the EDNS payload size
// rewrite and the question key (its digest against b3sum).
#include "mesh_vpn/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dns/message_sweep.hpp"
#include "support/dns_messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::dns;
using namespace korvane::test_support::dns;
using korvane::mesh_vpn::errors::to_string;

// The parser does not read names inside data of this type, so such data can never be the target of
// a later pointer.
constexpr std::uint16_t kTypeUnknown = 0xFF00;

// A response with the question nas.home.test A at offset 12 and `records`
// as its answer section.
MessageBuilder answer_to_nas(std::uint16_t flags = 0x8180) {
    // The offsets in the rows below follow from this layout. The header takes 12 bytes, the name
    // 15 and its type and class 4, so the first record starts at 31. With a two-byte pointer as
    // owner its data starts at 43, and after four bytes of data the next record starts at 47.
    return MessageBuilder(0x1234, flags).question(wire_name("nas.home.test"), kDnsTypeA);
}

// The input must not be empty, since the end iterator is moved back by one.
Bytes without_last(const Bytes& bytes) {
    return Bytes(bytes.begin(), bytes.end() - 1);
}

Bytes with_answer(std::uint16_t type, const Bytes& data) {
    return answer_to_nas().answer(pointer(12), type, data);
}

// A name of `bytes` wire bytes (at least 2) made of labels of up to 63.
Bytes long_name(std::size_t bytes) {
    Bytes name;
    // One byte is set aside for the root label that ends the name.
    std::size_t left = bytes - 1;
    while (left > 0) {
        // The length byte of a label also comes out of what is left, so at most left - 1 bytes of
        // text fit. For 255 bytes the labels are 63, 63, 63 and 61 long: 3 × 64 + 62 + 1 = 255.
        const std::size_t label = std::min<std::size_t>(63, left - 1);
        name.push_back(static_cast<std::uint8_t>(label));
        name.insert(name.end(), label, 'a');
        left -= label + 1;
    }
    name.push_back(0);
    return name;
}

// The question "a." then `pointers` records, each owned by a pointer to the
// owner of the one before (the first to the question): the last owner name
// takes `pointers` pointer steps and one label step.
Bytes pointer_chain(std::size_t pointers) {
    MessageBuilder message(1, 0x8000);
    message.question(wire_name("a"), kDnsTypeA);
    std::uint16_t previous = 12;
    for (std::size_t i = 0; i < pointers; ++i) {
        // The offset is taken before the record is appended, because it has to be the position of
        // this record's owner name. The question ends at 19 and each record takes 12 bytes, so the
        // owners lie at 19, 31, 43 and so on.
        const std::uint16_t here = message.offset();
        message.answer(pointer(previous), kTypeUnknown, {});
        previous = here;
    }
    return message;
}

// The question's name of `question_labels` one-byte labels, an answer
// owned by a pointer to it, and one owned by `labels` one-byte labels and a
// pointer to it.
Bytes through_read_name(std::size_t question_labels, std::size_t labels) {
    // With 120 question labels and 6 more in the owner, the last name takes 6 + 1 + 120 = 127
    // steps, the pointer being one of them. A seventh label makes 128 steps but only 14 + 241 =
    // 255 bytes, so the step limit alone refuses it.
    Bytes question;
    for (std::size_t i = 0; i < question_labels; ++i)
        question.insert(question.end(), {1, 'a'});
    question.push_back(0);
    Bytes owner;
    for (std::size_t i = 0; i < labels; ++i)
        owner.insert(owner.end(), {1, 'b'});
    return MessageBuilder(1, 0x8000)
        .question(question, kDnsTypeA)
        .answer(pointer(12), kDnsTypeA, {192, 0, 2, 1})
        .answer(cat({owner, pointer(12)}), kDnsTypeA, {192, 0, 2, 2});
}

// The same with a 200-byte question name and one label of `label` bytes.
Bytes through_long_name(std::size_t label) {
    // The owner's full length is its length byte, the label text and the 200 bytes behind the
    // pointer. A label of 54 gives 255 bytes and one of 55 gives 256. Few labels are involved, so
    // only the byte limit is tested.
    const Bytes owner = cat({Bytes{static_cast<std::uint8_t>(label)}, Bytes(label, 'b'), pointer(12)});
    return MessageBuilder(1, 0x8000)
        .question(long_name(200), kDnsTypeA)
        .answer(pointer(12), kDnsTypeA, {192, 0, 2, 1})
        .answer(owner, kDnsTypeA, {192, 0, 2, 2});
}

struct ParseRow {
    // Used as the GoogleTest case name, so it must be unique in the table and made of letters and
    // digits.
    std::string name;
    Bytes message;
    bool parses;
};

std::string row_name(const testing::TestParamInfo<ParseRow>& info) {
    return info.param.name;
}

class ParseRows : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseRows, ParsesExactlyWhenEveryRuleHolds) {
    const auto& row = GetParam();
    // Only success or failure is compared. A refused row does not show which rule refused it, so
    // each bad message should break a single rule.
    EXPECT_EQ(parse_dns_message(row.message).has_value(), row.parses);
}

// Each data rule with its smallest valid data, one byte short and one over.
struct DataRule {
    std::string name;
    std::uint16_t type;
    Bytes data;
    // True only where the data ends in a field of free length, so that one more byte still belongs
    // to it.
    bool over_passes = false;
};

std::vector<ParseRow> data_rule_rows() {
    // The five 32-bit numbers that follow the two names in SOA data.
    const Bytes soa_tail(20, 1);
    const DataRule rules[] = {
        {"A", kDnsTypeA, {192, 0, 2, 1}},
        {"Aaaa", kDnsTypeAaaa, Bytes(16, 0x20)},
        {"Ns", kDnsTypeNs, wire_name("ns.home.test")},
        {"Cname", kDnsTypeCname, wire_name("web.home.test")},
        {"Ptr", kDnsTypePtr, wire_name("nas.home.test")},
        {"Dname", kDnsTypeDname, wire_name("home.example")},
        {"Mx", kDnsTypeMx, cat({u16(10), wire_name("mail.home.test")})},
        {"Srv", kDnsTypeSrv, cat({u16(0), u16(5), u16(80), wire_name("nas.home.test")})},
        {"Soa", kDnsTypeSoa, cat({wire_name("ns.home.test"), wire_name("admin.home.test"), soa_tail})},
        // One over: the extra byte announces a string that is not there.
        {"Txt", kDnsTypeTxt, character_string("v=1")},
        {"Opt", kDnsTypeOpt, cat({u16(10), u16(2), Bytes{7, 7}})},
        // The signature after the signer name has no fixed length.
        {"Rrsig", kDnsTypeRrsig, cat({Bytes(18, 0), wire_name("home.test"), Bytes{9}}), true},
        {"Nsec", kDnsTypeNsec, cat({wire_name("ns.home.test"), Bytes{0, 1, 0x40}})},
        {"Svcb", kDnsTypeSvcb, cat({u16(1), wire_name("nas.home.test"), u16(3), u16(2), u16(8443)})},
        {"Https", kDnsTypeHttps, cat({u16(1), {0}, u16(1), u16(3), Bytes{2, 'h', '2'}})},
    };
    std::vector<ParseRow> rows;
    for (const auto& rule : rules) {
        // OPT lives in the additional section.
        const auto message = [&](const Bytes& data) -> Bytes {
            // OPT has to be owned by the root name, the single zero byte, and its class field
            // carries the UDP payload size, here 1232. Sent through with_answer it would be
            // refused for its section and owner, whatever its data.
            if (rule.type == kDnsTypeOpt) return answer_to_nas().additional({0}, kDnsTypeOpt, data, 0, 1232);
            return with_answer(rule.type, data);
        };
        // Each rule gives three rows, for example ADataFits with 4 bytes, ADataOneByteShort with 3
        // and ADataOneByteOver with 5. A new rule must therefore start from data that has no byte
        // to spare.
        rows.push_back({rule.name + "DataFits", message(rule.data), true});
        rows.push_back({rule.name + "DataOneByteShort", message(without_last(rule.data)), false});
        rows.push_back({rule.name + "DataOneByteOver", message(cat({rule.data, Bytes{1}})), rule.over_passes});
    }
    return rows;
}

// Rows that lie about their size set the header counts by hand with counts() and add the bytes
// with raw(), while the others let the builder count. A pointer is accepted only if it leads back
// to the start of a label in a name already read. Offset 16 is the label "home" of the question
// and passes. Offset 13 is the letter after a length byte, and 31 is the first record's own owner,
// so both fail.
std::vector<ParseRow> parse_rows() {
    // Limits come in pairs, the last value that passes beside the first that fails: names of 255
    // and 256 bytes, 127 and 128 steps, NSEC bitmaps of 32 and 33 bytes. When a limit changes,
    // both rows of its pair have to move.
    std::vector<ParseRow> rows = {
        {"EmptyHeader", Bytes(12, 0), true},
        {"ElevenBytes", Bytes(11, 0), false},
        // 12 + 2 × 5 = 22 bytes at least.
        {"TwoQuestionsInTwentyBytes", MessageBuilder(1, 0).counts(2, 0, 0, 0).raw(Bytes(8, 0)), false},
        {"ClaimedRecordsInTwelveBytes", MessageBuilder(1, 0x8000).counts(0, 65535, 0, 0), false},
        {"ClaimedRecordsEveryCount", MessageBuilder(1, 0x8000).counts(65535, 65535, 65535, 65535), false},
        {"TrailingByte", cat({query(1, "nas.home.test", kDnsTypeA), Bytes{0}}), false},
        {"QuestionCutShort", without_last(query(1, "nas.home.test", kDnsTypeA)), false},
        {"PointerToQuestionName", with_answer(kDnsTypeA, {192, 0, 2, 1}), true},
        {"PointerToQuestionSuffix", answer_to_nas().answer(pointer(16), kDnsTypeA, {192, 0, 2, 1}), true},
        {"PointerIntoLabelText", answer_to_nas().answer(pointer(13), kDnsTypeA, {192, 0, 2, 1}), false},
        {"PointerToItself", answer_to_nas().answer(pointer(31), kDnsTypeA, {192, 0, 2, 1}), false},
        {"PointerForward",
         answer_to_nas().answer(pointer(43), kDnsTypeA, {192, 0, 2, 1}).answer(pointer(12), kDnsTypeA, {1, 2, 3, 4}),
         false},
        // Two owners that point at each other: the first one's target lies
        // ahead of it.
        {"MutualPointers",
         answer_to_nas().answer(pointer(47), kDnsTypeA, {192, 0, 2, 1}).answer(pointer(31), kDnsTypeA, {1, 2, 3, 4}),
         false},
        // The name's own label, then a pointer back to it: a loop.
        {"PointerLoopThroughLabel",
         MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(cat({Bytes{1, 'a'}, pointer(12), u16(1), u16(1)})), false},
        {"PointerCutAfterFirstByte", with_answer(kDnsTypeCname, {0xC0}), false},
        {"PointerIntoUnreadRecordData",
         answer_to_nas().answer(pointer(12), kTypeUnknown, wire_name("x")).answer(pointer(43), kDnsTypeA, {1, 2, 3, 4}),
         false},
        // A name inside CNAME data is read, so later owners may point at it.
        {"PointerIntoCnameData",
         answer_to_nas()
             .answer(pointer(12), kDnsTypeCname, wire_name("web.home.test"))
             .answer(pointer(43), kDnsTypeA, {1, 2, 3, 4}),
         true},
        {"Name255Bytes", MessageBuilder(1, 0).question(long_name(255), kDnsTypeA), true},
        {"Name256Bytes", MessageBuilder(1, 0).question(long_name(256), kDnsTypeA), false},
        {"Name127Steps", pointer_chain(126), true},
        {"Name128Steps", pointer_chain(127), false},
        // A name through a pointer to a name read before: the limits count
        // what that name adds.
        {"Name127StepsThroughAReadName", through_read_name(120, 6), true},
        {"Name128StepsThroughAReadName", through_read_name(120, 7), false},
        {"Name255BytesThroughAReadName", through_long_name(54), true},
        {"Name256BytesThroughAReadName", through_long_name(55), false},
        {"LabelByte0x40", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(cat({Bytes{0x40}, Bytes(70, 'a')})), false},
        {"LabelByte0x80", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{0x80, 1, 0, 1, 0, 1}), false},
        {"LabelByte0xBF", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{0xBF, 1, 0, 1, 0, 1}), false},
        {"LabelPastTheEnd", MessageBuilder(1, 0).counts(1, 0, 0, 0).raw(Bytes{5, 'a', 'b', 0, 1, 0}), false},
        {"OneOpt", answer_to_nas().opt(1232, 0x01000000), true},
        {"TwoOpts", answer_to_nas().opt(1232).opt(1232), false},
        {"OptInAnswers", answer_to_nas().answer({0}, kDnsTypeOpt, {}), false},
        {"OptInAuthority", answer_to_nas().authority({0}, kDnsTypeOpt, {}), false},
        {"OptNotOwnedByRoot", answer_to_nas().additional(pointer(12), kDnsTypeOpt, {}, 0, 1232), false},
        {"EmptyTxt", with_answer(kDnsTypeTxt, {}), true},
        {"TxtLastStringOverruns", with_answer(kDnsTypeTxt, cat({character_string("ab"), Bytes{3, 'x'}})), false},
        {"NsecNoBitmaps", with_answer(kDnsTypeNsec, wire_name("ns.home.test")), true},
        {"NsecWindowsOutOfOrder",
         with_answer(kDnsTypeNsec, cat({wire_name("ns"), Bytes{1, 1, 0x40}, Bytes{0, 1, 0x40}})), false},
        {"NsecWindowTwice", with_answer(kDnsTypeNsec, cat({wire_name("ns"), Bytes{0, 1, 0x40}, Bytes{0, 1, 0x40}})),
         false},
        {"NsecBitmapLength0", with_answer(kDnsTypeNsec, cat({wire_name("ns"), Bytes{0, 0}})), false},
        {"NsecBitmapLength33", with_answer(kDnsTypeNsec, cat({wire_name("ns"), Bytes{0, 33}, Bytes(33, 1)})), false},
        {"NsecBitmapLength32", with_answer(kDnsTypeNsec, cat({wire_name("ns"), Bytes{0, 32}, Bytes(32, 1)})), true},
        {"SvcbNoParameters", with_answer(kDnsTypeSvcb, cat({u16(0), wire_name("nas.home.test")})), true},
        {"SvcbKeysNotIncreasing",
         with_answer(kDnsTypeHttps, cat({u16(1), {0}, u16(3), u16(2), u16(443), u16(1), u16(0)})), false},
        {"SvcbKeyTwice", with_answer(kDnsTypeSvcb, cat({u16(1), {0}, u16(3), u16(0), u16(3), u16(0)})), false},
        {"SvcbTargetPastTheData", with_answer(kDnsTypeSvcb, cat({u16(1), Bytes{3, 'n', 'a', 's'}})), false},
        {"SoaSecondNamePastTheData", with_answer(kDnsTypeSoa, wire_name("ns.home.test")), false},
        {"RrsigSignerAtTheEnd", with_answer(kDnsTypeRrsig, cat({Bytes(18, 0), wire_name("home.test")})), false},
        {"RecordDataPastTheEnd",
         answer_to_nas().counts(1, 1, 0, 0).raw(cat({pointer(12), u16(1), u16(1), u32(1), u16(4), Bytes{1, 2, 3}})),
         false},
        {"FixedFieldsCutShort", answer_to_nas().counts(1, 1, 0, 0).raw(cat({pointer(12), u16(1), u16(1)})), false},
        {"TypeZeroAnyData", with_answer(0, {1, 2, 3}), true},
    };
    // The generated rows join the same table, so they are both parsed as cases and used by the
    // sweep below.
    auto rules = data_rule_rows();
    rows.insert(rows.end(), rules.begin(), rules.end());
    return rows;
}

INSTANTIATE_TEST_SUITE_P(DnsMessage, ParseRows, testing::ValuesIn(parse_rows()), row_name);

// Every prefix and bit flip of the table's messages, with a query and its
// answer as partners. The two pointer chains of 1.5 KiB take 127 × 127
// name steps per parse, so their 12,000 bit flips each would take most of a
// minute under the sanitizers: only their prefixes are swept here (the fuzz
// target mutates such shapes).
TEST(DnsMessage, EveryPrefixAndBitFlipOfTheTableRunsClean) {
    // The two chains are 19 + 126 × 12 = 1531 and 19 + 127 × 12 = 1543 bytes long, so this bound
    // leaves them out of the bit flips and keeps the shorter messages in.
    constexpr std::size_t kMaxFlippedBytes = 1024;
    // The query and the answer share their ID and question, so they form a valid pair before a
    // swept message takes part.
    const Bytes q = MessageBuilder(0x1234, 0x0100).question(wire_name("nas.home.test"), kDnsTypeA).opt(1232);
    const Bytes a = with_answer(kDnsTypeA, {192, 0, 2, 20});
    for (const auto& row : parse_rows()) {
        SCOPED_TRACE(row.name);
        sweep_prefixes_and_bit_flips(row.message, q, a, row.message.size() <= kMaxFlippedBytes);
    }
}

TEST(DnsMessage, KeepsHeaderFactsAndLowersNames) {
    // The flags 0x8583 hold QR, AA, RD, RA and code 3. The second question repeats the name in
    // lower case with another type, which lets the checks below separate equal names from equal
    // questions.
    const Bytes message = MessageBuilder(0xBEEF, 0x8583)
                              .question(wire_name("NAS.Home.TEST"), kDnsTypeAaaa)
                              .question(wire_name("nas.home.test"), kDnsTypeA)
                              .answer(pointer(12), kDnsTypeAaaa, Bytes(16, 1))
                              .authority(pointer(16), kDnsTypeSoa,
                                         cat({wire_name("ns.home.test"), wire_name("admin.home.test"), Bytes(20, 0)}))
                              .opt(1232, 0x02008000);
    const auto parsed = parse_dns_message(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, 0xBEEF);
    EXPECT_EQ(parsed->flags, 0x8583);
    // The SOA record and the OPT record lie in other sections and are not counted here.
    EXPECT_EQ(parsed->answer_count, 1);
    EXPECT_TRUE(parsed->authority_has_soa);
    EXPECT_EQ(parsed->extended_rcode, 2);
    // The upper eight bits of the full code come from the OPT record's TTL and the lower four from
    // the header: 2 × 16 + 3 = 35, which is 0x23.
    EXPECT_EQ(response_code(*parsed), 0x23);
    ASSERT_EQ(parsed->questions.size(), 2u);
    const Bytes lowered = wire_name("nas.home.test");
    EXPECT_EQ(Bytes(parsed->questions[0].name.wire().begin(), parsed->questions[0].name.wire().end()), lowered);
    EXPECT_EQ(parsed->questions[0].qtype, kDnsTypeAaaa);
    EXPECT_EQ(parsed->questions[0].name, parsed->questions[1].name);
    // The names are equal after lowering, but AAAA and A keep the questions apart.
    EXPECT_NE(parsed->questions[0], parsed->questions[1]);
}

TEST(DnsMessage, SoaOnlyInTheAuthoritySectionCounts) {
    // Valid SOA data, so both messages parse and the flag stays false because of the section
    // alone.
    const Bytes soa = cat({wire_name("ns.home.test"), wire_name("admin.home.test"), Bytes(20, 0)});
    EXPECT_FALSE(parse_dns_message(with_answer(kDnsTypeSoa, soa))->authority_has_soa);
    EXPECT_FALSE(
        parse_dns_message(Bytes(answer_to_nas().additional(pointer(12), kDnsTypeSoa, soa)))->authority_has_soa);
}

// ---- the strict query check --------------------------------------------

TEST(StrictHomeDnsQuery, RefusesWithTheFirstFailingRule) {
    constexpr auto kLength = "VPN protocol error: strict Home DNS query length is invalid";
    constexpr auto kMalformed = "VPN protocol error: strict Home DNS query is malformed";
    constexpr auto kOneQuestion = "VPN protocol error: strict Home DNS requires one complete question";
    // Filled with zeros up to 65,536 bytes, one more than a 16-bit length can express. The message
    // also has trailing bytes and would be malformed, so the row shows that the length is checked
    // first.
    Bytes oversized = query(1, "nas.home.test", kDnsTypeA);
    oversized.resize(65536, 0);
    // The order of the checks is length, then form, then the question and flags. The row with QR
    // set and two questions claimed in 20 bytes breaks the last two and must report the malformed
    // message.
    const struct {
        const char* what;
        Bytes query;
        const char* error;  // nullptr: accepted
    } rows[] = {
        {"empty", {}, kLength},
        {"65,536 bytes", oversized, kLength},
        {"eleven bytes", Bytes(11, 0), kMalformed},
        {"trailing byte", cat({query(1, "nas.home.test", kDnsTypeA), Bytes{0}}), kMalformed},
        {"no question", Bytes(12, 0), kOneQuestion},
        {"two questions",
         MessageBuilder(1, 0).question(wire_name("a.test"), kDnsTypeA).question(pointer(12), kDnsTypeAaaa),
         kOneQuestion},
        {"QR set", MessageBuilder(1, 0x8100).question(wire_name("a.test"), kDnsTypeA), kOneQuestion},
        {"TC set", MessageBuilder(1, 0x0300).question(wire_name("a.test"), kDnsTypeA), kOneQuestion},
        {"malformed before the flags count", MessageBuilder(1, 0x8000).counts(2, 0, 0, 0).raw(Bytes(8, 0)), kMalformed},
        {"plain query", query(1, "nas.home.test", kDnsTypeA), nullptr},
        {"with OPT", MessageBuilder(1, 0x0100).question(wire_name("nas.home.test"), kDnsTypeA).opt(1232), nullptr},
        // Opcode, type and class are free.
        {"status opcode, ANY, CHAOS", MessageBuilder(1, 0x1000).question(wire_name("version.bind"), 255, 3), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto checked = validate_strict_home_dns_query(row.query);
        if (row.error == nullptr) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(to_string(checked.error()), row.error);
        }
    }
}

// ---- the answer check --------------------------------------------------

TEST(DnsAnswerCheck, MatchesIdOpcodeAndQuestionsThenClassifies) {
    constexpr auto kMismatch = "VPN protocol error: strict Home DNS response does not match query";
    // The ID and question match those of answer_to_nas, so each mismatch row below differs from a
    // good pair in the one respect it names.
    const Bytes q = MessageBuilder(0x1234, 0x0100).question(wire_name("nas.home.test"), kDnsTypeA).opt(1232);
    const auto answer = [](std::uint16_t flags, std::uint32_t opt_ttl = 0) -> Bytes {
        return answer_to_nas(flags).answer(pointer(12), kDnsTypeA, {192, 0, 2, 20}).opt(1232, opt_ttl);
    };
    using C = DnsAnswerClassification;
    // The first value is the full response code. The other two are set when the answer counts as a
    // failed lookup, which is not the case here.
    const C ok{0, false, std::nullopt};
    // A name error is a valid result, so code 3 is not a failure, while codes 2 and 5 are. A
    // truncated server failure is not classed as one either. The OPT record can raise the code:
    // TTL 0x01000000 adds 16, so header code 0 becomes 16 and name error 3 becomes 19, and both
    // count as failures.
    const struct {
        const char* what;
        Bytes query;
        Bytes answer;
        std::optional<C> result;  // nothing: the mismatch error
    } rows[] = {
        {"no error", q, answer(0x8180), ok},
        {"name error", q, answer(0x8183), C{3, false, std::nullopt}},
        {"server failure", q, answer(0x8182), C{2, true, kDnsErrorResponseFailure}},
        {"refused", q, answer(0x8185), C{5, true, kDnsErrorResponseFailure}},
        {"truncated server failure", q, answer(0x8382), C{2, false, std::nullopt}},
        {"extended code BADVERS", q, answer(0x8180, 0x01000000), C{16, true, kDnsErrorResponseFailure}},
        {"extended code over name error", q, answer(0x8183, 0x01000000), C{19, true, kDnsErrorResponseFailure}},
        {"question in other letter case", q,
         MessageBuilder(0x1234, 0x8180).question(wire_name("NAS.home.TEST"), kDnsTypeA), ok},
        {"other ID", q, MessageBuilder(0x1235, 0x8180).question(wire_name("nas.home.test"), kDnsTypeA), std::nullopt},
        {"other opcode", q, answer_to_nas(0x8980), std::nullopt},
        {"other type", q, MessageBuilder(0x1234, 0x8180).question(wire_name("nas.home.test"), kDnsTypeAaaa),
         std::nullopt},
        {"other class", q, MessageBuilder(0x1234, 0x8180).question(wire_name("nas.home.test"), kDnsTypeA, 3),
         std::nullopt},
        {"no question", q, MessageBuilder(0x1234, 0x8180), std::nullopt},
        {"an extra question", q, answer_to_nas().question(pointer(12), kDnsTypeA), std::nullopt},
        {"QR clear", q, answer(0x0180), std::nullopt},
        {"answer malformed", q, cat({answer(0x8180), Bytes{0}}), std::nullopt},
        {"query with QR set", MessageBuilder(0x1234, 0x8100).question(wire_name("nas.home.test"), kDnsTypeA),
         answer(0x8180), std::nullopt},
        {"query with TC set", MessageBuilder(0x1234, 0x0300).question(wire_name("nas.home.test"), kDnsTypeA),
         answer(0x8180), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto checked = validate_dns_response_for_query(row.query, row.answer);
        // An empty result stands for the mismatch error, which is the same text for a malformed
        // answer, a wrong ID and a query that has QR or TC set.
        if (row.result) {
            ASSERT_TRUE(checked) << to_string(checked.error());
            EXPECT_EQ(*checked, *row.result);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(to_string(checked.error()), kMismatch);
        }
    }
    // A query that cannot be parsed keeps its own error, so the caller can tell it from an answer
    // that does not match.
    const auto malformed_query = validate_dns_response_for_query(Bytes(11, 0), answer(0x8180));
    ASSERT_FALSE(malformed_query);
    EXPECT_EQ(to_string(malformed_query.error()), "VPN protocol error: strict Home DNS query is malformed");
}

// ---- the local server-failure answer ----------------------------------

TEST(DnsServerFailure, KeepsHeaderAndQuestionOnly) {
    // Every flag a query may carry: opcode 15, AA, RD, RA, Z, AD, CD and a
    // code.
    const Bytes q = MessageBuilder(0xCAFE, 0x7DFF)
                        .question(wire_name("Nas.Home.Test"), kDnsTypeAaaa)
                        .opt(4096, 0, cat({u16(10), u16(8), Bytes(8, 5)}));
    const auto failure = build_dns_server_failure(q);
    ASSERT_TRUE(failure);
    // The mask 0x7900 keeps the opcode and RD from the query, and 0x8082 adds QR, RA and code 2,
    // which gives 0xF982. AA, Z, AD, CD and the query's own code are dropped. The question keeps
    // its letter case, and the OPT record is not carried over.
    const Bytes expected =
        MessageBuilder(0xCAFE, (0x7DFF & 0x7900) | 0x8082).question(wire_name("Nas.Home.Test"), kDnsTypeAaaa);
    EXPECT_EQ(*failure, expected);
    const auto parsed = parse_dns_message(*failure);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(response_code(*parsed), 2);
    // The built answer must also pass the check used for real answers, so that the client's query
    // accepts it.
    EXPECT_TRUE(validate_dns_response_for_query(q, *failure));

    // Twelve zero bytes parse as a message, but without a question there is nothing to answer, so
    // the strict query check's error comes back.
    const auto refused = build_dns_server_failure(Bytes(12, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "VPN protocol error: strict Home DNS requires one complete question");
}

// ---- the EDNS payload size rewrite ------------------------------------

TEST(EdnsPayloadSize, ClampsTheAdvertisedSizeOnly) {
    // An A record stands before the OPT record, so the rewrite has to step over it to find the
    // size. The DO bit in the TTL and the option data are there to show that nothing else in the
    // record changes.
    const auto with_opt = [](std::uint16_t size, const Bytes& after = {}) -> Bytes {
        return MessageBuilder(7, 0x0100)
            .question(wire_name("nas.home.test"), kDnsTypeA)
            .additional(pointer(12), kDnsTypeA, {192, 0, 2, 1})
            .opt(size, 0x00008000, cat({u16(10), u16(8), Bytes(8, 3)}))
            .raw(after);
    };
    const Bytes plain = query(7, "nas.home.test", kDnsTypeA);
    // The first answer's owner points into label text, so the OPT record behind it cannot be
    // reached and its 8192 has to stay.
    const Bytes malformed_answers = MessageBuilder(7, 0x0100)
                                        .question(wire_name("nas.home.test"), kDnsTypeA)
                                        .answer(pointer(13), kDnsTypeA, {1, 2, 3, 4})
                                        .opt(8192);
    const struct {
        const char* what;
        Bytes message;
        // The size is raised to the minimum or lowered to the maximum. With 0 and 4096, 8192
        // becomes 4096 and 1232 stays. With both at 4096 any size becomes 4096, as in the row
        // towards UDP.
        std::uint16_t minimum, maximum;
        Bytes expected;
    } rows[] = {
        {"1,232 from a UDP client", with_opt(1232), 0, 4096, with_opt(1232)},
        {"1,232 over TCP towards UDP", with_opt(1232), 4096, 4096, with_opt(4096)},
        {"8,192 from a UDP client", with_opt(8192), 0, 4096, with_opt(4096)},
        {"exactly the maximum", with_opt(4096), 0, 4096, with_opt(4096)},
        {"below a minimum", with_opt(512), 1232, 4096, with_opt(1232)},
        {"no OPT record, UDP", plain, 0, 4096, plain},
        {"no OPT record, TCP", plain, 4096, 4096, plain},
        {"unreadable answers", malformed_answers, 0, 4096, malformed_answers},
        // Nothing after the OPT record is looked at.
        {"bytes after the OPT record", with_opt(8192, {0xC0}), 0, 4096, with_opt(4096, {0xC0})},
        {"short", Bytes(11, 0xFF), 0, 4096, Bytes(11, 0xFF)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Whole messages are compared, so a change to any byte outside the size field fails the
        // row. Messages without a reachable OPT record must come back as they were.
        EXPECT_EQ(clamp_edns_udp_payload_size(row.message, row.minimum, row.maximum), row.expected);
    }
}

// ---- the question key --------------------------------------------------

std::string b3sum_hex(const Bytes& input) {
    // The folder lives until the function returns, so the input file is there while b3sum reads
    // it.
    korvane::test_support::TempFolder folder;
    const auto path = folder.write("input", std::string(input.begin(), input.end()));
    const auto run = korvane::test_support::run_program("/usr/bin/b3sum", {"--no-names", path.string()}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    // A digest of 32 bytes is 64 hex characters. The cut removes the line end that b3sum prints
    // after them.
    return run.out.substr(0, 64);
}

TEST(DnsQuestionKey, PairsAQueryWithItsAnswer) {
    // The query spells the name in mixed case and the answer in lower case, so equal keys show
    // that the key is built from the lowered name.
    const Bytes q = MessageBuilder(0x4242, 0x0100).question(wire_name("NAS.home.test"), kDnsTypeAaaa);
    const Bytes a = MessageBuilder(0x4242, 0x8180)
                        .question(wire_name("nas.home.test"), kDnsTypeAaaa)
                        .answer(pointer(12), kDnsTypeAaaa, Bytes(16, 1));
    // The second argument states the expected direction: false for a query, true for a response.
    const auto query_key = parse_dns_message_single_question(q, false);
    const auto answer_key = parse_dns_message_single_question(a, true);
    ASSERT_TRUE(query_key && answer_key);
    EXPECT_EQ(*query_key, *answer_key);
    EXPECT_EQ(query_key->id, 0x4242);
    EXPECT_EQ(query_key->opcode_bits, 0);

    // The hashed bytes are the name's length, 15, as 16 bits, then the lowered wire name, the type
    // and the class. The ID and opcode are not among them, so they are kept as separate fields of
    // the key.
    const Bytes hashed = cat({u16(15), wire_name("nas.home.test"), u16(kDnsTypeAaaa), u16(1)});
    EXPECT_EQ(hex(Bytes(query_key->digest.begin(), query_key->digest.end())), b3sum_hex(hashed));

    const auto other_type = parse_dns_message_single_question(query(0x4242, "nas.home.test", kDnsTypeA), false);
    ASSERT_TRUE(other_type);
    EXPECT_NE(other_type->digest, query_key->digest);
    // The opcode bits stay at their place in the flags word: opcode 4 reads as 0x2000, not 4. The
    // digest equals that of the ordinary query, so a comparison must cover the whole key to tell
    // the two apart.
    const auto notify = parse_dns_message_single_question(
        Bytes(MessageBuilder(0x4242, 0x2000).question(wire_name("nas.home.test"), kDnsTypeAaaa)), false);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->opcode_bits, 0x2000);
    EXPECT_EQ(notify->digest, query_key->digest);
}

TEST(DnsQuestionKey, NeedsTheDirectionAndOneReadableQuestion) {
    // The same query fails when read as a response, when cut inside the header and when the last
    // byte of its class is missing. Extra bytes after the question are accepted here, although
    // parse_dns_message refuses a trailing byte, so a key does not prove that the whole message is
    // well formed.
    const Bytes q = query(9, "nas.home.test", kDnsTypeA);
    EXPECT_FALSE(parse_dns_message_single_question(q, true));
    EXPECT_FALSE(parse_dns_message_single_question(Bytes(q.begin(), q.begin() + 11), false));
    EXPECT_FALSE(parse_dns_message_single_question(Bytes(q.begin(), q.end() - 1), false));
    // Two questions would leave it open which one the key stands for, so the message gets no key
    // at all.
    EXPECT_FALSE(parse_dns_message_single_question(
        Bytes(MessageBuilder(9, 0).question(wire_name("a"), 1).question(wire_name("b"), 1)), false));
    // Nothing after the question is looked at.
    EXPECT_TRUE(parse_dns_message_single_question(cat({q, Bytes{0xC0, 0xFF, 0x47}}), false));
}

}  // namespace
