// The Home host's admission answer after the decision, over a scripted
// relay link: which refusals drop the peer session before they are sent,
// which are noted in the recent activity, which cannot be sent at all; the
// Busy answer of a failed decision; and a committed admission whose
// preparation fails on the device, retired and taken out of the tables,
// answered Busy even when its retirement fails too; and an acceptance
// saying whether the host runs its Home directory.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "mesh_vpn/service/home/home_admission_answer.hpp"
#include "mesh_vpn/service/home/presence_answer.hpp"
#include "platform/logging/test_sink.hpp"

namespace korvane::mesh_vpn::service::home {
namespace {

namespace rt = platform::runtime;
namespace fixture = admission::home_admission::testing;
namespace decision = admission::home_admission;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using vpn_messages::HomeOperation;

// Notes each step of the relay side as "live", "drop" and "circuit", and
// keeps what circuit-only delivery carried.
class ScriptedLink final : public HomeAnswerLink {
public:
    // Succeeds whatever the identity and endpoint record are, so no case in this file stops at the
    // liveness check. The "live" step shows only that the check was made and where it fell among
    // the others.
    std::expected<void, ServiceError> require_live_endpoint(const admission::AuthenticatedIdentity&,
                                                            const HomeEndpointRecordBytes&) override {
        steps.push_back("live");
        return {};
    }
    std::expected<void, ServiceError> invalidate_peer_session(const admission::AuthenticatedIdentity&) override {
        steps.push_back("drop");
        return {};
    }
    // The payload is taken by value and moved into sent, so the tests can decode the very bytes
    // the answer produced after the coroutine has finished.
    rt::Task<std::expected<void, ServiceError>> send_circuit_only(const admission::AuthenticatedIdentity&,
                                                                  vpn_messages::Bytes payload) override {
        steps.push_back("circuit");
        sent.push_back(std::move(payload));
        co_return std::expected<void, ServiceError>{};
    }
    // Fails on each call. The step is noted first, so an answer that tried to bind an endpoint
    // would show "bind" in the joined steps and miss the expected string.
    std::expected<home_runtime::HomeEndpointHandles, ServiceError> bind_endpoint(
        const admission::home_authorization::HomeAuthorization&, const admission::AuthenticatedIdentity&,
        const HomeEndpointRecordBytes&) override {
        steps.push_back("bind");
        return std::unexpected(home_runtime::no_live_home_endpoint());
    }
    // Notes the step but drops the payload. A frame sent this way leaves sent empty, so the tests
    // that decode sent accept circuit-only delivery alone.
    rt::Task<std::expected<void, ServiceError>> send_authorized(admission::home_authorization::HomeAuthorization,
                                                                const admission::AuthenticatedIdentity&,
                                                                vpn_messages::Bytes) override {
        steps.push_back("authorized");
        co_return std::expected<void, ServiceError>{};
    }

    // Puts a space before each step but the first: the steps "live" and "drop" give "live drop",
    // and no steps give an empty string.
    std::string joined() const {
        std::string out;
        for (const auto& step : steps)
            out += (out.empty() ? "" : " ") + step;
        return out;
    }
    // The one rejection sent.
    vpn_messages::HomeRejection rejection() const {
        // ASSERT_EQ needs a function returning void, so this check cannot stop the helper. With
        // nothing sent, at(0) throws and the test still fails instead of reading past the end.
        EXPECT_EQ(sent.size(), 1u);
        auto frame = vpn_messages::decode_home_control(sent.at(0));
        EXPECT_TRUE(frame) << (frame ? "" : errors::to_string(frame.error()));
        // Throws when the frame decodes to another control message, so an acceptance sent in place
        // of a rejection fails the test.
        return std::get<vpn_messages::HomeRejection>(frame.value());
    }

