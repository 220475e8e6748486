// The Home directory on the host, driven pass by pass on a manual clock with
// a real device registry and admission table: who is listed to whom (and
// with which sharing value and role) for the kinds of client there are,
// the file-sharing setting switched off and on, introductions of hidden
// clients and their two bounds, departures of a client admitted anew, the
// quiet second pass, the send bound and the task's ends. Every frame the
// host sends is read back with the client's own reader.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh_vpn/home_runtime/directory/home_directory.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "vpn_messages/home_control_values.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {
namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
namespace vm = vpn_messages;
using namespace std::chrono_literals;
using test_support::identity_text_of_seed;

// The host's own identity comes from this seed: the registry is loaded under it, the relay link
// reports it, and the client's reader checks frames against it. Test clients use other seeds.
constexpr std::uint8_t kHostSeed = 250;
constexpr std::string_view kLogTarget = "mesh_vpn::home_runtime::directory";

// One client to set up. enrolled decides whether set_up puts it in the registry; it is admitted
// either way, so {.seed = 4, .enrolled = false} is admitted but unregistered.
struct TestClient {
    std::uint8_t seed = 0;
    bool enrolled = true;
    bool reads_directories = true;
    bool hidden = false;
    bool by_password = false;
    std::uint8_t session = 0;  // 0: the seed
};

// A frame one recipient received, read with the client's reader.
struct Received {
    std::uint8_t recipient = 0;
    vm::HomeDirectoryForClient frame;
};

// Live endpoint check of the host's relay link: always live.
class LiveLink final : public authz::HomePeerLink {
public:
    explicit LiveLink(std::string identity) : identity_(std::move(identity)) {}
    const std::string& peer_identity() const override { return identity_; }
    // The binding is ignored, so a request refused in these tests is refused for some other reason
    // than a dead link.
    std::expected<void, errors::ServiceError> check_live_endpoint(const authz::HomeEndpointBinding&) const override {
        return {};
    }

private:
    std::string identity_;
};

// Stands in for the network: it keeps each frame in send order and can hold up the sends to chosen
// recipients. It shares the test's manual clock, so a held send ends only when a test moves that
// clock or the caller gives up on it.
class RecordingSender final : public DirectorySender {
public:
    explicit RecordingSender(std::shared_ptr<rt::ManualClock> clock) : clock_(std::move(clock)) {}

    rt::Task<std::expected<void, errors::ServiceError>> send(const DirectoryClient& recipient,
                                                             vm::Bytes frame) override {
        // Recorded before the stall, so a frame whose send is later cut off still shows up in
        // sent. The slow-send test relies on this when it counts two frames.
        sent.emplace_back(*recipient.identity, std::move(frame));
        if (stalled.contains(*recipient.identity)) {
            // Six seconds outlasts the send bound, which the log reports as 5000 ms. Advancing the
            // clock by the bound therefore leaves this sleep unfinished, and the bound alone ends
            // the send.
            rt::Task<void> stall = clock_->sleep(6s);
            co_await std::move(stall);
        }
        co_return std::expected<void, errors::ServiceError>{};
    }

    // Pairs of recipient identity and raw frame. take() decodes and empties it, so each frame is
    // seen by one reader only.
    std::vector<std::pair<std::string, vm::Bytes>> sent;
    std::set<std::string> stalled;

private:
    std::shared_ptr<rt::ManualClock> clock_;
};

class HomeDirectoryTest : public ::testing::Test {
protected:
    // Builds a new registry, admission table and directory. The clock, hub and sender are fixture
    // members that are not rebuilt, so when a test calls this again the sharing flag and any
    // unread frames carry over from the previous round.
    void SetUp() override {
        // A fresh registry folder each time, for tests that set up again.
        const auto where = folder.path() / std::to_string(rounds++);
        std::filesystem::create_directories(where);
        auto loaded =
            HomeDeviceRegistry::load(identity_text_of_seed(kHostSeed), {where / "devices.fb", where / "pending.fb"});
        ASSERT_TRUE(loaded);
        registry = *loaded;
        config::AppConfig config;
        config.mode = config::VpnMode::gateway;
        admission = admission::new_admission_context(config, false,
                                                     admission::password_access::new_password_protection(clock), clock);
        context = {hub, registry, admission, sender};
        directory = std::make_unique<HomeDirectory>(context);
    }

