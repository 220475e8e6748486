// The recovery journal as a later start reads it: the record decoder, and
// the file reader over the same bytes in a file of the service's own
// (owner, mode 0600, one link). Both must agree, and a record that reads
// must write the same bytes back.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "harness/round_trip.hpp"
#include "mesh_vpn/native_home/linux/policy_journal.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux;
using korvane::fuzz::Input;

korvane::platform::records::IpAddress address(const char* text) {
    return asio::ip::make_address(text);
}

std::optional<Input> write_record(const NativePolicyRecord& record) {
    auto bytes = encode_policy_record(record);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// One file per process, rewritten for every input. The path is never
// destroyed: the handler that removes the file at exit runs after the
// destructors of statics made before it was registered.
const std::filesystem::path& journal_path() {
    static const std::filesystem::path& path = *new std::filesystem::path([] {
        const char* folder = std::getenv("TMPDIR");
        auto made = std::filesystem::path(folder != nullptr ? folder : "/tmp") /
                    ("korvane-journal-fuzz-" + std::to_string(::getpid()) + ".fb");
        std::atexit([] { std::filesystem::remove(journal_path()); });
        return made;
    }());
    return path;
}

bool put_file(std::span<const std::uint8_t> bytes) {
    const auto& path = journal_path();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    ::close(fd);
    return written == bytes.size();
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    NativePolicyRecord full;
    full.relays = {address("198.51.100.7"), address("2001:db8:5::9")};
    full.interface_index = 42;
    full.routing_table = 66;
    full.tunnel_name = "korvane0";
    full.routes = {{address("10.1.0.0"), 16, address("192.0.2.1"), 3, 5},
                   {address("2001:db8:7::"), 48, std::nullopt, 42, 5},
                   {address("2001:db8:8::"), 48, address("fe80::1"), 42, 0}};
    full.dns_guard = true;
    full.link_dns = true;
    NativePolicyRecord plain;
    plain.relays = {address("203.0.113.9")};
    NativePolicyRecord routes_only;
    routes_only.routes = {{address("0.0.0.0"), 0, std::nullopt, 7, 0}};
    std::vector<Input> out;
    for (const auto& record : {full, plain, routes_only, NativePolicyRecord{}})
        out.push_back(seed_of(encode_policy_record(record)));
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto decoded = decode_policy_record(input);
    if (decoded) {
        korvane::fuzz::require(decoded->relays.size() <= kMaxJournalRelays);
        korvane::fuzz::require(decoded->routes.size() <= kMaxJournalRoutes);
        korvane::fuzz::require_stable(*decoded, write_record,
                                      [](const Input& bytes) { return decode_policy_record(bytes); });
    }
    if (size <= kMaxJournalBytes + 1 && put_file(input)) {
        const auto read = read_policy_journal(journal_path());
        korvane::fuzz::require(static_cast<bool>(read) == static_cast<bool>(decoded));
        if (read) korvane::fuzz::require(read->has_value() && **read == *decoded);
    }
    return 0;
}
