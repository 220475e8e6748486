// Wireshark's decoders as an independent reader of everything the stack's
// emitters write: a capture of one packet of every kind must decode as the
// protocol it claims, every checksum good, with no malformed packet or
// other warning. tshark comes from the setup script; the check never skips.
#include "../../../platform/tests/support/temp_folder.hpp"
#include "support/packets.hpp"
#include "support/pcap_file.hpp"
#include "support/tshark.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::test {
namespace {

TEST(TsharkCheck, EverythingTheEmittersWriteDecodesWithoutWarnings) {
    const std::vector<NamedPacket> packets = emitted_packets();
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "emitted_packets.pcap").string();
    {
        PcapFile capture(path);
        for (const NamedPacket& packet : packets) {
            capture.write(packet.bytes);
        }
    }
    const TsharkReading reading = read_with_tshark(path);
    ASSERT_EQ(reading.failure, "");
    ASSERT_EQ(reading.packets.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const TsharkPacket& decoded = reading.packets[i];
        SCOPED_TRACE(packets[i].name + ": " + decoded.protocols);
        EXPECT_TRUE(decoded.protocols.starts_with(packets[i].bytes[0] >> 4 == 4 ? "raw:ip:" : "raw:ipv6:"));
        const bool icmp = decoded.protocols.find(":icmp") != std::string::npos;
        EXPECT_TRUE(icmp || decoded.protocols.find(":tcp") != std::string::npos) << "no transport decoded";
        EXPECT_FALSE(decoded.checksum_statuses.empty());
    }
    for (const std::string& problem : tshark_problems(reading)) {
        ADD_FAILURE() << problem;
    }
}

}  // namespace
}  // namespace korvane::tcpip::test