    // Registers a device and confirms it at once, since confirmation must quote the same pairing
    // id and request id. The ids are filled from the seed: seed 1 gives pairing bytes of 1 and
    // request bytes of 101.
    void enroll(std::uint8_t n) {
        DeviceRecord record;
        record.client_identity = identity_text_of_seed(n);
        record.display_name = "Device " + std::to_string(n);
        record.pairing_id.fill(n);
        record.confirmation_request_id.fill(static_cast<std::uint8_t>(n + 100));
        ASSERT_TRUE(registry->register_device(record));
        ASSERT_TRUE(
            registry->confirm_device(record.client_identity, record.pairing_id, record.confirmation_request_id));
    }

    // The session key is filled with the client's session number, or with its seed when that is 0.
    // admit() and request() both build their bindings here, so a request matches the admitted
    // session as long as the client was admitted without a session of its own.
    static authz::PeerSessionBinding binding_of(const TestClient& client) {
        authz::PeerSessionBinding binding;
        binding.session_key.fill(client.session ? client.session : client.seed);
        return binding;
    }

    // Puts a client straight into the admission table, without running an admission exchange.
    // Calling it again for the same seed with another session number models a client that comes
    // back, as with seed 2 and session 42.
    admission::AdmissionEntryPtr admit(const TestClient& client) {
        using namespace admission;
        vm::HomeAdmissionRequest request{.attempt_id = test_support::attempt(client.seed)};
        // The introduction capability bit is what makes a client a reader of directories. Without
        // it the client can still be listed to others but is sent no frame.
        request.supported_capabilities =
            vm::kHomeCapabilities | (client.reads_directories ? kIntroductionCapability : 0);
        // Hidden is set twice, here in the request that the admission record is built from and
        // below in the lease's sharing_visibility. Keep the two in step.
        request.sharing_hidden = client.hidden;
        authz::HomeLeaseRecord lease_record;
        // The session id takes the same byte as the session key in binding_of, so one number
        // stands for the whole session in a test.
        lease_record.home_session_id.fill(client.session ? client.session : client.seed);
        auto binding = binding_of(client);
        // Expiry is measured on the manual clock. The one test that advances it moves by the send
        // bound, far less than an hour, so no lease runs out midway.
        binding.session_expiry = clock->now() + 1h;
        auto record = std::make_shared<home_admission::HomeAdmissionRecord>(request, lease_record.home_session_id, 0);
        std::optional<PasswordProof> proof;
        if (client.by_password) proof = PasswordProof{};
        auto lease = std::make_shared<HomeAdmissionLease>(HomeAdmissionLease{
            authz::create_active_home_authorization(clock, lease_record, binding), client.by_password, proof,
            std::make_shared<AddressLease>(std::move(*allocate_vpn_host_address(admission->address_pool()))), record});
        *lease->sharing_visibility->write() = client.hidden ? 1 : 0;
        auto entry = std::make_shared<AdmissionEntry>(test_support::admission_identity(client.seed), lease,
                                                      admission_clock_millis(*admission));
        test_support::insert_admitted(*admission, entry);
        return entry;
    }

    // Enrolls each client before admitting it, and sends nothing by itself: a test sees frames
    // only after pass() or another call into the directory.
    void set_up(const std::vector<TestClient>& clients) {
        for (const auto& client : clients) {
            if (client.enrolled) enroll(client.seed);
            admit(client);
        }
    }

    // Turns an identity text back into its seed through a table of seeds 1 to 255 built on first
    // use. An unknown identity gives 0, which is why 0 is not usable as a client seed.
    static std::uint8_t seed_of(const std::string& identity) {
        static const auto seeds = [] {
            std::map<std::string, std::uint8_t> out;
            for (int n = 1; n < 256; ++n)
                out[identity_text_of_seed(static_cast<std::uint8_t>(n))] = static_cast<std::uint8_t>(n);
            return out;
        }();
        const auto it = seeds.find(identity);
        return it == seeds.end() ? 0 : it->second;
    }

