/*
 * Builds access lists from settings and decides whether an identity may be heard. IP texts are
 * parsed into address sets, to which the built-in denied addresses are added, while identity texts
 * are copied as they stand. The shorter factories only prepare settings and pass them to
 * new_access_control(), so all lists are built and logged the same way. The identity check reads
 * just the two identity lists and their switches.
 */
#include "relay/access_control/access_control.hpp"

#include <fmt/format.h>

#include "platform/logging/logger.hpp"
#include "platform/text/white_space.hpp"

namespace korvane::relay::access_control {

namespace {

// Entries are trimmed before parsing, because surrounding white space would make them invalid. An
// empty entry does not parse and is skipped, and duplicates collapse in the set.
void add_addresses(std::set<asio::ip::address>& set, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        const std::string entry(platform::text::trim_white_space(text));
        // The error code overload keeps a bad entry from throwing, so the entries after it are
        // still added.
        std::error_code error;
        const auto address = asio::ip::make_address(entry, error);
        if (error) {
            KLOG_WARN(kAccessControlTarget,
                      fmt::format("AccessControl: skipping invalid IP '{}': invalid IP address syntax", entry));
            continue;
        }
        set.insert(address);
    }
}

const char* switch_text(bool on) {
    return on ? "true" : "false";
}

}  // namespace

AccessControl new_access_control(const config::AccessControlConfig& settings) {
    AccessControl lists;
    add_addresses(lists.ip_whitelist, settings.ip_whitelist);
    add_addresses(lists.ip_blacklist, settings.ip_blacklist);
    // The built-in addresses go in even when the deny switch is off; the switch is stored
    // separately and does not change the contents.
    for (std::string_view builtin : kBuiltinDeniedAddresses) {
        std::error_code error;
        const auto address = asio::ip::make_address(builtin, error);
        if (!error) lists.ip_blacklist.insert(address);
    }
    lists.pub_key_whitelist.insert(settings.pub_key_whitelist.begin(), settings.pub_key_whitelist.end());
    lists.pub_key_blacklist.insert(settings.pub_key_blacklist.begin(), settings.pub_key_blacklist.end());
    lists.ip_whitelist_enabled = settings.ip_whitelist_enabled;
    lists.ip_blacklist_enabled = settings.ip_blacklist_enabled;
    lists.pub_key_whitelist_enabled = settings.pub_key_whitelist_enabled;
    lists.pub_key_blacklist_enabled = settings.pub_key_blacklist_enabled;
    // Sizes are taken after skipping and merging. With the deny switch on and no valid address in
    // the settings, four distinct built-in addresses show as ip_bl=true/4.
    KLOG_INFO(kAccessControlTarget,
              fmt::format("AccessControl initialised: ip_wl={}/{} ip_bl={}/{} pk_wl={}/{} pk_bl={}/{}",
                          switch_text(lists.ip_whitelist_enabled), lists.ip_whitelist.size(),
                          switch_text(lists.ip_blacklist_enabled), lists.ip_blacklist.size(),
                          switch_text(lists.pub_key_whitelist_enabled), lists.pub_key_whitelist.size(),
                          switch_text(lists.pub_key_blacklist_enabled), lists.pub_key_blacklist.size()));
    return lists;
}

AccessControl default_access_control() {
    return new_access_control(config::AccessControlConfig{});
}

// When disabled, the identities are still stored and counted in the log, but the check does not
// look at them.
std::shared_ptr<const AccessControl> identity_allow_list(bool enabled, std::vector<std::string> identities) {
    config::AccessControlConfig settings;
    settings.ip_whitelist_enabled = false;
    settings.ip_blacklist_enabled = false;
    settings.pub_key_whitelist_enabled = enabled;
    settings.pub_key_blacklist_enabled = false;
    settings.pub_key_whitelist = std::move(identities);
    return std::make_shared<const AccessControl>(new_access_control(settings));
}

std::shared_ptr<const AccessControl> single_identity_allow_list(std::string identity) {
    return identity_allow_list(true, {std::move(identity)});
}

bool is_identity_allowed(const AccessControl& lists, std::string_view identity) {
    // An empty list answers without a lookup, so the usual lists (no
    // allow-list, an empty deny-list) cost no copy of the identity per packet.
    const bool allow_list = lists.pub_key_whitelist_enabled;
    const bool deny_list = lists.pub_key_blacklist_enabled && !lists.pub_key_blacklist.empty();
    // With the allow list on and empty, no identity can match, so the answer is known before a key
    // is built.
    if (allow_list && lists.pub_key_whitelist.empty()) return false;
    if (!allow_list && !deny_list) return true;
    // The sets hold std::string with the default hash, which has no lookup by string_view, so a
    // key must be built.
    const std::string key(identity);
    if (lists.pub_key_whitelist_enabled && !lists.pub_key_whitelist.contains(key)) return false;
    // The deny list is asked last and wins: an identity on both lists is refused when both
    // switches are on.
    if (deny_list && lists.pub_key_blacklist.contains(key)) return false;
    return true;
}

}  // namespace korvane::relay::access_control
