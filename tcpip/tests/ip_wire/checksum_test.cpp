#include "tcpip/ip_wire/checksum.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace korvane::tcpip::ip_wire {
namespace {

// RFC 1071 written out word by word, as the reference for the bulk code.
std::uint16_t reference_sum(std::span<const std::uint8_t> data) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        sum += std::uint32_t{data[i]} << 8;
        if (i + 1 < data.size()) {
            sum += data[i + 1];
        }
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

TEST(InternetChecksum, Rfc1071WorkedExample) {
    // RFC 1071, section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2; the
    // checksum sent is its complement.
    const std::uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(internet_checksum(bytes), 0xddf2);
    EXPECT_EQ(checksum_for(0, bytes), 0x220d);
    EXPECT_EQ(internet_checksum({}), 0);
    // An odd last byte is the high byte of a zero-padded word.
    const std::uint8_t odd[] = {0x00, 0x01, 0xf2};
    EXPECT_EQ(internet_checksum(odd), 0xf201);
}

TEST(InternetChecksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
    std::mt19937 random(1071);
    std::vector<std::uint8_t> buffer(4100);
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(random());
    }
    // The sum taken while copying gives the same and copies exactly the
    // bytes summed, to any alignment of the destination.
    std::vector<std::uint8_t> copy(4200);
    const auto check = [&](std::span<const std::uint8_t> data, std::size_t to) {
        std::fill(copy.begin(), copy.end(), std::uint8_t{0xee});
        const std::uint16_t expected = reference_sum(data);
        EXPECT_EQ(internet_checksum(data), expected) << "length " << data.size();
        EXPECT_EQ(copy_with_checksum(data, std::span(copy).subspan(to)), expected) << "length " << data.size();
        EXPECT_TRUE(std::equal(data.begin(), data.end(), copy.begin() + static_cast<std::ptrdiff_t>(to)));
        EXPECT_EQ(copy[to + data.size()], 0xee);
    };
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t len = 0; len <= 300; ++len) {
            SCOPED_TRACE(testing::Message() << "offset " << offset);
            check(std::span<const std::uint8_t>(buffer).subspan(offset, len), 3 - offset);
            if (HasFailure()) return;
        }
    }
    for (std::size_t len : {1499u, 1500u, 4095u, 4096u}) {
        check(std::span<const std::uint8_t>(buffer).subspan(1, len), 0);
    }
    // All ones: many carries.
    const std::vector<std::uint8_t> ones(65537, 0xff);
    EXPECT_EQ(internet_checksum(ones), reference_sum(ones));
    std::vector<std::uint8_t> ones_copy(ones.size());
    EXPECT_EQ(copy_with_checksum(ones, ones_copy), reference_sum(ones));
    EXPECT_EQ(ones_copy, ones);
    ones_copy.assign(ones.size() + 32, 0);
    EXPECT_EQ(copy_with_checksum_streamed(ones, std::span(ones_copy).subspan(7)), reference_sum(ones));
    EXPECT_TRUE(std::equal(ones.begin(), ones.end(), ones_copy.begin() + 7));
}

TEST(InternetChecksum, StreamedCopyMatchesTheWordByWordSumAtEveryDestinationAlignment) {
    // Long copies are split at the destination's 32-byte boundary; an odd
    // head swaps the rest's bytes in their words, which the sum must undo.
    std::mt19937 random(4096);
    std::vector<std::uint8_t> buffer(70000);
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> copy(70100);
    const auto check = [&](std::size_t from, std::size_t len, std::size_t to) {
        const std::span<const std::uint8_t> data = std::span<const std::uint8_t>(buffer).subspan(from, len);
        std::fill(copy.begin(), copy.end(), std::uint8_t{0xee});
        // From the storage's own alignment, so every offset below 32 is a
        // different head.
        const std::size_t base = (32 - reinterpret_cast<std::uintptr_t>(copy.data()) % 32) % 32;
        const std::span<std::uint8_t> out = std::span(copy).subspan(base + to);
        EXPECT_EQ(copy_with_checksum_streamed(data, out), reference_sum(data));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(out[len], 0xee);
        if (base + to > 0) {
            EXPECT_EQ(out.data()[-1], 0xee);
        }
    };
    for (std::size_t to = 0; to < 32; ++to) {
        for (const std::size_t len : {0u, 1u, 127u, 4095u, 4096u, 4097u, 4159u, 8191u, 65483u, 65495u}) {
            SCOPED_TRACE(testing::Message() << "destination offset " << to << ", length " << len);
            check(to % 3, len, to);
            if (HasFailure()) return;
        }
    }
}

TEST(InternetChecksum, PseudoHeadersVerifyKernelSegments) {
    // SYNs the Linux kernel sent; their checksums cover the pseudo-header.
    const test::Bytes v4 = test::from_hex(
        "4500003c55d640004006e2c6c6120002cb00710a8a640050abb52c4100000000a002faf0c8910000020405b40402080a680eb7a1"
        "000000000103030a");
    const std::span<const std::uint8_t> tcp4 = std::span<const std::uint8_t>(v4).subspan(20);
    EXPECT_TRUE(checksum_verifies(pseudo_header_sum(Ipv4Address(198, 18, 0, 2), Ipv4Address(203, 0, 113, 10),
                                                    IpProtocol::Tcp, static_cast<std::uint32_t>(tcp4.size())),
                                  tcp4));
    const test::Bytes v6 = test::from_hex(
        "6006c2df00280640fd00000500000000000000000000000220010db8000500000000000000000010af5a0050a077b91d00000000a0"
        "02fd2062500000020405a00402080ab8f6fb93000000000103030a");
    const std::span<const std::uint8_t> tcp6 = std::span<const std::uint8_t>(v6).subspan(40);
    const Ipv6Address src(0xfd00, 5, 0, 0, 0, 0, 0, 2);
    const Ipv6Address dst(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10);
    EXPECT_TRUE(
        checksum_verifies(pseudo_header_sum(src, dst, IpProtocol::Tcp, static_cast<std::uint32_t>(tcp6.size())), tcp6));
    EXPECT_FALSE(
        checksum_verifies(pseudo_header_sum(dst, src, IpProtocol::Udp, static_cast<std::uint32_t>(tcp6.size())), tcp6));
}

TEST(InternetChecksumDeathTest, MixedFamiliesStopTheProgram) {
    EXPECT_DEATH(
        pseudo_header_sum(IpAddress(Ipv4Address(1, 2, 3, 4)), IpAddress(Ipv6Address::loopback()), IpProtocol::Tcp, 20),
        "IP version mismatch: src=Ipv4\\(1.2.3.4\\) dst=Ipv6\\(::1\\)");
}

}  // namespace
}  // namespace korvane::tcpip::ip_wire
