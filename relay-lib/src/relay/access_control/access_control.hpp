// The relay client's access lists: which IP addresses may connect and which
// are refused, and which identities (43-character public key texts) may be
// heard and which are dropped. Built once from the `[access_control]`
// settings and never changed, so every receive task reads it without a
// lock; a registered identity's list is replaced as a whole.
//
// The identity lists are what the receive paths consult. The IP sets are
// built and counted in the start-up event, and nothing consults them yet.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/ip/address.hpp>

#include "relay/config/network_config.hpp"

namespace korvane::relay::access_control {

inline constexpr std::string_view kAccessControlTarget = "relay_lib::access_control";

// Scanners and crawlers every IP deny list refuses (where the IP deny
// switch is on), whatever the settings say.
inline constexpr std::string_view kBuiltinDeniedAddresses[] = {"203.0.113.1", "203.0.113.2", "203.0.113.3",
                                                               "203.0.113.4"};

struct AccessControl {
    // Addresses compare by value; an IPv4 address and its IPv4-mapped IPv6
    // form are different entries.
    std::set<asio::ip::address> ip_whitelist;
    std::set<asio::ip::address> ip_blacklist;
    // Identity texts exactly as written: no trimming, no case folding.
    std::unordered_set<std::string> pub_key_whitelist;
    std::unordered_set<std::string> pub_key_blacklist;
    bool ip_whitelist_enabled = false;
    bool ip_blacklist_enabled = true;
    bool pub_key_whitelist_enabled = false;
    bool pub_key_blacklist_enabled = true;
};

// Never fails: an IP text that does not parse is skipped with a warning.
// Logs the lists' switches and sizes.
AccessControl new_access_control(const config::AccessControlConfig& settings);

// The lists of the default settings: only the built-in addresses are
// refused, and every identity is heard.
AccessControl default_access_control();

// Lists that hear only `identities` when `enabled` (nobody, for an empty
// list), everyone otherwise; every other switch off.
std::shared_ptr<const AccessControl> identity_allow_list(bool enabled, std::vector<std::string> identities);
// Exactly `identity` is heard.
std::shared_ptr<const AccessControl> single_identity_allow_list(std::string identity);

// With both identity switches on, an identity is heard only when it is on
// the allow list and not on the deny list.
bool is_identity_allowed(const AccessControl& lists, std::string_view identity);

}  // namespace korvane::relay::access_control