    // Runs one pass to its end. It does not suit a stalled recipient, because nothing would
    // advance the manual clock while block_on waits; such a test spawns the pass instead.
    void pass() { ASSERT_TRUE(runtime.block_on(directory->rebuild_and_send())); }

    // Every frame sent since the last call, read back; a frame the client
    // reader refuses fails the test.
    std::vector<Received> take() {
        std::vector<Received> out;
        for (auto& [identity, frame] : sender->sent) {
            const std::uint8_t seed = seed_of(identity);
            // Decoded as the recipient would, with its own identity and the host's, so a frame
            // built for the wrong client or host is put to the reader's own checks.
            auto read = vm::decode_home_directory_for_client(frame, identity, identity_text_of_seed(kHostSeed));
            EXPECT_TRUE(read) << "frame to " << int(seed) << ": " << (read ? "" : vm::to_string(read.error()));
            if (read) out.push_back({seed, std::move(*read)});
        }
        // Cleared whether or not every frame could be read, so a bad frame fails one call and does
        // not come back in the next.
        sender->sent.clear();
        return out;
    }

    // The directory each recipient received: its sharing value and the
    // seeds it lists.
    std::map<std::uint8_t, std::pair<vm::HomeSharingState, std::vector<std::uint8_t>>> directories() {
        // Keyed by recipient: if one client received two directories since the last take, the
        // later one wins. Tests that care about both, such as the departure test, go through
        // take() instead. Introduction results are dropped here.
        std::map<std::uint8_t, std::pair<vm::HomeSharingState, std::vector<std::uint8_t>>> out;
        for (const auto& item : take()) {
            const auto* dir = std::get_if<vm::HomeDirectory>(&item.frame);
            if (!dir) continue;
            std::vector<std::uint8_t> seeds;
            for (const auto& member : dir->members)
                seeds.push_back(seed_of(member.identity));
            // Sorted by seed because the order of members in a frame need not follow the seeds,
            // while the expected lists are written in ascending order.
            std::sort(seeds.begin(), seeds.end());
            out[item.recipient] = {dir->sharing, seeds};
        }
        return out;
    }

    // An introduction request from `from` to `to` on a live endpoint.
    DirectoryLaneMessage request(std::uint8_t from, std::uint8_t to, std::uint8_t id = 1) {
        vm::IntroductionRequestId request_id{};
        request_id.fill(id);
        auto frame = vm::encode_introduction_request(request_id, identity_text_of_seed(to));
        EXPECT_TRUE(frame);
        // Only the seed is set, so the binding carries the default session. A client admitted
        // under a session number of its own would not match this request.
        TestClient client{.seed = from};
        auto binding = binding_of(client);
        binding.session_expiry = clock->now() + 1h;
        auto endpoint = std::make_shared<authz::HomeEndpointBinding>(
            authz::HomeEndpointBinding{binding, {rt::watch::channel<bool>(true).second, nullptr}, link});
        return {identity_text_of_seed(from), frame ? *frame : vm::Bytes{}, endpoint};
    }

    // The introduction result `from` received, if any.
    std::optional<std::optional<vm::IntroductionRefusal>> answer(std::uint8_t from) {
        // Has two levels: an empty outer value means no result arrived, an empty inner value means
        // granted. It drains every frame, including directories sent along with the result, so a
        // test that needs both must call take() itself.
        for (const auto& item : take()) {
            if (const auto* result = std::get_if<vm::HomeIntroductionResult>(&item.frame);
                result && item.recipient == from)
                return result->refusal;
        }
        return std::nullopt;
    }

    // The assertion covers the call, not the outcome. A refused or malformed request also counts
    // as a successful call, so the outcome has to be read with answer() or from the counters.
    void introduce(std::uint8_t from, std::uint8_t to) {
        ASSERT_TRUE(runtime.block_on(directory->answer_introduction(request(from, to))));
    }

    // Declared first and so destroyed last, after the registry that was loaded from files inside
    // it.
    test_support::TempFolder folder;
    int rounds = 0;
    // Must stay ahead of the hub and the sender, whose initializers below take this clock; members
    // are initialized in the order they are declared.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::Runtime runtime{rt::Runtime::current_thread("directory")};
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub(clock);
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>(clock);
    std::shared_ptr<authz::HomePeerLink> link = std::make_shared<LiveLink>(identity_text_of_seed(kHostSeed));
    HomeDeviceRegistryPtr registry;
    admission::AdmissionContextPtr admission;
    HomeDirectoryContext context;
    std::unique_ptr<HomeDirectory> directory;
};

