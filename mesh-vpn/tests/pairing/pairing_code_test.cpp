// Pairing codes: the strict Base64 reading and the invitation-only rule, and
// the randomness source with stand-ins for the system call and the device.
#include "mesh_vpn/pairing/pairing_code.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "mesh_vpn/pairing/pairing_random.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using namespace korvane::test_support;
using korvane::mesh_vpn::errors::to_string;
using korvane::relay::crypto::base64_encode;
using korvane::relay::crypto::Base64Alphabet;

// Folds success and failure into one string, so a table row can state either with a single
// expected text. The value of a successful result is dropped.
template <class T>
std::string outcome(const std::expected<T, korvane::mesh_vpn::errors::ServiceError>& result) {
    return result ? std::string("ok") : to_string(result.error());
}

// Writes any message as code text without going through write_pairing_code, so the parser can be
// shown well-formed text that carries the wrong kind of frame. The message must be one the encoder
// accepts, as the result is dereferenced unchecked.
std::string code_of(const PairingMessage& message) {
    return base64_encode(*encode_pairing_frame(message), Base64Alphabet::UrlSafe);
}

TEST(PairingCode, ReadsOnlyStrictCodesOfInvitations) {
    const auto code = write_pairing_code(sample_invitation());
    ASSERT_TRUE(code);
    const auto parsed = parse_pairing_code(*code);
    ASSERT_TRUE(parsed) << outcome(parsed);
    // Equality holds because the sample has zero remaining time, which is also what a code gives
    // back.
    EXPECT_EQ(*parsed, sample_invitation());

    // An invitation with time left is written as a code without it.
    auto timed = sample_invitation();
    timed.remaining_millis = 5'000;
    EXPECT_EQ(*write_pairing_code(timed), *code);

    // Two more characters, the last with one of its unused bits set.
    const std::string trailing = code->substr(0, code->size() - code->size() % 4) + "AB";
    // A frame that decodes but is refused by the frame rules keeps its text.
    auto version_one = raw_invitation();
    // Set on the raw frame because PairingInvitation has no version field to change.
    version_one.version = 1;

    const std::string not_a_code = "VPN protocol error: This is not a Korvane pairing code";
    const auto messages = sample_messages();
    // The 3,073-character row shows that length is judged before the Base64 is read. At 3,072
    // characters the text decodes to 2,304 zero bytes, and the refusal then comes from the frame
    // decoder. In the trailing-bits row, "AB" stands for one byte plus four spare bits, and B has
    // the value 1, so one spare bit is set.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"3,073 bytes", std::string(3073, 'A'), "VPN protocol error: This pairing code is too long"},
        {"3,072 bytes are decoded", std::string(3072, 'A'), "VPN protocol error: invalid pairing frame"},
        {"padding", *code + "=", not_a_code},
        {"standard alphabet", "+" + code->substr(1), not_a_code},
        {"non-zero trailing bits", trailing, not_a_code},
        {"white space around it", " " + *code, not_a_code},
        {"a challenge frame", code_of(messages[2]), not_a_code},
        {"an invitation with remaining time", code_of({timed}), not_a_code},
        {"a version 1 frame", base64_encode(version_one.build(), Base64Alphabet::UrlSafe),
         "VPN protocol error: unsupported pairing version"},
        {"empty", "", "VPN protocol error: invalid pairing frame"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(parse_pairing_code(row.text)), row.expected);
    }
}

// A stand-in for getrandom that plays a script of answers, one per call.
struct ScriptedCall {
    ssize_t result;  // bytes to give, or -1
    // Copied to errno only when the result is negative.
    int error = 0;
};
// The script lives at namespace scope because a function with getrandom's signature has no
// parameter through which a test could pass state. Each row must therefore reset both variables.
std::vector<ScriptedCall> script;
std::size_t script_position = 0;

ssize_t scripted_getrandom(void* buffer, std::size_t length, unsigned flags) {
    EXPECT_EQ(flags, 0u);
    // Asking more often than the script foresees counts as a failure, with errno left as it was.
    if (script_position >= script.size()) return -1;
    const auto call = script[script_position++];
    if (call.result < 0) {
        errno = call.error;
        return -1;
    }
    // The write is capped at the buffer, while the returned count is not. A scripted 33 for a
    // 32-byte request fills 32 bytes and still claims 33.
    std::memset(buffer, 0xab, std::min(length, static_cast<std::size_t>(call.result)));
    return call.result;
}

TEST(PairingRandom, FillsFromTheSystemCallOrTheDeviceOnly) {
    const TempFolder folder;
    const auto device = folder.path() / "random";
    {
        // The inner block closes the stream, which flushes the bytes before any row opens the
        // file.
        std::ofstream out(device, std::ios::binary);
        out << std::string(64, '\x5a');
    }
    const auto short_device = folder.path() / "short";
    {
        // Ten bytes cannot fill the 32 that each row asks for.
        std::ofstream out(short_device, std::ios::binary);
        out << std::string(10, '\x5a');
    }
    const std::string unavailable = "service state error: pairing randomness unavailable";
    // Interruptions are retried and short reads add up, as 5 + 27 = 32. Only ENOSYS leads to the
    // device: the EIO, oversized and empty answers are refused even though a full device file is
    // at hand.
    const struct {
        const char* name;
        std::vector<ScriptedCall> calls;
        std::string device;
        std::string expected;
        // The two sources write different bytes, 0xab for the call and 0x5a for the device, so
        // this value also proves which one was used. Failing rows do not read it.
        std::uint8_t fill;
    } rows[] = {
        {"one call", {{32}}, "", "ok", 0xab},
        {"interrupted, then short reads", {{-1, EINTR}, {5}, {-1, EINTR}, {27}}, "", "ok", 0xab},
        {"no such call: the device", {{-1, ENOSYS}}, device.string(), "ok", 0x5a},
        {"no such call and a short device", {{-1, ENOSYS}}, short_device.string(), unavailable, 0},
        {"no such call and no device", {{-1, ENOSYS}}, (folder.path() / "missing").string(), unavailable, 0},
        {"other failure", {{-1, EIO}}, device.string(), unavailable, 0},
        {"more than asked", {{33}}, device.string(), unavailable, 0},
        {"nothing given", {{0}}, device.string(), unavailable, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        script = row.calls;
        script_position = 0;
        // Starts as zeros, so a byte that was left unfilled would not match either source's value.
        std::array<std::uint8_t, 32> out{};
        const auto filled = fill_pairing_random(out, PairingRandomSource{scripted_getrandom, row.device.c_str()});
        EXPECT_EQ(outcome(filled), row.expected);
        if (filled) {
            EXPECT_TRUE(std::ranges::all_of(out, [&](std::uint8_t b) { return b == row.fill; }));
        }
    }

    // The system's own source.
    const auto a = pairing_random_32();
    const auto b = pairing_random_32();
    ASSERT_TRUE(a && b);
    // Two independent 32-byte draws coincide with a chance of 1 in 2^256, so equality would mean a
    // source that repeats itself.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(check_pairing_key(*a));
    ASSERT_TRUE(pairing_random_16());
}

}  // namespace
