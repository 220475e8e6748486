// The recovery journal against the real file system: the refusals of the
// folder, lock and file checks, the record's limits, flatc as an independent
// reader, the lock per network namespace and a full disk.
#include "mesh_vpn/native_home/linux/policy_journal.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "mesh_vpn/native_home/linux/schema/generated/native_policy_generated.h"
#include "support/flatc_tool.hpp"
#include "support/isolated_host.hpp"
#include "support/private_network.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

namespace fs = std::filesystem;
namespace fb = flatbuffers;
using platform::records::IpAddress;
using test_support::TempFolder;

// make_address throws on text that is no address, so a mistyped literal fails the test instead of
// giving an empty address.
IpAddress address(const char* text) {
    return asio::ip::make_address(text);
}

// The text of a route-class error, or the whole text of another.
std::string error_text(const errors::ServiceError& error) {
    if (const auto* route = std::get_if<errors::ServiceError::Route>(&error.kind)) return route->text;
    return errors::to_string(error);
}

// A record with a value other than zero in each field set here, one relay and one route of each
// family, and one route without a gateway, so a field lost on the way to the file or back shows up
// in a comparison.
NativePolicyRecord full_record() {
    NativePolicyRecord record;
    record.relays = {address("198.51.100.7"), address("2001:db8:5::9")};
    record.interface_index = 42;
    record.routing_table = 66;
    record.tunnel_name = "korvane0";
    record.routes = {{address("10.1.0.0"), 16, address("192.0.2.1"), 3, 5},
                     {address("2001:db8:7::"), 48, std::nullopt, 42, 5}};
    record.dns_guard = true;
    record.link_dns = true;
    return record;
}

// The largest record: 128 IPv6 relays and 192 IPv6 routes with gateways.
NativePolicyRecord largest_record() {
    // The counters are written in decimal but read as hexadecimal groups: i = 127 gives
    // 2001:db8::128, which is 0x128. The addresses still differ from one another, which is all the
    // record needs.
    NativePolicyRecord record;
    for (std::uint32_t i = 0; i < 128; ++i)
        record.relays.push_back(address(("2001:db8::" + std::to_string(i + 1)).c_str()));
    for (std::uint32_t i = 0; i < 192; ++i)
        record.routes.push_back(
            {address(("2001:db8:1:" + std::to_string(i) + "::").c_str()), 64, address("fe80::1"), 2, 100});
    return record;
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Removing the old entry first means that the new file takes over neither its mode nor its other
// links, and is not written through a symbolic link. The mode is set explicitly because the umask
// shapes the one a new file gets. The default, 0600, is a mode the journal's checks accept.
void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode = 0600) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
}