using S = vm::HomeSharingState;
using R = vm::IntroductionRefusal;
// The result one client received: none, granted (no refusal) or refused.
using Answer = std::optional<std::optional<R>>;
// Built in place because returning a bare nullopt would empty the outer optional, which means that
// no answer came at all.
Answer granted() {
    return Answer(std::in_place, std::nullopt);
}
Answer refused(R reason) {
    return Answer(std::in_place, reason);
}
using Seen = std::map<std::uint8_t, std::pair<S, std::vector<std::uint8_t>>>;

// seen names exactly the clients that should be sent a directory. A client left out of it must
// receive none, which differs from receiving an empty list.
struct ListingCase {
    std::string name;
    std::vector<TestClient> clients;
    bool sharing_on = true;
    Seen seen;
};

TEST_F(HomeDirectoryTest, EachKindOfClientSeesWhatItShould) {
    const std::vector<ListingCase> cases = {
        {"no clients", {}, true, {}},
        {"two paired devices see each other",
         {{.seed = 1}, {.seed = 2}},
         true,
         {{1, {S::Available, {2}}}, {2, {S::Available, {1}}}}},
        // Listed to the others, never sent a frame.
        {"a device without the directory capability",
         {{.seed = 1}, {.seed = 2, .reads_directories = false}},
         true,
         {{1, {S::Available, {2}}}}},
        {"a password client",
         {{.seed = 1}, {.seed = 3, .enrolled = false, .by_password = true}},
         true,
         {{1, {S::Available, {}}}, {3, {S::NotOffered, {}}}}},
        {"a hidden device is not listed",
         {{.seed = 1}, {.seed = 2, .hidden = true}},
         true,
         {{1, {S::Available, {}}}, {2, {S::Available, {1}}}}},
        // Admitted, but not on the registry's allow list: neither listed nor sent.
        {"an unregistered paired device",
         {{.seed = 1}, {.seed = 4, .enrolled = false}},
         true,
         {{1, {S::Available, {}}}}},
        {"sharing off",
         {{.seed = 1}, {.seed = 2}, {.seed = 3, .enrolled = false, .by_password = true}},
         false,
         {{1, {S::SwitchedOff, {}}}, {2, {S::SwitchedOff, {}}}, {3, {S::SwitchedOff, {}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty registry and admission table. The hub survives this, so
        // the sharing flag is set again for every case.
        TearDown();
        SetUp();
        telemetry::set_status_hub_runtime_flag(*hub, c.sharing_on);
        set_up(c.clients);
        pass();
        EXPECT_EQ(directories(), c.seen);
        // The revision moves only when a pass has something to send: the case without clients
        // stays at 0, the others reach 1 however many recipients there are.
        EXPECT_EQ(directory->revision(), c.seen.empty() ? 0u : 1u);
    }
}

TEST_F(HomeDirectoryTest, RolesAndValuesReadBackAsTheHostMeantThem) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    // Client 2 reads no directories, so the pass yields a single frame, the one for client 1.
    set_up({{.seed = 1}, {.seed = 2, .reads_directories = false}});
    pass();
    const auto received = take();
    ASSERT_EQ(received.size(), 1u);
    const auto& dir = std::get<vm::HomeDirectory>(received[0].frame);
    EXPECT_EQ(dir.revision, 1u);
    ASSERT_EQ(dir.members.size(), 1u);
    EXPECT_EQ(dir.members[0].display_name, "Device 2");
    EXPECT_EQ(dir.members[0].role, vm::HomeMemberRole::WithoutDirectory);

    // The same member seen by a client that reads directories.
    enroll(5);
    admit({.seed = 5});
    pass();
    for (const auto& item : take()) {
        for (const auto& member : std::get<vm::HomeDirectory>(item.frame).members) {
            // The role describes the listed member's own capability and does not depend on who is
            // reading: client 2 shows as WithoutDirectory to both 1 and 5.
            EXPECT_EQ(member.role, member.identity == identity_text_of_seed(2) ? vm::HomeMemberRole::WithoutDirectory
                                                                               : vm::HomeMemberRole::DirectoryCapable);
        }
    }
}

TEST_F(HomeDirectoryTest, QuietHomeSendsNothingOnTheSecondPassAndAResendMarkSendsAgain) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    set_up({{.seed = 1}, {.seed = 2}});
    pass();
    EXPECT_EQ(take().size(), 2u);
    pass();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(directory->revision(), 1u);

    // A renewal reporting an older revision than delivered marks a resend.
    const auto entry = [&] {
        // table_locked() is read under the table's mutex. The lambda returns its own copy of the
        // entry and lets go of the lock, so the pass further down runs without it.
        std::shared_lock lock(admission->table_mutex());
        return admission->table_locked().identities.at(identity_text_of_seed(1));
    }();
    auto record = admission::home_admission::home_admission_record(*entry);
    EXPECT_EQ(record->sharing().directory_revision, 1u);  // raised after the send
    admission::home_admission::HomeSharingSignal signal;
    // Revision 0 is behind the 1 already delivered to this client, which is what marks the resend.
    admission::home_admission::publish_sharing_change(signal, *record, 0, false);
    pass();
    const auto again = directories();
    // The mark belongs to one client, so client 2 hears nothing, yet the shared revision still
    // rises from 1 to 2.
    EXPECT_EQ(again, (Seen{{1, {S::Available, {2}}}}));
    EXPECT_EQ(directory->revision(), 2u);
}

// The flag is not set before the first pass, so this also pins down that sharing starts switched
// off. Each switch gives one revision for the whole pass: off is 1, on is 2, off again is 3.
TEST_F(HomeDirectoryTest, SwitchingSharingOffThenOnSendsEmptyThenFreshLists) {
    set_up({{.seed = 1}, {.seed = 2}});
    pass();
    EXPECT_EQ(directories(), (Seen{{1, {S::SwitchedOff, {}}}, {2, {S::SwitchedOff, {}}}}));
    telemetry::set_status_hub_runtime_flag(*hub, true);
    pass();
    EXPECT_EQ(directories(), (Seen{{1, {S::Available, {2}}}, {2, {S::Available, {1}}}}));
    telemetry::set_status_hub_runtime_flag(*hub, false);
    pass();
    EXPECT_EQ(directories(), (Seen{{1, {S::SwitchedOff, {}}}, {2, {S::SwitchedOff, {}}}}));
    EXPECT_EQ(directory->revision(), 3u);
}

TEST_F(HomeDirectoryTest, HiddenClientIsListedOnlyToTheTargetItWasIntroducedTo) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    set_up({{.seed = 1}, {.seed = 2}, {.seed = 3, .hidden = true}});
    pass();
    take();
    // One call produces two frames: the result for the hidden requester 3 and a fresh list for its
    // target 1. No pass is needed in between.
    introduce(3, 1);
    const auto received = take();
    std::optional<std::optional<vm::IntroductionRefusal>> result;
    Seen seen;
    for (const auto& item : received) {
        if (const auto* r = std::get_if<vm::HomeIntroductionResult>(&item.frame)) {
            EXPECT_EQ(item.recipient, 3);
            result = r->refusal;
        } else {
            const auto& dir = std::get<vm::HomeDirectory>(item.frame);
            seen[item.recipient] = {dir.sharing, {}};
            for (const auto& m : dir.members)
                EXPECT_NE(m.identity, identity_text_of_seed(item.recipient));
            // Holds the number of members here, not their seeds. The {2} compared below means two
            // entries in the list of client 1.
            seen[item.recipient].second.push_back(static_cast<std::uint8_t>(dir.members.size()));
        }
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);  // granted: no refusal stored
    // Only the target hears, and now lists two members (2 and the hidden 3).
    EXPECT_EQ(seen, (Seen{{1, {S::Available, {2}}}}));

    // A visible sender is granted without any change.
    introduce(2, 1);
    EXPECT_EQ(answer(2), granted());
    // Turning sharing off refuses, and drops the introduction.
    telemetry::set_status_hub_runtime_flag(*hub, false);
    // This request is the only directory work done while the flag is off. The pass after sharing
    // returns lists just 2 to client 1, so the introduction made earlier did not survive it.
    introduce(3, 1);
    EXPECT_EQ(answer(3), refused(R::SharingDisabled));
    telemetry::set_status_hub_runtime_flag(*hub, true);
    pass();
    EXPECT_EQ(directories(), (Seen{{1, {S::Available, {2}}}, {2, {S::Available, {1}}}, {3, {S::Available, {1, 2}}}}));
}

// A request that is well formed and comes from a current session gets an answer, even when the
// answer is no. An empty outcome in the table means granted.
TEST_F(HomeDirectoryTest, IntroductionOutcomes) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    set_up({{.seed = 1},
            {.seed = 2, .reads_directories = false},
            {.seed = 3, .hidden = true},
            {.seed = 4, .hidden = true},
            {.seed = 5, .enrolled = false, .by_password = true}});
    pass();
    take();
    const struct {
        std::uint8_t from, to;
        std::optional<R> outcome;
    } cases[] = {
        {5, 1, R::NotMember},                                 // a password client
        {3, 2, R::TargetUnavailable},                         // the target does not read directories
        {3, 4, R::TargetUnavailable},                         // the target is hidden
        {3, 99, R::TargetUnavailable},                        // not admitted
        {3, 1, std::nullopt},          {3, 1, std::nullopt},  // again: still granted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " to " << int(c.to));
        introduce(c.from, c.to);
        EXPECT_EQ(answer(c.from), Answer(std::in_place, c.outcome));
    }
    // Refusals sent back with a reason do not raise this counter. It counts requests dropped
    // without an answer, as the test of those requests shows.
    EXPECT_EQ(read_status_snapshot(*hub).introductions_refused, 0u);
}

