#include "circuit/transfer_id.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::circuit {
namespace {

TEST(TransferId, TextFormBothWays) {
    const TransferId id{0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(format_transfer_id(id), "0001abcdef1032547698badcfe7f80ff");
    std::string sink = ".";
    format_transfer_id(id, sink);
    EXPECT_EQ(sink, ".0001abcdef1032547698badcfe7f80ff");

    EXPECT_EQ(parse_transfer_id("0001ABCDEF1032547698badcfe7F80fF"), id) << "mixed case";
    for (const std::string_view bad : {"0001abcdef1032547698badcfe7f80f", "0001abcdef1032547698badcfe7f80ff0",
                                       "0001abcdef1032547698badcfe7f80fg", "0001abcdef1032547698badcfe7f80f ",
                                       "+001abcdef1032547698badcfe7f80ff", ""}) {
        EXPECT_EQ(parse_transfer_id(bad), std::unexpected(TransferIdError::Invalid)) << bad;
    }
}

}  // namespace
}  // namespace korvane::relay::circuit