// A buffer built by hand, for records our writer would never produce.
std::vector<std::uint8_t> crafted(
    std::uint16_t version,
    const std::function<void(fb::FlatBufferBuilder&, std::vector<fb::Offset<schema::NativePolicyRelay>>&)>& relays) {
    // FlatBuffers can't build one table inside another, so the callback makes the relays first and
    // collects their offsets, then come the vector and the record around it. The proper identifier
    // is always added, so a refusal is due to the version or relays that the case chose.
    fb::FlatBufferBuilder builder;
    std::vector<fb::Offset<schema::NativePolicyRelay>> entries;
    relays(builder, entries);
    const auto vector = builder.CreateVector(entries);
    builder.Finish(schema::CreateNativePolicyRecord(builder, version, 66, 3, vector),
                   schema::NativePolicyRecordIdentifier());
    // Copied out, because the builder owns its memory and frees it on return.
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

class PolicyJournalTest : public ::testing::Test {
protected:
    // temp must stay above folder: members are initialized in the order of declaration, and folder
    // is made from temp's path. The folder itself is not created here; open_policy_journal does
    // that.
    TempFolder temp;
    fs::path folder = temp.path() / "native-policy";
};

TEST_F(PolicyJournalTest, WritesReadsAndRemovesTheRecordOfThisNamespace) {
    auto journal = open_policy_journal(folder);
    ASSERT_TRUE(journal) << error_text(journal.error());
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(journal->path.parent_path(), folder);
    // The inode number of the namespace file identifies the network namespace and is part of both
    // file names, so journals of several namespaces can share one folder. The path goes through
    // thread-self because on Linux each thread can be in a namespace of its own.
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/thread-self/ns/net", &ns), 0);
    EXPECT_EQ(journal->path.filename(), "native-policy-" + std::to_string(ns.st_ino) + ".fb");
    EXPECT_TRUE(fs::exists(folder / ("native-policy-" + std::to_string(ns.st_ino) + ".lock")));

    // No journal is a normal state: the read succeeds and holds an empty optional, which callers
    // must tell apart from an error.
    auto missing = read_policy_journal(journal->path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(write_policy_journal(*journal, full_record()));
    EXPECT_EQ(fs::status(journal->path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto read = read_policy_journal(journal->path);
    ASSERT_TRUE(read) << error_text(read.error());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, full_record());
    // Only the journal and its lock remain: the stage file was moved.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);

    // Each owner rewrites its own fields of the one record.
    ASSERT_TRUE(update_policy_journal(*journal, [](NativePolicyRecord& r) { r.routing_table = 70; }));
    ASSERT_TRUE(update_policy_journal(*journal, [](NativePolicyRecord& r) { r.dns_guard = true; }));
    read = read_policy_journal(journal->path);
    ASSERT_TRUE(read && read->has_value());
    // 70 survives the second update, whose callback didn't touch it, so an update starts from the
    // stored record and not from an empty one.
    EXPECT_EQ((*read)->routing_table, 70);
    EXPECT_TRUE((*read)->dns_guard);

    ASSERT_TRUE(remove_policy_journal(*journal));
    EXPECT_FALSE(fs::exists(journal->path));
    // Removing a journal that is already gone succeeds, so cleanup can be repeated.
    EXPECT_TRUE(remove_policy_journal(*journal));
}

// Decodes the written bytes with flatc and the schema, so a mistake that our encoder and decoder
// share can't hide. FlatBuffers doesn't store a scalar equal to its default, which is why fields
// that are zero are missing from the JSON.
TEST_F(PolicyJournalTest, FlatcReadsWhatWeWriteAndZeroFieldsAreLeftOut) {
    const auto bytes = encode_policy_record(full_record());
    ASSERT_TRUE(bytes);
    const auto schema = test_support::schema_file("native_home/linux/schema/native_policy");
    const auto json = test_support::flatc_decode(schema, *bytes);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["routing_table"], 66);
    EXPECT_EQ(json["interface_index"], 42);
    EXPECT_EQ(json["tunnel_name"], "korvane0");
    // Family 1 marks an IPv4 entry and 2 an IPv6 entry. An IPv4 address is stored as one number
    // with the first octet highest: 198, 51, 100, 7 are c6, 33, 64, 07.
    EXPECT_EQ(json["relays"][0]["family"], 1);
    EXPECT_EQ(json["relays"][0]["ipv4"], 0xc6336407u);  // 198.51.100.7
    EXPECT_EQ(json["relays"][1]["family"], 2);
    EXPECT_EQ(json["relays"][1]["ipv6"].size(), 16u);
    EXPECT_EQ(json["routes"][0]["gateway_ipv4"], 0xc0000201u);
    EXPECT_EQ(json["routes"][0]["prefix_length"], 16);
    EXPECT_EQ(json["routes"][1]["oif"], 42);
    // A route without a gateway has no gateway field at all, rather than a zero address.
    EXPECT_FALSE(json["routes"][1].contains("gateway_ipv6"));
    EXPECT_EQ(json["dns_guard"], true);

    NativePolicyRecord bare;
    bare.relays = {address("0.0.0.0")};
    const auto bare_bytes = encode_policy_record(bare);
    ASSERT_TRUE(bare_bytes);
    const auto bare_json = test_support::flatc_decode(schema, *bare_bytes);
    for (const char* field : {"routing_table", "interface_index", "tunnel_name", "routes", "dns_guard", "link_dns"})
        EXPECT_FALSE(bare_json.contains(field)) << field;
    EXPECT_FALSE(bare_json["relays"][0].contains("ipv4"));
    auto decoded = decode_policy_record(*bare_bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bare);
}

TEST_F(PolicyJournalTest, RefusesAnUntrustedFolder) {
    // make prepares the folder at the given path with a single defect; name identifies the case
    // when a check fails.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"mode 0750", [](const fs::path& path) { fs::create_directory(path), ::chmod(path.c_str(), 0750); }},
        {"another owner",
         [](const fs::path& path) {
             fs::create_directory(path);
             ::chmod(path.c_str(), 0700);
             // Handing a folder to another user needs the right to change owners, so without it
             // this case fails here and not at the check. The group value -1 leaves the group as
             // it is.
             ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
         }},
        {"symbolic link",
         [](const fs::path& path) {
             // The target has the right mode and owner, which leaves the link itself as the reason
             // for the refusal.
             fs::create_directory(path.string() + "-real");
             ::chmod((path.string() + "-real").c_str(), 0700);
             fs::create_directory_symlink(path.string() + "-real", path);
         }},
    };
    for (const auto& c : cases) {
        // A new parent folder for each case, so neither the folder nor the "-real" target of an
        // earlier case is in the way.
        TempFolder scratch;
        const auto path = scratch.path() / "native-policy";
        c.make(path);
        auto journal = open_policy_journal(path);
        ASSERT_FALSE(journal) << c.name;
        EXPECT_EQ(error_text(journal.error()), kInvalidPolicyJournalText) << c.name;
    }
}

TEST_F(PolicyJournalTest, RefusesUntrustedOrMalformedFiles) {
    auto journal = open_policy_journal(folder);
    ASSERT_TRUE(journal);
    const auto good = encode_policy_record(full_record()).value();
    // Extends a copy of the good record with zeros; good itself stays as it is for the other
    // cases. A FlatBuffer is read from its start, so a padded one could still be decoded, and the
    // length has to be checked separately.
    auto padded = [&](std::size_t size) {
        auto bytes = good;
        bytes.resize(size, 0);
        return bytes;
    };
    const auto v4 = [](fb::FlatBufferBuilder& b, std::vector<fb::Offset<schema::NativePolicyRelay>>& out) {
        out.push_back(schema::CreateNativePolicyRelay(b, 1, 0x01020304));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // Each case differs from an acceptable file in one point. 7 bytes are less than the 8 that
    // hold the root offset and the identifier. "no version" passes 0, the default, which
    // FlatBuffers leaves out of the buffer.
    const Case cases[] = {
        {"two links",
         [&](const fs::path& path) {
             write_bytes(path, good);
             // The content and mode are right; the second name raises the file's link count to 2.
             fs::create_hard_link(path, path.string() + ".second");
         }},
        {"mode 0644", [&](const fs::path& path) { write_bytes(path, good, 0644); }},
        {"symbolic link",
         [&](const fs::path& path) {
             write_bytes(path.string() + ".real", good);
             fs::create_symlink(path.string() + ".real", path);
         }},
        {"7 bytes",
         [&](const fs::path& path) { write_bytes(path, std::vector<std::uint8_t>(good.begin(), good.begin() + 7)); }},
        {"65,537 bytes", [&](const fs::path& path) { write_bytes(path, padded(65537)); }},
        // The file is the whole record: nothing may follow it.
        {"padded to 65,536 bytes", [&](const fs::path& path) { write_bytes(path, padded(65536)); }},
        {"one byte more",
         [&](const fs::path& path) {
             auto bytes = good;
             bytes.push_back(0x01);
             write_bytes(path, bytes);
         }},
        // Read without waiting for a writer.
        {"FIFO", [&](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [&](const fs::path& path) { fs::create_directory(path); }},
        {"another identifier",
         [&](const fs::path& path) {
             auto bytes = good;
             // In a FlatBuffer the first four bytes are the root offset and the next four the
             // identifier, so this changes the identifier's first character and leaves the rest
             // readable.
             bytes[4] = 'X';
             write_bytes(path, bytes);
         }},
        {"version 2", [&](const fs::path& path) { write_bytes(path, crafted(2, v4)); }},
        {"no version", [&](const fs::path& path) { write_bytes(path, crafted(0, v4)); }},
        {"129 relays",
         [&](const fs::path& path) {
             write_bytes(path, crafted(1, [](auto& b, auto& out) {
                             // One relay more than the 128 of the largest record, each valid and
                             // different, so the count is what gets refused.
                             for (int i = 0; i < 129; ++i)
                                 out.push_back(schema::CreateNativePolicyRelay(b, 1, 0x0a000001u + i));
                         }));
         }},
        {"IPv4 entry with ipv6",
         [&](const fs::path& path) {
             write_bytes(path, crafted(1, [](auto& b, auto& out) {
                             // The octets not given are zero, so this is the complete address
                             // 2001::. The entry is wrong because family 1 may not carry ipv6
                             // bytes beside its number.
                             const std::uint8_t octets[16] = {0x20, 1};
                             out.push_back(schema::CreateNativePolicyRelay(b, 1, 1, b.CreateVector(octets, 16)));
                         }));
         }},
        {"IPv6 entry of 15 bytes",
         [&](const fs::path& path) {
             write_bytes(path, crafted(1, [](auto& b, auto& out) {
                             // One byte short of an IPv6 address; the reader must check the length
                             // before it copies 16 bytes.
                             const std::uint8_t octets[15] = {0x20, 1};
                             out.push_back(schema::CreateNativePolicyRelay(b, 2, 0, b.CreateVector(octets, 15)));
                         }));
         }},
        {"IPv6 entry with ipv4",
         [&](const fs::path& path) {
             write_bytes(path, crafted(1, [](auto& b, auto& out) {
                             const std::uint8_t octets[16] = {0x20, 1};
                             // The mirror of the IPv4 case: 16 correct bytes, but the number 7 in
                             // the field that belongs to the other family.
                             out.push_back(schema::CreateNativePolicyRelay(b, 2, 7, b.CreateVector(octets, 16)));
                         }));
         }},
        {"family 0",
         [&](const fs::path& path) {
             write_bytes(path,
                         crafted(1, [](auto& b, auto& out) { out.push_back(schema::CreateNativePolicyRelay(b, 0)); }));
         }},
    };
    for (const auto& c : cases) {
        // Clears what the last case left, including its ".second" or ".real" file. The lock file
        // stays, because the open journal still holds it. remove_all is needed for the case that
        // makes a directory.
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() != ".lock") fs::remove_all(entry.path());
        c.make(journal->path);
        auto read = read_policy_journal(journal->path);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(error_text(read.error()), kInvalidPolicyJournalText) << c.name;
    }
}

TEST_F(PolicyJournalTest, RefusesRecordsBeyondItsLimits) {
    auto journal = open_policy_journal(folder);
    ASSERT_TRUE(journal);
    NativePolicyRecord record;
    for (std::uint32_t i = 0; i < 129; ++i)
        record.relays.push_back(IpAddress(asio::ip::address_v4(0x0a000001u + i)));
    auto written = write_policy_journal(*journal, record);
    ASSERT_FALSE(written);
    EXPECT_EQ(error_text(written.error()), kInvalidPolicyJournalText);
    // The refusal comes before the journal's file is made, so a record that is too large leaves
    // nothing to recover from.
    EXPECT_FALSE(fs::exists(journal->path));

    // The largest record fits and passes the reader's table limit.
    record = largest_record();
    // Each relay and each route is a table of its own, and the record is one more: 128 + 192 + 1 =
    // 321 tables that the reader's verification has to allow.
    ASSERT_TRUE(write_policy_journal(*journal, record));
    auto read = read_policy_journal(journal->path);
    ASSERT_TRUE(read) << error_text(read.error());
    EXPECT_EQ(**read, record);
    // A 193rd route is refused by the encoder itself, without a file being involved.
    record.routes.push_back(record.routes.front());
    EXPECT_FALSE(encode_policy_record(record));
}

TEST_F(PolicyJournalTest, TheLockIsPerNamespaceAndAcceptsOnlyItsOwnFile) {
    auto first = open_policy_journal(folder);
    ASSERT_TRUE(first);
    // The second open comes from the same process and is still refused, so the lock belongs to the
    // open file and not to the process. The text differs from that of a malformed journal, so a
    // caller can tell a policy in use from a damaged one.
    auto second = open_policy_journal(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(error_text(second.error()), kPolicyLifetimeActiveText);

    // A duplicate of the holder's descriptor shares its lock.
    auto lock_path = first->path;
    lock_path.replace_extension("lock");
    // fcntl makes a new descriptor for the same open file, which is why the lock already held is
    // no conflict. The OwnedFd passed in owns the duplicate, so first keeps its own descriptor.
    auto shared = open_policy_journal(folder, platform::io::OwnedFd(::fcntl(first->lock.get(), F_DUPFD_CLOEXEC, 0)));
    EXPECT_TRUE(shared) << error_text(shared.error());

    // Another file that passes the owner, mode, type and link checks.
    const auto other = temp.path() / "other.lock";
    write_bytes(other, std::vector<std::uint8_t>{});
    // Nobody holds this file's lock and its attributes are right, so the refusal shows that a
    // descriptor passed in must also refer to the lock file of this folder and namespace.
    auto foreign = open_policy_journal(folder, platform::io::OwnedFd(::open(other.c_str(), O_RDWR | O_CLOEXEC)));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(error_text(foreign.error()), kInvalidPolicyJournalText);

    // first still holds its lock here. The other namespace has another inode number, so the same
    // folder gives it a different lock file and journal, and the open succeeds.
    const auto skipped = test_support::in_private_network([&] {
        auto elsewhere = open_policy_journal(folder);
        ASSERT_TRUE(elsewhere) << error_text(elsewhere.error());
        EXPECT_NE(elsewhere->path, first->path);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(PolicyJournalDisk, AFullDiskKeepsThePreviousFile) {
    const auto skipped = test_support::in_isolated_host([] {
        const fs::path folder = "/run/korvane-vpn";
        fs::create_directory(folder);
        // mode=0700 satisfies the folder check. The 16 KiB have room for the small record, but not
        // for the largest one beside it, so the second write runs out of space while the first
        // journal is in place.
        ASSERT_EQ(::mount("journal", folder.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0);
        auto journal = open_policy_journal(folder);
        ASSERT_TRUE(journal) << error_text(journal.error());
        ASSERT_TRUE(write_policy_journal(*journal, full_record()));
        const auto before = read_bytes(journal->path);

        auto written = write_policy_journal(*journal, largest_record());
        ASSERT_FALSE(written);
        // The service error carries the system error that caused it; ENOSPC shows that the write
        // failed for lack of space and not at a limit of the record.
        const auto* io = errors::source(written.error());
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->code.value(), ENOSPC);
        // The new record goes to a stage file and replaces the journal only when complete, so a
        // failed write leaves the old bytes untouched.
        EXPECT_EQ(read_bytes(journal->path), before);
        // The journal and its lock: the unfinished stage file was removed, or it would go on
        // taking up space on the full disk.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux
