/*
 * Keeps the journal's DNS marks and undoes what they stand for after a crash. A mark is written
 * before its change and cleared after the undo, so a crash in between leaves a mark too many,
 * never one too few; the recovery steps therefore accept that there is nothing left to undo.
 */
#include "mesh_vpn/native_home/linux/dns_recovery.hpp"

#include <net/if.h>

#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"
#include "mesh_vpn/native_home/linux/resolver/link_dns.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::native_home::linux {

namespace {

using errors::ServiceError;
using Result = std::expected<void, ServiceError>;

bool link_exists(std::uint32_t interface_index) {
    char name[IF_NAMESIZE];
    return ::if_indextoname(interface_index, name) != nullptr;
}

}  // namespace

Result record_dns_guard(PolicyJournal& journal, std::uint32_t interface_index) {
    return update_policy_journal(journal, [interface_index](NativePolicyRecord& record) {
        record.interface_index = interface_index;
        record.dns_guard = true;
    });
}

Result record_link_dns(PolicyJournal& journal, std::uint32_t interface_index) {
    return update_policy_journal(journal, [interface_index](NativePolicyRecord& record) {
        record.interface_index = interface_index;
        record.link_dns = true;
    });
}

// Only the flag is cleared. The index stays, because the link DNS mark in the same record may
// still need it, and the same holds the other way round.
Result clear_dns_guard(PolicyJournal& journal) {
    return update_policy_journal(journal, [](NativePolicyRecord& record) { record.dns_guard = false; });
}

Result clear_link_dns(PolicyJournal& journal) {
    return update_policy_journal(journal, [](NativePolicyRecord& record) { record.link_dns = false; });
}

Result recover_link_dns(const NativePolicyRecord& record, const resolver::ResolverTool& tool) {
    // Without the link, systemd-resolved has already dropped its settings.
    if (record.interface_index == 0 || !link_exists(record.interface_index)) return {};
    // A blocking caller has no runtime of its own, so one is made for this call. Two results are
    // nested: the outer one tells whether the runtime could run the task, the inner one is the
    // outcome of the revert.
    platform::runtime::Runtime runtime(platform::runtime::Runtime::current_thread());
    auto reverted = runtime.block_on(resolver::revert_link_dns(record.interface_index, tool));
    if (!reverted) return std::unexpected(ServiceError{ServiceError::State{reverted.error().message()}});
    return *reverted;
}

Result recover_dns_guard(const NativePolicyRecord& record) {
    // The service never installs a guard for index 0, so no table has that name.
    if (record.interface_index == 0) return {};
    return firewall::remove_dns_firewall_table(record.interface_index);
}

void add_dns_recovery_steps(RecoverySteps& steps, resolver::ResolverTool tool) {
    // The step owns the tool, since it may run long after this function has returned.
    steps.link_dns = [tool = std::move(tool)](const NativePolicyRecord& record) {
        return recover_link_dns(record, tool);
    };
    steps.dns_guard = [](const NativePolicyRecord& record) { return recover_dns_guard(record); };
}

}  // namespace korvane::mesh_vpn::native_home::linux
