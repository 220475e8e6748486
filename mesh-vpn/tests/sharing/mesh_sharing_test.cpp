// The relay client's engine as the sharing link drives it: two engines
// joined by an in-memory link in place of the relay client's session send,
// their frames reaching each other through the inbox's file-transfer item,
// move a file end to end; the engine's snapshot and failure codes as the
// sharing session reads them.
#include "mesh_vpn/sharing/link/mesh_sharing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mesh_vpn/sharing/link/sharing_link.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/sharing_stand_ins.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = korvane::platform::runtime;
namespace mesh = korvane::mesh_vpn::mesh;
namespace link = korvane::mesh_vpn::sharing::link;
namespace lanes = korvane::corvat::file_transfer::lanes;
using namespace korvane::mesh_vpn::sharing;
using korvane::test_support::identity_text_of_seed;

const std::string kAlice = identity_text_of_seed(11);
const std::string kBob = identity_text_of_seed(12);

rt::Task<lanes::LaneSendResult> hand_over(rt::mpsc::Sender<mesh::FileTransferFrame> to, std::string from,
                                          std::vector<std::uint8_t> frame) {
    auto put = to.send(mesh::FileTransferFrame{std::move(from), std::move(frame)});
    auto sent = co_await std::move(put);
    if (!sent) co_return std::unexpected(std::string("peer gone"));
    co_return lanes::LaneSendResult{};
}

// Each end's frames go into the other's inbox item channel.
lanes::LaneSend send_to(rt::mpsc::Sender<mesh::FileTransferFrame> to, std::string from) {
    return [to = std::move(to), from = std::move(from)](std::string, std::vector<std::uint8_t> frame) {
        return hand_over(to, from, std::move(frame));
    };
}

struct QuietObserver final : link::TransferObserver {
    void offer_arrived(const TransferId&, const korvane::corvat::file_transfer::context::TransferEntry&) override {}
    void download_verified(const TransferId&) override {}
    void transfers_changed() override {}
};

struct Ends {
    std::shared_ptr<link::LinkEngine> alice;
    std::shared_ptr<link::LinkEngine> bob;
};

rt::Task<Ends> start_pair() {
    auto [to_alice, alice_frames] = rt::mpsc::channel<mesh::FileTransferFrame>(mesh::kFileTransferQueueCapacity);
    auto [to_bob, bob_frames] = rt::mpsc::channel<mesh::FileTransferFrame>(mesh::kFileTransferQueueCapacity);
    auto observer = std::make_shared<QuietObserver>();
    auto alice = link::start_relay_link_engine(send_to(to_bob, kAlice), "alice", std::move(alice_frames), observer,
                                               link::sharing_engine_timings(), rt::system_clock());
    auto bob = link::start_relay_link_engine(send_to(to_alice, kBob), "bob", std::move(bob_frames), observer,
                                             link::sharing_engine_timings(), rt::system_clock());
    EXPECT_TRUE(alice && bob);
    co_return Ends{alice.value_or(nullptr), bob.value_or(nullptr)};
}

std::optional<Transfer> find(link::LinkEngine& engine, const TransferId& id) {
    for (auto& transfer : engine.snapshot())
        if (transfer.id == id) return transfer;
    return std::nullopt;
}

TEST(RelayLinkEngine, CarriesAFileBetweenTwoEnginesAndAnswersWithTheSessionsCodes) {
    korvane::test_support::TempFolder folder;
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "link-engine"));
    auto started = runtime.block_on(start_pair());
    ASSERT_TRUE(started && started->alice && started->bob);
    auto& [alice, bob] = *started;
    alice->set_peers(std::make_shared<TransferPeerSet>(TransferPeerSet{kBob}), 2);
    bob->set_peers(std::make_shared<TransferPeerSet>(TransferPeerSet{kAlice}), 2);

    EXPECT_EQ(alice->offer_file(kAlice, korvane::test_support::source_in(folder.path())).error(), 43) << "not a peer";
    auto offered = alice->offer_file(kBob, korvane::test_support::source_in(folder.path()));
    ASSERT_TRUE(offered);
    ASSERT_TRUE(korvane::test_support::eventually([&] {
        const auto seen = find(*bob, *offered);
        return seen && seen->incoming == 1 && seen->phase == 4;
    }));
    EXPECT_EQ(find(*bob, *offered)->peer, kAlice);
    EXPECT_EQ(find(*bob, *offered)->file_name, "outgoing.txt");

    const fs::path received = folder.path() / "received.txt";
    auto file = [&] {
        return korvane::platform::io::OwnedFd(::open(received.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    EXPECT_EQ(bob->accept_offer(kAlice, TransferId{1}, file()), 49) << "no such transfer";
    ASSERT_EQ(bob->accept_offer(kAlice, *offered, file()), kEngineOk);
    EXPECT_EQ(bob->accept_offer(kAlice, *offered, file()), 50) << "already accepted";
    ASSERT_TRUE(korvane::test_support::eventually([&] { return find(*bob, *offered)->phase == 7; }));
    ASSERT_EQ(bob->commit_download(kAlice, *offered, true), kEngineOk);
    ASSERT_TRUE(korvane::test_support::eventually([&] { return find(*alice, *offered)->phase == 0; }));
    std::stringstream content;
    content << std::ifstream(received).rdbuf();
    EXPECT_EQ(content.str(), "hello");
    EXPECT_EQ(find(*alice, *offered)->transferred_bytes, 5u);

    for (auto* engine : {&alice, &bob}) {
        (*engine)->stop(link::kEngineStopCode);
        auto ended = runtime.block_on((*engine)->join());
        ASSERT_TRUE(ended);
        EXPECT_TRUE(*ended);
    }
}

}  // namespace
