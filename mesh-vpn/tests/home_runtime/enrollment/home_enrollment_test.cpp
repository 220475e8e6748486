// Device enrollment on a Home host, end to end inside the host: a device
// approved through the real pairing host, the real registry in a temporary
// folder, a scripted publisher of the account service's answers and a
// manual clock for the pairing's expiry. Each case checks what the device is
// told, what the registry keeps and what the admission's allow list holds.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mesh_vpn/home_runtime/enrollment/home_enrollment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "home_runtime/home_host_fixture.hpp"
#include "mesh_vpn/home_runtime/tasks/runtime_tasks.hpp"
#include "platform/logging/test_sink.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

namespace rt = platform::runtime;
namespace reporting = mesh::host_reporting;
using namespace std::chrono_literals;
using test_support::identity_text_of_seed;

// The device's identity comes from this seed, so pairing, registry lookups and allow list checks
// all mean the same device unless a case passes another seed.
constexpr std::uint8_t kDevice = 0x42;
constexpr std::string_view kTarget = kEnrollmentLogTarget;

// A linked Home host whose enrollment and registry admission sync run.
class EnrollingHost : public test_support::TestHomeHost {
public:
    // Without `linked` no account binding is written, and enrollment then fails its precheck with
    // outcome 3.
    explicit EnrollingHost(bool linked = true) {
        if (linked) write_binding(host_id);
        auto installed = install();
        start_home_runtime_tasks({{runtime, admission}, std::move(installed.enrollment_requests)}, tasks, token);
        // Lets the tasks run up to their first wait, so a pairing made next finds them ready.
        settle();
    }
    // Ends the tasks while the host they work on still exists: the members and the base class are
    // destroyed only after this body has run.
    ~EnrollingHost() {
        token.cancel();
        settle();
    }

    // Pairs the device and lets enrollment run up to its wait.
    void pair(std::uint8_t seed = kDevice) {
        pair_id = pair_device(seed);
        settle();
    }

    // Publishes an answer covering `revision` (the registry's by default).
    void answer(reporting::DeviceReportStatus status, std::vector<std::string> allowed,
                std::optional<reporting::HostReportRejection> rejection = std::nullopt,
                std::optional<std::uint64_t> revision = std::nullopt) {
        reporting::DeviceReportAnswer value;
        value.revision = revision.value_or(registry->registry_revision());
        value.status = status;
        value.rejection = rejection;
        value.allowed = {allowed.begin(), allowed.end()};
        // Replaces the published answer and then lets the tasks react to it, so a case can check
        // the outcome as soon as this returns.
        answers->send_replace(std::move(value));
        settle();
    }
    // Being available is not enough: the answer must also list the device, or enrollment ends with
    // outcome 6.
    void confirm(std::uint8_t seed = kDevice) { answer(reporting::DeviceReportStatus::Available, {device(seed)}); }

    // The outcome the device was told: 255 paired, else the failure code;
    // none while the pairing waits.
    std::optional<std::uint8_t> told() {
        const auto status = pairing_status();
        if (std::holds_alternative<pairing::PairingStatus::Paired>(status.value)) return 255;
        if (const auto* failed = std::get_if<pairing::PairingStatus::Failed>(&status.value)) return failed->failure;
        return std::nullopt;
    }

    static std::string device(std::uint8_t seed = kDevice) { return identity_text_of_seed(seed); }
    bool registered(std::uint8_t seed = kDevice) const { return registry->lookup_device(device(seed)).has_value(); }
    // Missing lists, an allow list that is not in force and a device that is not listed all give
    // false, so a false result does not tell which of them applies.
    bool allowed(std::uint8_t seed = kDevice) const {
        const auto lists = admission->device_access_lists();
        return lists && lists->allow_in_force &&
               lists->allow.contains(relay::crypto::parse_identity_public_key(device(seed))->bytes());
    }
    // Neither long-lived task has ended.
    bool tasks_running() { return !tasks.try_join_next().has_value(); }

    // Both long-lived tasks listen to this one token, so cancelling it ends the two together.
    rt::CancellationToken token;
    // Runs on the base class's executor, which outlives it because bases are destroyed after
    // members.
    HomeRuntimeTaskSet tasks{executor.handle()};
    pairing::PairingId pair_id{};
};

TEST(HomeEnrollment, TheAccountServicesAnswerDecidesTheOutcome) {
    using Status = reporting::DeviceReportStatus;
    using Rejection = reporting::HostReportRejection;
    struct Case {
        std::string name;
        std::function<void(EnrollingHost&)> answer;
        std::uint8_t outcome;
        // An ignored answer is not logged: the row with the older revision publishes two answers
        // and still expects one line. The row without a publisher expects none.
        std::size_t answers_logged = 1;
    };
    // 255 is admission. 3 and 4 each belong to one kind of rejection, 5 means that the service
    // gave no usable answer, and 6 covers the other rejections and an answer that leaves the
    // device out.
    const std::vector<Case> cases{
        {"available and listed", [](EnrollingHost& h) { h.confirm(); }, 255},
        {"available without the device",
         [](EnrollingHost& h) { h.answer(Status::Available, {EnrollingHost::device(7)}); }, 6},
        {"unavailable", [](EnrollingHost& h) { h.answer(Status::Unavailable, {EnrollingHost::device()}); }, 5},
        {"rejected: identity owned elsewhere",
         [](EnrollingHost& h) { h.answer(Status::Rejected, {}, Rejection::IdentityOwnership); }, 4},
        {"rejected: unknown host", [](EnrollingHost& h) { h.answer(Status::Rejected, {}, Rejection::UnknownHost); }, 3},
        {"rejected: invalid metadata",
         [](EnrollingHost& h) { h.answer(Status::Rejected, {}, Rejection::InvalidMetadata); }, 6},
        {"rejected: other", [](EnrollingHost& h) { h.answer(Status::Rejected, {}, Rejection::Other); }, 6},
        {"an older revision is ignored",
         [](EnrollingHost& h) {
             // This answer lists the device but covers a revision before the registry's current
             // one, so it cannot speak for the registration just made. The device must hear
             // nothing until the next answer, which covers the current revision and decides.
             h.answer(Status::Available, {EnrollingHost::device()}, std::nullopt, h.registry->registry_revision() - 1);
             EXPECT_EQ(h.told(), std::nullopt);
             h.answer(Status::Unavailable, {});
         },
         5},
        {"the publisher gone",
         [](EnrollingHost& h) {
             // Losing the publisher ends the wait at once, without the clock moving, and counts
             // like an unavailable service.
             h.answers.reset();
             h.settle();
         },
         5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the host so that it is in place when the tasks start and is still there
        // while they end.
        platform::logging::TestSink log;
        EnrollingHost host;
        host.pair();
        // The device is already in the registry while the answer is awaited, because the answer
        // has to cover a revision that includes it.
        ASSERT_TRUE(host.registered());
        EXPECT_EQ(host.told(), std::nullopt);
        c.answer(host);
        EXPECT_EQ(host.told(), c.outcome);
        EXPECT_EQ(log.count(kTarget, "Korvane answered the device report"), c.answers_logged);
        const bool admitted = c.outcome == 255;
        // A failed enrollment also undoes the registration seen above, so the registry, the allow
        // list and the outcome told to the device all agree.
        EXPECT_EQ(host.registered(), admitted);
        EXPECT_EQ(host.allowed(), admitted);
        if (admitted) {
            EXPECT_TRUE(host.registry->lookup_device(EnrollingHost::device())->confirmed);
            EXPECT_EQ(log.count(kTarget, "Home device enrollment confirmed and admitted"), 1u);
        } else {
            EXPECT_EQ(log.count(kTarget, "Home device enrollment failed"), 1u);
        }
        // A failure ends that one enrollment and not the tasks, which have to serve later
        // pairings.
        EXPECT_TRUE(host.tasks_running());
    }
}

TEST(HomeEnrollment, ExpiryOrCancellationDuringTheWaitWithdrawsTheDevice) {
    {
        platform::logging::TestSink log;
        EnrollingHost host;
        host.pair();
        ASSERT_TRUE(host.registered());
        // Moves the manual clock past the pairing's expiry, so nothing waits in real time.
        host.clock->advance(11min);
        host.settle();
        EXPECT_EQ(host.told(), 5);
        EXPECT_FALSE(host.registered());
        EXPECT_FALSE(host.allowed());
        EXPECT_EQ(log.count(kTarget, "Korvane did not confirm the device before pairing expired"), 1u);
        // A late confirmation changes nothing; the next pairing enrolls.
        host.confirm();
        EXPECT_FALSE(host.registered());
        // A different device, so the admission cannot come from anything left over from the first
        // one.
        host.pair(0x43);
        host.confirm(0x43);
        EXPECT_EQ(host.told(), 255);
        EXPECT_TRUE(host.allowed(0x43));
    }
    {
        EnrollingHost host;
        host.pair();
        ASSERT_TRUE(host.registered());
        // Cancelling in the middle of the wait still has to clean up: the device is told 5 and its
        // registration is withdrawn.
        host.token.cancel();
        host.settle();
        EXPECT_EQ(host.told(), 5);
        EXPECT_FALSE(host.registered());
        // Both long-lived tasks must have ended. Three things are checked for each: that a task
        // has finished, that joining it succeeded, and that its own result is good.
        for (int ended = 0; ended < 2; ++ended) {
            auto result = host.tasks.try_join_next();
            ASSERT_TRUE(result && *result);
            EXPECT_TRUE(**result);
        }
    }
}

TEST(HomeEnrollment, ARegistrationRefusedWithItsOwnTextGivesOutcomeOne) {
    EnrollingHost host;
    // Fills the registry to its limit directly, without pairing, so that the paired device finds
    // no room. Each record takes its identity and pairing id from n.
    for (std::uint16_t n = 0; n < kMaxRegisteredDevices; ++n) {
        DeviceRecord record{identity_text_of_seed(static_cast<std::uint8_t>(n + 100)), "Device", {}, {}, false};
        record.pairing_id.fill(static_cast<std::uint8_t>(n + 1));
        record.confirmation_request_id.fill(1);
        ASSERT_TRUE(host.registry->register_device(record));
    }
    const auto revision = host.registry->registry_revision();
    host.pair();
    EXPECT_EQ(host.told(), 1);
    // The unchanged revision shows that the refused registration wrote nothing.
    EXPECT_EQ(host.registry->registry_revision(), revision);
    // Outcomes 0 and 1 share one text, so only the code tells them apart.
    EXPECT_EQ(enrollment_outcome_text(1), enrollment_outcome_text(0));
}

TEST(HomeEnrollment, AnAdmissionThePairingNeverDeliveredIsRetractedUnlessTheDeviceWasKnown) {
    {
        platform::logging::TestSink log;
        EnrollingHost host;
        host.pair();
        // The host's user opens a new invitation: the first pairing ends.
        ASSERT_TRUE(pairing::host::open_pairing_invitation(*host.pairing_host, host.host_identity));
        // The service confirms the device, but the pairing that should hear of it is gone, so the
        // admission is taken back.
        host.confirm();
        EXPECT_EQ(log.count(kTarget, "Home device enrollment finished after its pairing ended"), 1u);
        EXPECT_FALSE(host.registered());
        EXPECT_FALSE(host.allowed());
    }
    {
        platform::logging::TestSink log;
        EnrollingHost host;
        // The same device as in the pairing below, already registered and confirmed under an
        // earlier pairing id.
        DeviceRecord earlier{EnrollingHost::device(), "Old laptop", {}, {}, false};
        earlier.pairing_id.fill(0x77);
        earlier.confirmation_request_id.fill(0x78);
        ASSERT_TRUE(host.registry->register_device(earlier));
        ASSERT_TRUE(host.registry->confirm_device(earlier.client_identity, earlier.pairing_id,
                                                  earlier.confirmation_request_id));
        // Lets the admission sync carry the confirmed record into the allow list, which the next
        // check relies on.
        host.settle();
        ASSERT_TRUE(host.allowed());
        host.pair();
        ASSERT_TRUE(pairing::host::open_pairing_invitation(*host.pairing_host, host.host_identity));
        host.confirm();
        // Nothing is retracted here. Taking the device back out would cost it the access it
        // already had, only because a second pairing was abandoned.
        EXPECT_EQ(log.count(kTarget, "Home device enrollment finished after its pairing ended"), 0u);
        const auto kept = host.registry->lookup_device(EnrollingHost::device());
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->confirmed);
        // The record now carries the id of the new pairing and not 0x77, so the second enrollment
        // did update it even though its pairing had ended.
        EXPECT_EQ(kept->pairing_id, host.pair_id);
        EXPECT_TRUE(host.allowed());
    }
}

TEST(HomeEnrollment, ThePrecheckRefusesBeforeAnythingIsRegistered) {
    struct Case {
        std::string name;
        bool linked;
        std::function<void(EnrollingHost&)> prepare;
        std::uint8_t outcome;
    };
    const std::vector<Case> cases{
        {"no account binding", false, {}, 3},
        {"the host's identifier unrecognised", true,
         [](EnrollingHost& h) { telemetry::set_unrecognised_host_id(*h.hub, h.host_id); }, 3},
        {"the host report refuses devices", true,
         [](EnrollingHost& h) { telemetry::set_host_report_record(*h.hub, telemetry::HostPolicyRecord{2}); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnrollingHost host(c.linked);
        // Calling an empty std::function throws, and the row without a binding needs no
        // preparation.
        if (c.prepare) c.prepare(host);
        host.pair();
        EXPECT_EQ(host.told(), c.outcome);
        // Revision 0 shows that the registry was never written. A missing device alone could also
        // mean that it was registered and then withdrawn.
        EXPECT_EQ(host.registry->registry_revision(), 0u);
        EXPECT_FALSE(host.registered());
    }
    EXPECT_EQ(enrollment_outcome_text(2), "The Home host could not finish enrolling this device.");

    // Without a host context there is nothing to enroll with.
    test_support::TestHomeHost bare;
    // Calls enrollment directly and runs it to its end. The refusal arrives as a successful result
    // holding an outcome, not as an error.
    auto enrolled = bare.executor.block_on(enroll_home_device({bare.runtime, bare.admission}, rt::CancellationToken{},
                                                              {EnrollingHost::device(), "Laptop", {}, {}}));
    ASSERT_TRUE(enrolled);
    EXPECT_EQ(*enrolled, EnrollmentOutcome::NotConfirmed);
    EXPECT_EQ(bare.registry->registry_revision(), 0u);
}

TEST(HomeEnrollment, APairingThatCannotBeFinishedIsToldZeroAndTheTaskGoesOn) {
    platform::logging::TestSink log;
    EnrollingHost host;
    // Pairs without the settling that pair() does, because enrollment would otherwise run before
    // the session is ended on the next line.
    host.pair_id = host.pair_device(kDevice);
    host.link->end(1);  // the device's session ends before enrollment takes it
    host.settle();
    EXPECT_EQ(host.told(), 0);
    EXPECT_EQ(log.count(kTarget, "Home pairing could not start enrollment"), 1u);
    EXPECT_TRUE(host.tasks_running());
    // The same tasks, still running after the failed start, must take a second device through to
    // admission.
    host.pair(0x43);
    host.confirm(0x43);
    EXPECT_EQ(host.told(), 255);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
