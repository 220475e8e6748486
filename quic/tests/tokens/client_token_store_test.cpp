#include <gtest/gtest.h>

#include "quic/tokens/client_token_store.hpp"
#include "support/capture_trace.hpp"

namespace korvane::quic {
namespace {

const asio::ip::udp::endpoint kRelayA(asio::ip::make_address_v4("192.0.2.1"), 443);
const asio::ip::udp::endpoint kRelayB(asio::ip::make_address_v4("192.0.2.2"), 443);

SharedBytes token(std::string_view text) {
    return SharedBytes::copy_of(text);
}

TEST(MemoryTokenCache, KeepsTheNewestTokensOldestFirst) {
    MemoryTokenCache cache;
    for (auto t : {"t1", "t2", "t3"}) {
        cache.store_token("relay", kRelayA, token(t));
    }
    EXPECT_EQ(cache.take_token("relay", kRelayA), token("t2"));
    EXPECT_EQ(cache.take_token("relay", kRelayA), token("t3"));
    EXPECT_EQ(cache.take_token("relay", kRelayA), std::nullopt);
    EXPECT_EQ(cache.server_count(), 0u);  // the last take freed the slot
}

// Every relay is reached under the same server name: a token from one relay
// must never be presented to another.
TEST(MemoryTokenCache, TokensStayWithTheServerThatIssuedThem) {
    MemoryTokenCache cache;
    cache.store_token("relay", kRelayA, token("from-a"));
    EXPECT_EQ(cache.take_token("relay", kRelayB), std::nullopt);
    EXPECT_EQ(cache.take_token("Relay", kRelayA), std::nullopt);  // exact bytes, no case folding
    EXPECT_EQ(cache.take_token("relay", asio::ip::udp::endpoint(kRelayA.address(), 444)), std::nullopt);
    EXPECT_EQ(cache.take_token("relay", kRelayA), token("from-a"));
}

TEST(MemoryTokenCache, EvictsTheLeastRecentlyUsedServer) {
    MemoryTokenCache cache;
    auto address = [](int i) {
        return asio::ip::udp::endpoint(asio::ip::address_v4(0x0a000000u + static_cast<unsigned>(i)), 443);
    };
    for (int i = 0; i < 256; ++i) {
        cache.store_token("relay", address(i), token("x"));
        cache.store_token("relay", address(i), token("y"));
    }
    // Touch server 0 so that server 1 becomes the least recently used.
    cache.store_token("relay", address(0), token("z"));
    cache.store_token("relay", address(256), token("new"));
    EXPECT_EQ(cache.server_count(), 256u);
    EXPECT_EQ(cache.take_token("relay", address(1)), std::nullopt);  // evicted with both tokens
    EXPECT_EQ(cache.take_token("relay", address(0)), token("y"));
    EXPECT_EQ(cache.take_token("relay", address(256)), token("new"));
}

TEST(MemoryTokenCache, ZeroCapacityDropsEverything) {
    for (auto [servers, tokens] : {std::pair{0, 2}, std::pair{256, 0}}) {
        MemoryTokenCache cache(servers, tokens);
        cache.store_token("relay", kRelayA, token("t"));
        EXPECT_EQ(cache.take_token("relay", kRelayA), std::nullopt);
    }
}

// Stores and takes are traced by server name, with whether a take found a
// token; the token bytes never reach a trace.
TEST(MemoryTokenCache, TracesStoresAndTakesWithoutTheToken) {
    test::CaptureTrace trace;
    MemoryTokenCache cache;
    cache.store_token("relay", kRelayA, token("secret-token"));
    (void)cache.take_token("relay", kRelayA);
    (void)cache.take_token("relay", kRelayA);

    ASSERT_EQ(trace.messages(), (std::vector<std::string>{"storing token", "taking token", "taking token"}));
    for (const auto& event : trace.events) {
        EXPECT_EQ(event.level, TraceLevel::Trace);
        EXPECT_EQ(event.target, "vaskel_proto::token_memory_cache");
        EXPECT_EQ(event.field("server_name"), "relay");
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(trace.events[1].field("found"), "true");
    EXPECT_EQ(trace.events[2].field("found"), "false");
}

}  // namespace
}  // namespace korvane::quic