TEST_F(HomeDirectoryTest, NinthRequesterAndNinthTargetGetCapacity) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    std::vector<TestClient> clients;
    for (std::uint8_t n = 1; n <= 9; ++n)
        clients.push_back({.seed = n});  // targets
    for (std::uint8_t n = 20; n <= 28; ++n)
        clients.push_back({.seed = n, .hidden = true});  // requesters
    set_up(clients);
    pass();
    take();
    // Fills the target's side: requesters 20 to 27 are eight links to client 1, so 28 is the
    // ninth.
    for (std::uint8_t n = 20; n <= 27; ++n) {
        introduce(n, 1);
        EXPECT_EQ(answer(n), granted());
    }
    introduce(28, 1);
    EXPECT_EQ(answer(28), refused(R::Capacity));
    // Fills the requester's side. Client 20 already holds its link to 1, so targets 2 to 8 bring
    // it to eight. Target 9 has no links of its own, so its refusal comes from the requester's
    // bound.
    for (std::uint8_t n = 2; n <= 8; ++n) {
        introduce(20, n);
        EXPECT_EQ(answer(20), granted());
    }
    introduce(20, 9);
    EXPECT_EQ(answer(20), refused(R::Capacity));
}

TEST_F(HomeDirectoryTest, RefusedRequestsGetNoAnswerAndAreCounted) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    platform::logging::TestSink logs;
    set_up({{.seed = 1}, {.seed = 3, .hidden = true}});
    pass();
    take();
    // Naming itself as target counts as malformed, together with the cut frame below: two of the
    // five refusals. The other three, with no endpoint, a foreign session and an unadmitted
    // sender, lack a current lease.
    introduce(3, 3);  // itself
    auto garbage = request(3, 1);
    garbage.frame.resize(6);
    ASSERT_TRUE(runtime.block_on(directory->answer_introduction(garbage)));
    auto no_endpoint = request(3, 1);
    no_endpoint.endpoint.reset();
    ASSERT_TRUE(runtime.block_on(directory->answer_introduction(no_endpoint)));
    auto other_session = request(3, 1);
    // The key is filled with 77 while client 3 was admitted with 3, so the endpoint belongs to a
    // session other than the admitted one.
    other_session.endpoint = std::make_shared<authz::HomeEndpointBinding>(
        authz::HomeEndpointBinding{binding_of({.seed = 77}), {rt::watch::channel<bool>(true).second, nullptr}, link});
    ASSERT_TRUE(runtime.block_on(directory->answer_introduction(other_session)));
    ASSERT_TRUE(runtime.block_on(directory->answer_introduction(request(9, 1))));  // not admitted
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(read_status_snapshot(*hub).introductions_refused, 5u);
    EXPECT_EQ(logs.count(kLogTarget, "Home introduction request refused as malformed"), 2u);
    EXPECT_EQ(logs.count(kLogTarget, "Home introduction request arrived without a current lease"), 3u);
    bool self_target = false;
    // Both malformed requests log the same message, so the error field is needed to tell that one
    // of them was the self introduction.
    for (const auto& event : logs.events()) {
        if (event.field("error") == std::string(vm::to_string(vm::HomeDirectoryError::SelfIntroduction)))
            self_target = true;
    }
    EXPECT_TRUE(self_target);
    // Nothing was recorded: the hidden client is still listed to nobody.
    pass();
    // Had one of the requests left a link to client 1, its list would now gain the hidden client
    // and a frame would go out.
    EXPECT_TRUE(take().empty());
}

