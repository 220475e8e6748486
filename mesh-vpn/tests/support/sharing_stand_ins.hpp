// Stand-ins of the sharing session's neighbours: a file-transfer engine
// whose answers a test sets and whose calls it reads, and the window's
// transfer-table upkeep reduced to what the sharing tests look at.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvat/file_transfer/io/transfer_source.hpp"
#include "mesh_vpn/sharing/link_context/sharing_mesh.hpp"
#include "mesh_vpn/sharing/session/sharing_state.hpp"

namespace korvane::test_support {

using namespace mesh_vpn::sharing;
using mesh_vpn::sharing::link::LinkEngine;

// An engine whose answers the test sets and whose calls it reads.
struct ScriptedEngine : LinkEngine {
    std::uint8_t answer = kEngineOk;
    std::vector<Transfer> transfers;
    std::vector<std::string> calls;
    platform::io::OwnedFd download;
    std::shared_ptr<const TransferPeerSet> peers;
    // The first offer is {9}, the next ones count up in the second byte.
    TransferId next_offer{9};

    std::expected<TransferId, std::uint8_t> offer_file(const std::string& recipient, FileSource) override {
        calls.push_back("offer " + recipient);
        if (answer != kEngineOk) return std::unexpected(answer);
        const TransferId offered = next_offer;
        ++next_offer[1];
        return offered;
    }
    std::uint8_t accept_offer(const std::string&, const TransferId&, platform::io::OwnedFd file) override {
        calls.push_back("accept");
        if (answer == kEngineOk) download = std::move(file);
        return answer;
    }
    std::uint8_t decline_offer(const std::string&, const TransferId&, std::uint8_t reason) override {
        calls.push_back("decline " + std::to_string(reason));
        return answer;
    }
    std::uint8_t cancel_transfer(const std::string&, const TransferId&) override {
        calls.push_back("cancel");
        return answer;
    }
    std::uint8_t commit_download(const std::string&, const TransferId&, bool saved) override {
        calls.push_back(saved ? "commit saved" : "commit failed");
        return answer;
    }
    void set_peers(std::shared_ptr<const TransferPeerSet> set, std::uint8_t reason) override {
        calls.push_back("peers " + std::to_string(reason));
        peers = std::move(set);
    }
    void set_visibility(bool visible) override { calls.push_back(visible ? "visible" : "hidden"); }
    void stop(std::uint8_t code) override { calls.push_back("stop " + std::to_string(code)); }
    platform::runtime::Task<std::expected<void, std::string>> join() override {
        co_return std::expected<void, std::string>{};
    }
    std::vector<Transfer> snapshot() override { return transfers; }
};

// The window's transfer-table upkeep, reduced to what these tests read.
struct StandInKeeper : TransferTableKeeper {
    void keep_live(SharingTables& tables, SharingSession& session, const Transfer& transfer) override {
        std::erase_if(session.transfers, [&](const Transfer& t) { return t.id == transfer.id; });
        session.transfers.push_back(transfer);
        tables.known_transfers.insert_or_assign(
            transfer.id, KnownTransfer{transfer.peer, transfer.file_name, ++order, transfer.total_bytes});
    }
    void record_end(SharingTables& tables, SharingSession& session, const Transfer& transfer, std::uint8_t code,
                    std::vector<std::filesystem::path>& cleanup) override {
        if (tables.ended_rows.contains(transfer.id)) return;
        std::erase_if(session.transfers, [&](const Transfer& t) { return t.id == transfer.id; });
        tables.ended_rows[transfer.id] = build_transfer_row(transfer, std::nullopt, code);
        tables.history.push_back(transfer.id);
        if (const auto found = session.downloads_in_progress.find(transfer.id);
            found != session.downloads_in_progress.end()) {
            cleanup.push_back(found->second.partial);
            session.downloads_in_progress.erase(found);
        }
    }
    void end_session(SharingTables&, SharingSession&, std::uint8_t reason) override { ended.push_back(reason); }
    std::int64_t order = 0;
    std::vector<std::uint8_t> ended;
};

// A five-byte file "outgoing.txt" in `folder`, opened to offer.
inline FileSource source_in(const std::filesystem::path& folder) {
    const auto path = folder / "outgoing.txt";
    std::ofstream(path) << "hello";
    return std::move(*corvat::file_transfer::io::open_transfer_source(
        platform::io::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), "outgoing.txt", std::nullopt));
}

}  // namespace korvane::test_support
