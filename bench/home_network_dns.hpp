// What the benchmarks that ask unbound in the home network of
// gateway_network.hpp share: unbound at 10.202.0.2 answering nas.home.test
// from local data, and the query for that name. Header only; needs the
// tests' helpers on the include path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_unbound.hpp"
#include "testbed/net/network_namespace.hpp"

namespace korvane::bench {

// unbound at 10.202.0.2 in `home`, where it stays; nothing (with `why`
// set) when it does not start.
inline std::unique_ptr<test_support::TestUnbound> home_unbound(const testbed::net::NetworkNamespace& home,
                                                               std::string& why) {
    test_support::TestUnbound::Options options;
    options.address = "10.202.0.2";
    options.server_lines =
        "  local-zone: \"home.test.\" static\n"
        "  local-data: \"nas.home.test. 300 IN A 192.0.2.20\"\n";
    return test_support::TestUnbound::start_in(home.name(), options, why);
}

// A recursive query for nas.home.test A with the identifier `id`.
inline std::vector<std::uint8_t> nas_query(std::uint16_t id) {
    std::vector<std::uint8_t> query{
        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string_view label : {"nas", "home", "test"}) {
        query.push_back(static_cast<std::uint8_t>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    return query;
}

}  // namespace korvane::bench