TEST_F(HomeDirectoryTest, ClientAdmittedAnewDepartsFromTheOthersLists) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    set_up({{.seed = 1}, {.seed = 2}, {.seed = 3}});
    pass();
    take();
    // Client 2 comes back under another session.
    admit({.seed = 2, .session = 42});
    pass();
    const auto received = take();
    // 1 and 3 first hear 2 departed (revision 2), then the fresh lists (3);
    // 2 gets a fresh list under its new session.
    std::map<std::uint8_t, std::vector<std::pair<std::uint64_t, std::size_t>>> by_recipient;
    for (const auto& item : received) {
        const auto& dir = std::get<vm::HomeDirectory>(item.frame);
        by_recipient[item.recipient].emplace_back(dir.revision, dir.members.size());
    }
    // Sorted by revision so that the comparison does not hang on the order in which the sends were
    // recorded.
    for (auto& [recipient, frames] : by_recipient)
        std::sort(frames.begin(), frames.end());
    using F = std::vector<std::pair<std::uint64_t, std::size_t>>;
    // Revision 2 is the departure: client 1 is left with 3 alone, one member. Revision 3 lists 2
    // and 3 again, two members.
    EXPECT_EQ(by_recipient[1], (F{{2, 1}, {3, 2}}));
    EXPECT_EQ(by_recipient[3], (F{{2, 1}, {3, 2}}));
    // Client 2 gets no departure notice, since it was last told under its old session; it receives
    // just the full list at revision 3.
    EXPECT_EQ(by_recipient[2], (F{{3, 2}}));
    EXPECT_EQ(directory->revision(), 3u);
}