    // Both vectors grow over the life of the fixture. A test that answers more than once clears
    // them before each case.
    std::vector<std::string> steps;
    std::vector<vpn_messages::Bytes> sent;
};

// Fails or succeeds each operation as told, counting the calls.
class ScriptedDevice final : public HomeAdmissionDevice {
public:
    // The two outcomes are independent: (false, true) fails preparation and then retires properly.
    ScriptedDevice(bool prepares, bool retires) : prepares_(prepares), retires_(retires) {}
    rt::Task<std::expected<void, ServiceError>> prepare_home_admission(admission::AdmissionEntryPtr) override {
        // Counted before the outcome is chosen, so a failed call counts as well.
        ++prepared;
        if (prepares_) co_return std::expected<void, ServiceError>{};
        co_return std::unexpected(ServiceError{ServiceError::State{"forwarder stack failed"}});
    }
    rt::Task<std::expected<void, ServiceError>> retire_home_admission(admission::AdmissionEntryPtr) override {
        ++retired;
        if (retires_) co_return std::expected<void, ServiceError>{};
        // The text differs from the preparation failure, which lets a test tell which of the two
        // errors became the worker's result.
        co_return std::unexpected(ServiceError{ServiceError::State{"forwarder did not stop"}});
    }
    int prepared = 0;
    int retired = 0;

private:
    bool prepares_;
    bool retires_;
};

class HomeAdmissionAnswerTest : public ::testing::Test {
protected:
    // Built anew for each answer, so it picks up the ring_ and directory_ of that moment; a test
    // must set them before it calls answer. Without a device the base HomeAdmissionDevice is used,
    // which cannot admit.
    HomeAdmissionAnswerHandles handles(std::shared_ptr<HomeAdmissionDevice> device = nullptr) {
        return HomeAdmissionAnswerHandles{.host = host_.host,
                                          .host_link = nullptr,
                                          .device = device ? device : std::make_shared<HomeAdmissionDevice>(),
                                          .link = link_,
                                          .recent_activity = ring_,
                                          .directory_available = directory_};
    }

    // Runs the answer to its end on the host's runtime and folds two results into one. The outer
    // result says whether the task itself ran through, the inner one is what the worker returned.
    std::expected<void, ServiceError> answer(vpn_messages::HomeAdmissionRequest request,
                                             std::expected<decision::HomeAdmissionOutcome, ServiceError> decided,
                                             std::shared_ptr<HomeAdmissionDevice> device = nullptr) {
        // The temporaries made here live until the whole expression ends, which is after block_on
        // has returned.
        auto joined = host_.runtime.block_on(answer_home_decision(fixture::device_identity(1), std::move(request), {},
                                                                  handles(std::move(device)), std::move(decided)));
        if (!joined) return std::unexpected(ServiceError{ServiceError::State{"worker task failed"}});
        return std::move(*joined);
    }

    // Only the operation changes; the other fields stay those of the fixture's initial request.
    static vpn_messages::HomeAdmissionRequest request(HomeOperation operation) {
        auto request = fixture::initial_request(3);
        request.operation = operation;
        return request;
    }

    // Declared first and so destroyed last, after the link and the ring that the handles share.
    fixture::DecisionHost host_;
    // Whether the host runs its Home directory.
    bool directory_ = false;
    std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
    std::shared_ptr<telemetry::RecentEventRing> ring_ = std::make_shared<telemetry::RecentEventRing>();
};

// The rows separate two rules. The operation decides the drop: Initial and Probe lose the session,
// Replace and Renew keep it. The refusal decides the note: a denied Renew keeps its session and is
// still noted once.
TEST_F(HomeAdmissionAnswerTest, RefusalsDropTheSessionOfANewRequestAndNoteAccessDenials) {
    struct Case {
        HomeOperation operation;
        HomeAdmissionRefusal refusal;
        const char* steps;
        const char* error;  // the worker's, when nothing is sent
        std::size_t noted;
    };
    const auto denied = HomeAdmissionRefusal::access_denied(errors::HomeAccessDenial::PolicyPending);
    const auto stale = HomeAdmissionRefusal(HomeRefusalKind::StaleSession);
    const auto unknown = HomeAdmissionRefusal(HomeRefusalKind::Unrecognized);
    const Case cases[] = {
        {HomeOperation::Initial, denied, "live drop circuit", nullptr, 1},
        {HomeOperation::Probe, denied, "live drop circuit", nullptr, 1},
        {HomeOperation::Replace, stale, "live circuit", nullptr, 0},
        {HomeOperation::Renew, stale, "live circuit", nullptr, 0},
        {HomeOperation::Renew, denied, "live circuit", nullptr, 1},
        {HomeOperation::Initial, unknown, "live drop",
         "VPN protocol error: an unrecognized Home rejection cannot be sent", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.operation)) + " " + errors::log_form(c.refusal));
        // The fixture lives through the whole loop. Without clearing, the second case would read
        // "live drop circuit live drop circuit" and find two payloads.
        link_->steps.clear();
        link_->sent.clear();
        // A fresh ring makes the noted count belong to this case alone.
        ring_ = std::make_shared<telemetry::RecentEventRing>();
        // Must exist before the answer runs to catch its records, and being new for each case it
        // lets the log count below be exactly one.
        platform::logging::TestSink sink("mesh_vpn::service::home=debug");
        errors::HomeRefusalRecord refusal;
        refusal.message = "The host refused";
        // Stored as raw bytes and compared below as a typed id, after the rejection has been
        // encoded and decoded.
        refusal.attempt_id = test_support::attempt(3).bytes();
        refusal.refusal = c.refusal;

        const auto result = answer(request(c.operation), decision::HomeAdmissionRefused{refusal});
        EXPECT_EQ(link_->joined(), c.steps);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(errors::to_string(result.error()), c.error);
            // The session has been dropped by now, yet no frame reached the link.
            EXPECT_TRUE(link_->sent.empty());
        } else {
            ASSERT_TRUE(result) << errors::to_string(result.error());
            const auto rejection = link_->rejection();
            EXPECT_EQ(rejection.refusal, c.refusal);
            EXPECT_EQ(rejection.attempt_id, test_support::attempt(3));
        }
        const auto noted = telemetry::read_recent_events(*ring_);
        // Asserted, so that noted[0] is not read from an empty list.
        ASSERT_EQ(noted.size(), c.noted);
        if (c.noted) {
            EXPECT_EQ(noted[0].kind, static_cast<std::uint8_t>(errors::HomeAccessDenial::PolicyPending));
        }
        const auto events = sink.events();
        // Holds for the unsendable refusal too: it is logged once although the client hears
        // nothing.
        ASSERT_EQ(sink.count(kHomeLogTarget, "Home admission refused"), 1u);
        for (const auto& event : events) {
            if (event.message == "Home admission refused") {
                EXPECT_EQ(event.field("reason"), errors::log_form(c.refusal));
            }
        }
    }
}

// Replace is the telling operation here. A refused Replace keeps its session in the test above, so
// this drop comes from the failed decision.
TEST_F(HomeAdmissionAnswerTest, AFailedDecisionIsAnsweredBusyAfterTheSessionIsDropped) {
    platform::logging::TestSink sink("mesh_vpn::service::home=debug");
    const auto result =
        answer(request(HomeOperation::Replace),
               std::unexpected(ServiceError{ServiceError::State{"Home admission state is unavailable"}}));
    // The decision's error does not become the worker's result once Busy has been sent; it shows
    // up in the log.
    ASSERT_TRUE(result) << errors::to_string(result.error());
    EXPECT_EQ(link_->joined(), "live drop circuit");
    const auto rejection = link_->rejection();
    EXPECT_EQ(rejection.refusal, HomeAdmissionRefusal(HomeRefusalKind::Busy));
    // The client gets a general message, while the state error stays in the log record checked
    // below.
    EXPECT_EQ(rejection.message, "Home admission could not be prepared");
    EXPECT_FALSE(rejection.current_session_id);
    EXPECT_EQ(rejection.policy_generation, 0u);
    // Without this flag the loop would pass when no matching record exists.
    bool logged = false;
    for (const auto& event : sink.events()) {
        if (event.message != "Home admission could not be prepared") continue;
        logged = true;
        EXPECT_EQ(event.field("operation"), "Replace");
        EXPECT_EQ(event.field("mode"), "HomeOnly");
        EXPECT_EQ(event.field("error"), "service state error: Home admission state is unavailable");
    }
    EXPECT_TRUE(logged);
}

// The admission is committed before the device prepares it. A device that
// cannot prepare it (the TUN device's defaults, or a scripted failure)
// has it retired and taken out of the tables; the client hears Busy in
// every case, and a failed retirement is the worker's result afterwards.
TEST_F(HomeAdmissionAnswerTest, AFailedPreparationIsRetiredAndAnsweredBusy) {
    struct Case {
        const char* what;
        std::shared_ptr<HomeAdmissionDevice> device;
        const char* error;
    };
    // The error is the one from retirement. When both fail, the result is "forwarder did not stop"
    // and not the preparation's "forwarder stack failed".
    const Case cases[] = {
        {"the device cannot admit", std::make_shared<HomeAdmissionDevice>(),
         "service state error: Packet device does not support Home retirement"},
        {"preparation fails, retirement works", std::make_shared<ScriptedDevice>(false, true), nullptr},
        {"both fail", std::make_shared<ScriptedDevice>(false, false), "service state error: forwarder did not stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link_->steps.clear();
        link_->sent.clear();
        const auto session = host_.session(5);
        // A real decision, which commits the admission and takes an address from the pool.
        auto decided = host_.run(fixture::initial_request(3), fixture::device_identity(1), *session);
        ASSERT_TRUE(decided && std::holds_alternative<decision::PreparedHomeAdmission>(*decided))
            << fixture::describe(decided);
        // Read while the admission still holds its address. If 9 are free here, a completed
        // retirement brings the count to 10.
        const std::size_t available = host_.context().address_pool()->free_count();

        const auto result = answer(fixture::initial_request(3), std::move(decided), c.device);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(errors::to_string(result.error()), c.error);
        } else {
            EXPECT_TRUE(result) << errors::to_string(result.error());
        }
        EXPECT_EQ(link_->joined(), "live drop circuit") << "Busy is delivered in every case";
        EXPECT_EQ(link_->rejection().refusal, HomeAdmissionRefusal(HomeRefusalKind::Busy));
        // The admission is no longer current even when its retirement failed.
        EXPECT_EQ(admission::find_current_admission(host_.context(), fixture::device_identity(1)), nullptr);
        std::size_t queued = 0;
        {
            // table_locked is read with the table mutex held; shared ownership is enough for
            // reading. The inner block releases it before the later calls.
            std::shared_lock lock(host_.context().table_mutex());
            queued = host_.context().table_locked().retirement.size();
        }
        // A retired admission leaves the queue and its address returns; one
        // whose retirement failed waits for the Home session task.
        EXPECT_EQ(queued, c.error ? 1u : 0u);
        if (!c.error) {
            EXPECT_EQ(host_.context().address_pool()->free_count(), available + 1);
        }
        // Null for the base device of the first row, which keeps no counts. One call each shows
        // that neither operation is retried.
        if (auto* scripted = dynamic_cast<ScriptedDevice*>(c.device.get())) {
            EXPECT_EQ(scripted->prepared, 1);
            EXPECT_EQ(scripted->retired, 1);
        }
        // The next case starts from an empty queue.
        std::vector<admission::AdmissionEntryPtr> waiting;
        {
            // The entries are copied out first, because finishing one takes it out of the queue
            // this loop walks.
            std::shared_lock lock(host_.context().table_mutex());
            for (const auto& [key, entry] : host_.context().table_locked().retirement)
                waiting.push_back(entry);
        }
        // Left undone, the first row's entry would still be queued in the second row, which
        // expects 0 and would find 1.
        for (const auto& entry : waiting)
            decision::finish_home_retirement(host_.context(), entry);
    }
}

// Both turns send the same Probe and differ only in directory_. They use the base device, so this
// acceptance does not depend on a device that can prepare admissions.
TEST_F(HomeAdmissionAnswerTest, TheAcceptanceSaysWhetherTheHostRunsItsHomeDirectory) {
    for (const bool runs : {true, false}) {
        SCOPED_TRACE(runs ? "the directory runs" : "no directory");
        directory_ = runs;
        link_->steps.clear();
        link_->sent.clear();
        const auto session = host_.session(5);
        auto decided = host_.run(request(HomeOperation::Probe), fixture::device_identity(1), *session);
        ASSERT_TRUE(decided && std::holds_alternative<decision::HomeProbeAdmitted>(*decided))
            << fixture::describe(decided);

        const auto result = answer(request(HomeOperation::Probe), std::move(decided));
        ASSERT_TRUE(result) << errors::to_string(result.error());
        ASSERT_EQ(link_->sent.size(), 1u);
        auto frame = vpn_messages::decode_home_control(link_->sent.at(0));
        ASSERT_TRUE(frame) << errors::to_string(frame.error());
        // get_if gives null for another message, which the next assertion reports before the
        // pointer is used.
        const auto* accepted = std::get_if<vpn_messages::HomeAcceptance>(&frame.value());
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->directory_available, runs);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::home
