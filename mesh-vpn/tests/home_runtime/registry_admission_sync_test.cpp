// The registry's allow list in the admission: de-listed devices lose their
// admission (and their flows their authorization) while password admissions
// stay, a registry change during an update leads to another pass, an
// enrolled device joins only as the registry confirmed it, damaged entries
// are skipped, and the task's ends.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_vpn/home_runtime/registry_admission_sync.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
using test_support::identity_text_of_seed;

DeviceRecord device(std::uint8_t n) {
    DeviceRecord record;
    record.client_identity = identity_text_of_seed(n);
    record.display_name = "Device " + std::to_string(n);
    record.pairing_id.fill(n);
    record.confirmation_request_id.fill(static_cast<std::uint8_t>(n + 100));
    return record;
}

class RegistryAdmissionSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = HomeDeviceRegistry::load(identity_text_of_seed(250),
                                               {folder.path() / "devices.fb", folder.path() / "pending.fb"});
        ASSERT_TRUE(loaded);
        config::AppConfig config;
        config.mode = config::VpnMode::gateway;
        target = {*loaded,
                  admission::new_admission_context(config, false,
                                                   admission::password_access::new_password_protection(clock), clock),
                  std::make_shared<rt::Semaphore>(1)};
    }

    void enroll(std::uint8_t n) {
        const auto record = device(n);
        ASSERT_TRUE(target.registry->register_device(record));
        ASSERT_TRUE(
            target.registry->confirm_device(record.client_identity, record.pairing_id, record.confirmation_request_id));
    }

    std::set<relay::crypto::PublicKeyBytes> allowed() const {
        const auto lists = target.admission->device_access_lists();
        EXPECT_TRUE(lists && lists->allow_in_force);
        return lists ? lists->allow : std::set<relay::crypto::PublicKeyBytes>{};
    }

    static relay::crypto::PublicKeyBytes key(std::uint8_t n) {
        return test_support::admission_identity(n).key().bytes();
    }

    bool admitted(std::uint8_t n) const {
        std::shared_lock lock(target.admission->table_mutex());
        return target.admission->table_locked().identities.contains(identity_text_of_seed(n));
    }

    test_support::TempFolder folder;
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    AdmissionSyncTarget target;
};

TEST_F(RegistryAdmissionSyncTest, DelistedDeviceLosesItsAdmissionWhilePasswordAdmissionsStay) {
    enroll(1);
    enroll(2);
    ASSERT_TRUE(target.registry->register_device(device(4)));  // registered, not confirmed
    const auto first = test_support::admit_home_client(*target.admission, clock, 1);
    const auto second = test_support::admit_home_client(*target.admission, clock, 2);
    const auto by_password =
        test_support::admit_home_client(*target.admission, clock, 3, admission::password_access::PasswordProof{});
    ASSERT_EQ(update_admission_allow_list(target), true);
    EXPECT_EQ(allowed(), (std::set{key(1), key(2)}));
    EXPECT_TRUE(admitted(1) && admitted(2) && admitted(3));

    ASSERT_EQ(target.registry->remove_device(identity_text_of_seed(1), device(1).pairing_id), true);
    ASSERT_EQ(update_admission_allow_list(target), true);
    EXPECT_EQ(allowed(), std::set{key(2)});
    EXPECT_FALSE(admitted(1));
    EXPECT_TRUE(admission::home_authorization::is_home_authorization_cancelled(first->home()->authorization));
    EXPECT_EQ(first->last_activity().load(), admission::kNoAdmissionTime);
    EXPECT_TRUE(admitted(2) && admitted(3));
    EXPECT_FALSE(admission::home_authorization::is_home_authorization_cancelled(second->home()->authorization));
    EXPECT_FALSE(admission::home_authorization::is_home_authorization_cancelled(by_password->home()->authorization));
}

TEST_F(RegistryAdmissionSyncTest, RegistrationRacingAnUpdateLeadsToASecondPass) {
    enroll(1);
    int installs = 0;
    ASSERT_EQ(update_admission_allow_list(target, std::nullopt,
                                          [&] {
                                              if (++installs == 1) enroll(2);
                                          }),
              true);
    EXPECT_EQ(installs, 2);
    EXPECT_EQ(allowed(), (std::set{key(1), key(2)}));
}

TEST_F(RegistryAdmissionSyncTest, EnrolledDeviceJoinsOnlyAsTheRegistryConfirmedIt) {
    enroll(1);
    ASSERT_TRUE(update_admission_allow_list(target));
    auto stale = device(1);
    stale.confirmation_request_id[0] ^= 1;
    auto unconfirmed = device(2);
    ASSERT_TRUE(target.registry->register_device(unconfirmed));
    EXPECT_EQ(update_admission_allow_list(target, stale), false);
    EXPECT_EQ(update_admission_allow_list(target, unconfirmed), false);
    EXPECT_EQ(update_admission_allow_list(target, device(3)), false);
    EXPECT_EQ(allowed(), std::set{key(1)});
    EXPECT_EQ(update_admission_allow_list(target, device(1)), true);
}

TEST(RegistryAllowList, DamagedAndRepeatedEntriesAreSkipped) {
    std::vector<std::string> skipped;
    const auto keys = normalise_allowed_identities(
        {identity_text_of_seed(1), " " + identity_text_of_seed(2) + "\t", "not an identity", identity_text_of_seed(1)},
        &skipped);
    EXPECT_EQ(keys, (std::set{test_support::admission_identity(1).key().bytes(),
                              test_support::admission_identity(2).key().bytes()}));
    EXPECT_EQ(skipped, (std::vector<std::string>{"not an identity", identity_text_of_seed(1)}));
}

TEST_F(RegistryAdmissionSyncTest, TaskFollowsRegistryChangesUntilShutdownOrItsChannelCloses) {
    rt::Runtime runtime{rt::Runtime::current_thread("registry-sync")};
    enroll(1);
    test_support::admit_home_client(*target.admission, clock, 1);
    int observed = 0;
    rt::CancellationToken shutdown;
    auto task = runtime.spawn(run_registry_admission_sync(
        target, shutdown, target.registry->subscribe_registry_changes(), [&] { ++observed; }));
    runtime.run_until_idle();
    EXPECT_EQ(allowed(), std::set{key(1)});
    ASSERT_EQ(target.registry->remove_device(identity_text_of_seed(1), device(1).pairing_id), true);
    runtime.run_until_idle();
    EXPECT_TRUE(allowed().empty());
    EXPECT_FALSE(admitted(1));
    EXPECT_GE(observed, 1);
    shutdown.cancel();
    runtime.run_until_idle();
    auto ended = task.try_join();
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE(**ended);

    auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
    auto closed = runtime.spawn(run_registry_admission_sync(target, rt::CancellationToken{}, receiver, {}));
    runtime.run_until_idle();
    { auto gone = std::move(sender); }
    runtime.run_until_idle();
    auto failed = closed.try_join();
    ASSERT_TRUE(failed && *failed);
    ASSERT_FALSE(**failed);
    EXPECT_EQ(errors::to_string((*failed)->error()),
              "service state error: Korvane device registry change channel closed");
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