// Pins the limit from both sides: 129 members are refused, and dropping one to leave 128 succeeds.
TEST_F(HomeDirectoryTest, FrameOverTheMemberLimitIsRefused) {
    std::vector<HomeDirectoryMember> snapshot;
    for (int n = 1; n <= 129; ++n) {
        snapshot.push_back({identity_text_of_seed(static_cast<std::uint8_t>(n)), "Device", vm::HomeMemberRole::Owner});
    }
    std::sort(snapshot.begin(), snapshot.end(), [](auto& a, auto& b) { return a.identity < b.identity; });
    // Seed 200 lies outside the 129 listed seeds, so no entry is the recipient's own and the full
    // snapshot counts toward the limit.
    DirectoryClient recipient{
        .identity = std::make_shared<const std::string>(identity_text_of_seed(200)),
        .session = std::make_shared<const DirectorySession>(),
        .authorization = authz::create_active_home_authorization(clock, {}, {}),
        .record = nullptr,
        .listing = std::nullopt,
    };
    // The same builder serves both calls, so the second also shows that a refused build leaves it
    // usable.
    flatbuffers::FlatBufferBuilder builder;
    IntroductionLinks links;
    auto frame = build_client_directory_frame(builder, recipient, snapshot, {}, links, S::Available, 1, {});
    ASSERT_FALSE(frame);
    EXPECT_EQ(vm::to_string(frame.error()), "Home directory exceeds its member limit");
    snapshot.pop_back();
    EXPECT_TRUE(build_client_directory_frame(builder, recipient, snapshot, {}, links, S::Available, 1, {}));
}

