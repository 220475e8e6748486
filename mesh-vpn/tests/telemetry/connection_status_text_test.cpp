#include "mesh_vpn/telemetry/connection_status_text.hpp"

#include <gtest/gtest.h>

namespace korvane::mesh_vpn::telemetry {
namespace {

TEST(ConnectionStatusText, OneTextPerStateWithAndWithoutCustomText) {
    // " \xC2\xB7 " is " · " with U+00B7.
    const struct {
        std::uint8_t state;
        bool custom;
        const char* expected;
    } rows[] = {
        {0, false, "Ready to connect \xC2\xB7 Cabin"}, {0, true, "Ready to connect \xC2\xB7 Cabin"},
        {1, false, "Connecting \xC2\xB7 Cabin"},       {1, true, "Connecting \xC2\xB7 Cabin"},
        {2, false, "Reconnecting \xC2\xB7 Cabin"},     {2, true, "Waiting for the relay \xE2\x80\xA6 {}"},
        {3, false, "Disconnecting \xC2\xB7 Cabin"},    {3, true, "Disconnecting \xC2\xB7 Cabin"},
        {4, false, "The connection stopped"},          {4, true, "The connection stopped"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << int{row.state} << (row.custom ? " custom" : ""));
        // The custom text is used as it is, never as a format.
        EXPECT_EQ(connection_status_text(row.state, row.custom, "Cabin", "Waiting for the relay \xE2\x80\xA6 {}"),
                  row.expected);
    }
    // The Home's name is taken as it is.
    EXPECT_EQ(connection_status_text(1, false, "{} %s", ""), "Connecting \xC2\xB7 {} %s");
}

}  // namespace
}  // namespace korvane::mesh_vpn::telemetry
