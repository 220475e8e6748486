/*
 * Pins the 32-digit hexadecimal form of a transfer id in both directions and the text for each
 * file transfer error code, including codes that have no error.
 */
#include "relay/api/transfer_id.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::api {
namespace {

TEST(TransferId, TextFormBothWays) {
    const TransferId id{0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(format_transfer_id(id), "0001abcdef1032547698badcfe7f80ff");
    // The sink overload appends and must keep what the string already holds.
    std::string sink = ".";
    format_transfer_id(id, sink);
    EXPECT_EQ(sink, ".0001abcdef1032547698badcfe7f80ff");

    EXPECT_EQ(parse_transfer_id("0001ABCDEF1032547698badcfe7F80fF"), id) << "mixed case";
    // In turn: 31 digits, 33 digits, a letter past f, a trailing space, a leading sign and nothing
    // at all. The sign and the space keep the length at 32, so counting characters is not enough.
    for (const std::string_view bad :
         {"0001abcdef1032547698badcfe7f80f", "0001abcdef1032547698badcfe7f80ff0", "0001abcdef1032547698badcfe7f80fg",
          "0001abcdef1032547698badcfe7f80f ", "+001abcdef1032547698badcfe7f80ff", ""}) {
        EXPECT_EQ(parse_transfer_id(bad), std::unexpected(TransferIdError::Invalid)) << bad;
    }
}

TEST(FileTransferErrorText, CodesAndUnknownCodes) {
    // Codes 7 and 255 match no error and fall back to the text of code 0.
    const std::pair<std::uint8_t, const char*> rows[] = {
        {0, "frame is not a file transfer frame"},
        {1, "file transfer frame exceeds its size limit"},
        {2, "malformed file transfer frame"},
        {3, "unsupported file transfer protocol version"},
        {4, "file transfer offer is inconsistent"},
        {5, "file transfer offer has an invalid name"},
        {6, "offered file exceeds the transfer size limit"},
        {7, "frame is not a file transfer frame"},
        {255, "frame is not a file transfer frame"},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(file_transfer_error_text(code), text) << int(code);
    }
}

}  // namespace
}  // namespace korvane::relay::api