TEST_F(HomeDirectoryTest, SlowSendIsCutAtTheBoundAndThePassEnds) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    platform::logging::TestSink logs;
    set_up({{.seed = 1}, {.seed = 2}});
    sender->stalled.insert(identity_text_of_seed(2));
    // Spawned so that the test keeps control of the clock while the send to client 2 hangs.
    auto running = runtime.spawn(directory->rebuild_and_send());
    runtime.run_until_idle();
    // With all other work done, the pass is still waiting on the stalled send, so a pass does not
    // end ahead of its sends.
    EXPECT_FALSE(running.try_join());
    clock->advance(kDirectorySendBound);
    runtime.run_until_idle();
    ASSERT_TRUE(running.try_join());
    bool logged = false;
    for (const auto& event : logs.events()) {
        if (event.message == "Home directory frame was not delivered within the send bound") {
            logged = true;
            EXPECT_EQ(event.field("timeout_ms"), "5000");
            EXPECT_EQ(event.field("client"), identity::shorten_display_text(identity_text_of_seed(2)));
        }
    }
    EXPECT_TRUE(logged);
    // Both frames were handed to the sender; the log concerns delivery, not whether the frame was
    // built.
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(HomeDirectoryTest, TaskAnswersItsLanesAndEndsOnShutdownOrAClosedLane) {
    telemetry::set_status_hub_runtime_flag(*hub, true);
    set_up({{.seed = 1}, {.seed = 3, .hidden = true}});
    rt::CancellationToken shutdown;
    auto [lane_tx, lane_rx] = rt::mpsc::channel<DirectoryLaneMessage>(8);
    auto [transfer_tx, transfer_rx] = rt::mpsc::channel<HostAddressedTransferFrame>(8);
    auto task = runtime.spawn(run_home_directory(shutdown, context, std::move(lane_rx), std::move(transfer_rx)));
    // The task makes a first pass on its own, before any message arrives on a lane.
    runtime.run_until_idle();
    EXPECT_EQ(directories(), (Seen{{1, {S::Available, {}}}, {3, {S::Available, {1}}}}));

    // These bytes are refused and counted. The transfer lane is then closed, and since the
    // introduction sent next is still answered, neither event ends the task.
    ASSERT_TRUE(runtime.block_on(transfer_tx.send({identity_text_of_seed(1), {1, 2, 3}})));
    { auto gone = std::move(transfer_tx); }
    ASSERT_TRUE(runtime.block_on(lane_tx.send(request(3, 1))));
    runtime.run_until_idle();
    EXPECT_EQ(read_status_snapshot(*hub).frames_refused, 1u);
    EXPECT_EQ(take().size(), 2u);  // the answer and the target's new list

    // A registry change: nothing changed for anyone, so nothing is sent.
    enroll(9);
    runtime.run_until_idle();
    EXPECT_TRUE(take().empty());

    { auto gone = std::move(lane_tx); }
    runtime.run_until_idle();
    auto ended = task.try_join();
    // Three layers: the optional says the task has finished, the next that joining it worked, and
    // the innermost holds the task's own result, which is an error here.
    ASSERT_TRUE(ended && *ended);
    ASSERT_FALSE(**ended);
    EXPECT_EQ(errors::to_string((*ended)->error()),
              "service state error: Home directory directory lane channel closed");

    // The first pair of receivers was moved into the first task, so new channels are needed. Both
    // senders stay in scope to the end of the test, which leaves the cancellation as the only
    // thing that can stop this task.
    auto [open_tx, open_rx] = rt::mpsc::channel<DirectoryLaneMessage>(1);
    auto [t_tx, t_rx] = rt::mpsc::channel<HostAddressedTransferFrame>(1);
    auto second = runtime.spawn(run_home_directory(shutdown, context, std::move(open_rx), std::move(t_rx)));
    runtime.run_until_idle();
    shutdown.cancel();
    runtime.run_until_idle();
    auto stopped = second.try_join();
    ASSERT_TRUE(stopped && *stopped);
    // Shutdown is a normal end and gives a success value, unlike the closed directory lane above.
    EXPECT_TRUE(**stopped);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime::directory
