#include "mesh_vpn/native_home/linux/resolver/link_dns.hpp"

#include "mesh_vpn/native_home/linux/resolver/resolver_text.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::linux::resolver {

namespace {

using errors::ServiceError;
using platform::records::IpAddress;
using platform::runtime::Task;

constexpr std::string_view kNoDnsEndpoint = "Home admission has no virtual DNS endpoint";
constexpr std::string_view kNotRetained = "systemd-resolved did not retain the admitted Home DNS policy";

bool is_domain_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The domain words of one line, or nothing for a line of no known form.
std::optional<std::string_view> domain_words(std::string_view line) {
    if (line.size() < 5) return std::nullopt;
    if (line.starts_with("Link ")) {
        const std::size_t separator = line.find(": ");
        if (separator != std::string_view::npos) return line.substr(separator + 2);
        if (line.ends_with(':')) return std::string_view();
        return std::nullopt;
    }
    if (line.starts_with("Global:")) return trim(line.substr(7));
    return std::nullopt;
}

std::vector<std::string> with_link(std::string_view verb, const std::string& link) {
    return {std::string(verb), link};
}

}  // namespace

std::expected<std::set<std::string>, ServiceError> parse_resolved_domains(std::string_view text) {
    std::set<std::string> domains;
    for (const std::string_view line : listing_lines(text)) {
        auto words = domain_words(line);
        if (!words) return inventory_refused();
        std::string_view rest = *words;
        for (std::string_view name = take_word(rest); !name.empty(); name = take_word(rest)) {
            if (name.starts_with('~')) name.remove_prefix(1);
            if (name.empty() || name.size() > kMaxDomainNameLength) return inventory_refused();
            for (const char c : name)
                if (!is_domain_character(c)) return inventory_refused();
            std::string domain(1, '~');
            domain.append(name);
            domains.insert(std::move(domain));
            if (domains.size() > kMaxResolvedDomains) return inventory_refused();
        }
    }
    return domains;
}

Task<std::expected<ResolvedLinkPolicy, ServiceError>> apply_link_dns_policy(std::uint32_t link,
                                                                            std::vector<IpAddress> servers,
                                                                            ResolverTool tool) {
    if (servers.empty()) co_return std::unexpected(ServiceError{ServiceError::Security{std::string(kNoDnsEndpoint)}});
    ResolvedLinkPolicy policy;
    policy.link = std::to_string(link);
    policy.servers.insert(servers.begin(), servers.end());

    std::vector<std::string> arguments{"domain"};
    auto listing = co_await run_resolvectl(arguments, tool);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto domains = parse_resolved_domains(*listing);
    if (!domains) co_return std::unexpected(std::move(domains.error()));
    policy.domains = std::move(*domains);
    policy.domains.insert(std::string(kRootRoutingDomain));

    arguments = with_link("dns", policy.link);
    for (const IpAddress& server : servers)
        arguments.push_back(platform::records::to_string(server));
    if (auto set = co_await run_resolvectl(arguments, tool); !set) co_return std::unexpected(std::move(set.error()));
    for (const LinkSetting& setting : kLinkSettings) {
        arguments = with_link(setting.verb, policy.link);
        arguments.emplace_back(setting.value);
        if (auto set = co_await run_resolvectl(arguments, tool); !set)
            co_return std::unexpected(std::move(set.error()));
    }
    arguments = with_link("domain", policy.link);
    arguments.insert(arguments.end(), policy.domains.begin(), policy.domains.end());
    if (auto set = co_await run_resolvectl(arguments, tool); !set) co_return std::unexpected(std::move(set.error()));

    if (auto verified = co_await verify_resolved_policy(policy, tool); !verified)
        co_return std::unexpected(std::move(verified.error()));
    arguments = {"flush-caches"};
    if (auto flushed = co_await run_resolvectl(arguments, tool); !flushed)
        co_return std::unexpected(std::move(flushed.error()));
    co_return policy;
}

Task<std::expected<void, ServiceError>> verify_resolved_policy(ResolvedLinkPolicy policy, ResolverTool tool) {
    std::vector<std::string> arguments = with_link("dns", policy.link);
    auto listing = co_await run_resolvectl(arguments, tool);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto servers = parse_resolvectl_links(*listing, std::nullopt);
    if (!servers) co_return std::unexpected(std::move(servers.error()));
    if (std::set<IpAddress>(servers->begin(), servers->end()) != policy.servers)
        co_return errors::config_error(std::string(kNotRetained));

    arguments = with_link("domain", policy.link);
    listing = co_await run_resolvectl(arguments, tool);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto domains = parse_resolved_domains(*listing);
    if (!domains) co_return std::unexpected(std::move(domains.error()));
    if (*domains != policy.domains) co_return errors::config_error(std::string(kNotRetained));

    for (const LinkSetting& setting : kLinkSettings) {
        arguments = with_link(setting.verb, policy.link);
        listing = co_await run_resolvectl(arguments, tool);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        const std::string_view shown = trim(*listing);
        const std::size_t separator = shown.rfind(": ");
        if (separator == std::string_view::npos || shown.substr(separator + 2) != setting.value)
            co_return errors::config_error("systemd-resolved did not retain Home " + std::string(setting.verb) +
                                           " policy");
    }
    co_return std::expected<void, ServiceError>{};
}

Task<std::expected<std::vector<IpAddress>, ServiceError>> read_dns_server_inventory(
    std::optional<std::uint32_t> excluded_link, ResolverTool tool) {
    std::vector<std::string> arguments{"dns"};
    auto listing = co_await run_resolvectl(arguments, tool);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    co_return parse_resolvectl_links(*listing, excluded_link);
}

Task<std::expected<void, ServiceError>> revert_link_dns(std::uint32_t link, ResolverTool tool) {
    std::vector<std::string> arguments = with_link("revert", std::to_string(link));
    if (auto reverted = co_await run_resolvectl(arguments, tool); !reverted)
        co_return std::unexpected(std::move(reverted.error()));
    arguments = {"flush-caches"};
    if (auto flushed = co_await run_resolvectl(arguments, tool); !flushed)
        co_return std::unexpected(std::move(flushed.error()));
    co_return std::expected<void, ServiceError>{};
}

}  // namespace korvane::mesh_vpn::native_home::linux::resolver
