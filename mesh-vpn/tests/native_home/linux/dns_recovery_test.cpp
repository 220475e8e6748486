// Recovery of the DNS guard and the per-link DNS after the holder of a Home
// policy lifetime was killed, in an isolated host with a kept-open tunnel: the
// kernel has removed the guard's table with its socket, the recovery driver
// reverts the link through a stand-in resolvectl and removes the journal.
#include "mesh_vpn/native_home/linux/dns_recovery.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"
#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"
#include "support/read_file.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using test_support::in_isolated_host;
using test_support::read_file;
using test_support::run_program;
using test_support::TempFolder;

std::string nft_tables() {
    return run_program("/usr/sbin/nft", {"list", "tables"}, {}).out;
}

// Opens the journal, records the guard and the link DNS, installs the guard,
// reports on `ready` and waits to be killed.
[[noreturn]] void hold_dns_policy(const std::filesystem::path& folder, std::uint32_t index, int ready) {
    auto journal = open_policy_journal(folder);
    if (!journal || !record_dns_guard(*journal, index)) ::_exit(2);
    const auto servers = std::vector{*platform::records::parse_ip_address("10.77.0.1")};
    auto guard = firewall::install_dns_firewall(index, servers);
    if (!guard || !record_link_dns(*journal, index)) ::_exit(3);
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(5);
}

TEST(KernelPeerDnsRecovery, AKilledHolderLeavesNoTableAndTheLinkIsReverted) {
    const auto skipped = in_isolated_host([] {
        const auto tunnel = test::open_tunnel();
        const std::uint32_t index = test::tunnel_index();
        const auto folder = test::journal_folder();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) hold_dns_policy(folder, index, ready[1]);
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not install the guard";
        ::close(ready[0]);
        EXPECT_NE(nft_tables().find(firewall::dns_table_name(index)), std::string::npos);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_EQ(nft_tables(), "");

        TempFolder stand_in;
        const auto program = stand_in.write("resolvectl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        RecoverySteps steps;
        add_dns_recovery_steps(steps, resolver::ResolverTool{program.string()});
        const auto recovered = recover_policy_journal(folder, steps);
        ASSERT_TRUE(recovered) << errors::to_string(recovered.error());
        const std::string expected = "revert " + std::to_string(index) + "\nflush-caches\n";
        EXPECT_EQ(read_file(stand_in.path() / "calls"), expected);
        EXPECT_EQ(nft_tables(), "");
        auto journal = open_policy_journal(folder);
        ASSERT_TRUE(journal);
        EXPECT_FALSE(std::filesystem::exists(journal->path));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerDnsRecovery, AGoneLinkAndAGoneTableNeedNothing) {
    const auto skipped = in_isolated_host([] {
        TempFolder stand_in;
        const auto program = stand_in.write("resolvectl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        NativePolicyRecord record;
        record.interface_index = 4242;
        record.link_dns = true;
        record.dns_guard = true;
        EXPECT_TRUE(recover_link_dns(record, resolver::ResolverTool{program.string()}));
        EXPECT_TRUE(recover_dns_guard(record));
        EXPECT_FALSE(std::filesystem::exists(stand_in.path() / "calls"));
        // A table left by someone else under the name is deleted.
        ASSERT_EQ(run_program("/usr/sbin/nft", {"add", "table", "inet", "korvane-dns-4242"}, {}).status, 0);
        EXPECT_TRUE(recover_dns_guard(record));
        EXPECT_EQ(nft_tables(), "");
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux
