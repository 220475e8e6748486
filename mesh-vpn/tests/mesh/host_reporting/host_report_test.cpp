// One host report against the account service's stand-in over real HTTPS
// on 127.0.0.1: the stand-in checks the request (path, content type, body
// member order, the signed bearer proof against the host's key) while the
// scripted answers go through the status table and the body bound; then
// the trust failures, a silent server's time-out and a registry change
// while a report is under way. Also the report document, the identity proof
// and the Content-Length rule on their own.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"
#include "testbed/account_service/account_service.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {
namespace {

namespace rt = platform::runtime;
namespace stand_in = testbed::account_service;
using namespace std::chrono_literals;
using test_support::identity_text_of_seed;

constexpr std::array<std::uint8_t, 16> kHostId = {0x3f, 0x2a, 0x9c, 0x01, 0x77, 0x4e, 0x4b, 0x8d,
                                                  0xa0, 0x10, 0xbe, 0xef, 0x00, 0x12, 0x34, 0x56};
constexpr std::string_view kRequestTarget =
    "/api/hosts/3f2a9c01-774e-4b8d-a010-beef00123456/metadata?account_details=true&password_access=true";

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const auto byte : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string decoded_part(std::string_view part) {
    auto bytes = relay::crypto::base64_decode(part, relay::crypto::Base64Alphabet::UrlSafe);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string error_text(const ReportOutcome& outcome) {
    const auto* error = std::get_if<errors::ServiceError>(&outcome);
    return error ? errors::to_string(*error)
                 : std::string(std::holds_alternative<ReportAccepted>(outcome) ? "accepted" : "repeat at once");
}

class HostReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(41);
        key = std::make_shared<relay::crypto::IdentityKey>(relay::crypto::IdentityKey::from_seed(seed));
        auto loaded = home_runtime::HomeDeviceRegistry::load(
            key->text(), {folder.path() / "devices.fb", folder.path() / "pending.fb"});
        ASSERT_TRUE(loaded);
        registry = *loaded;
        config::AppConfig app;
        app.mode = config::VpnMode::gateway;
        admission = admission::new_admission_context(app, false,
                                                     admission::password_access::new_password_protection(clock), clock);
        register_device(1, "Laptop");
    }

    void register_device(std::uint8_t n, std::string name) {
        home_runtime::DeviceRecord record;
        record.client_identity = identity_text_of_seed(n);
        record.display_name = std::move(name);
        record.pairing_id.fill(n);
        record.confirmation_request_id.fill(static_cast<std::uint8_t>(n + 1));
        ASSERT_TRUE(registry->register_device(record));
    }

    stand_in::StandInOptions options(std::vector<stand_in::ScriptedAnswer> answers) const {
        stand_in::StandInOptions made;
        made.answers = std::move(answers);
        made.public_key_hex = hex(key->public_key().bytes());
        made.issuer = "korvane-host:" + key->text();
        made.request_target = std::string(kRequestTarget);
        return made;
    }

    std::optional<stand_in::AccountServiceStandIn> start(stand_in::StandInOptions made,
                                                         ReportHttpClientOptions client = {}) {
        auto started = stand_in::AccountServiceStandIn::start(folder.path(), std::move(made));
        EXPECT_TRUE(started) << started.error();
        if (!started) return std::nullopt;
        client.extra_trust_anchors = started->trust_anchors();
        auto http = ReportHttpClient::create(client);
        EXPECT_TRUE(http);
        reporting.display_name = "Home \"office\"";
        reporting.host_id = kHostId;
        reporting.issuer = "korvane-host:" + key->text();
        reporting.identity_key = key;
        reporting.http_client = *http;
        reporting.base_address = std::make_shared<const std::string>(started->base_address());
        reporting.registry = registry;
        return std::move(*started);
    }

    ReportOutcome report() {
        auto outcome = runtime.block_on(
            report_host_to_website(reporting, HostReportTargets{admission.get(), hub.get(), &answers.first}));
        EXPECT_TRUE(outcome);
        return outcome ? std::move(*outcome) : ReportOutcome{ReportRepeatAtOnce{}};
    }

    test_support::TempFolder folder;
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<relay::crypto::IdentityKey> key;
    home_runtime::HomeDeviceRegistryPtr registry;
    admission::AdmissionContextPtr admission;
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    std::pair<DeviceReportAnswerSender, DeviceReportAnswerReceiver> answers = device_report_answer_channel();
    HostReportingConfig reporting;
    rt::Runtime runtime{rt::Runtime::current_thread("host-report")};
};

std::string object_of_size(std::size_t size) {
    const std::string head = "{\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

TEST_F(HostReportTest, ScriptedAnswersGoThroughTheStatusTableAndTheBodyBound) {
    struct Case {
        stand_in::ScriptedAnswer answer;
        std::string outcome;
        DeviceReportStatus status;
        std::optional<HostReportRejection> rejection;
    };
    const std::string too_large = "security validation failed: Korvane host policy response is too large";
    const std::vector<Case> cases = {
        {{.status = 404, .body = R"({"detail":"host not found"})"},
         "service state error: Korvane does not recognise this host",
         DeviceReportStatus::Rejected,
         HostReportRejection::UnknownHost},
        {{.status = 200, .body = "{}"}, "accepted", DeviceReportStatus::Available, std::nullopt},
        {{.status = 200, .body = "[]"},
         "security validation failed: Korvane host policy is invalid",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 404, .body = R"({"detail":"Host not found"})"},
         "service state error: Korvane host report returned HTTP 404",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 404},
         "service state error: Korvane host report returned HTTP 404",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 409, .body = R"({"detail":"identity is already assigned to another host or account"})"},
         "service state error: Korvane device registration was rejected",
         DeviceReportStatus::Rejected,
         HostReportRejection::IdentityOwnership},
        {{.status = 409, .body = R"({"detail":"approved device identities must be unique"})"},
         "service state error: Korvane device registration was rejected",
         DeviceReportStatus::Rejected,
         HostReportRejection::InvalidMetadata},
        {{.status = 409, .body = R"({"detail":"approved device identities must be unique","code":7})"},
         "service state error: Korvane device registration was rejected",
         DeviceReportStatus::Rejected,
         HostReportRejection::Other},
        {{.status = 422, .body = R"({"detail":"not read"})"},
         "service state error: Korvane host metadata was rejected",
         DeviceReportStatus::Rejected,
         HostReportRejection::InvalidMetadata},
        {{.status = 201, .body = "{}"},
         "service state error: Korvane host report returned HTTP 201",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 204},
         "service state error: Korvane host report returned HTTP 204",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 500, .body = "{}"},
         "service state error: Korvane host report returned HTTP 500",
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 200, .body = "{}", .content_length = "65537"},
         too_large,
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 200, .body = object_of_size(65536)}, "accepted", DeviceReportStatus::Available, std::nullopt},
        {{.status = 200, .body = object_of_size(65537), .chunked = true},
         too_large,
         DeviceReportStatus::Unavailable,
         std::nullopt},
        {{.status = 200,
          .body = R"({"allowed_clients":[],"pending_relays":true,"password_access":true})",
          .chunked = true},
         "accepted",
         DeviceReportStatus::Available,
         std::nullopt},
    };
    std::vector<stand_in::ScriptedAnswer> script;
    for (const auto& c : cases)
        script.push_back(c.answer);
    auto server = start(options(script));
    ASSERT_TRUE(server);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::Message() << "answer " << i << ": HTTP " << c.answer.status);
        const auto outcome = report();
        EXPECT_EQ(error_text(outcome), c.outcome);
        const auto answer = answers.second.borrow();
        EXPECT_EQ(answer.revision, registry->registry_revision());
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.rejection, c.rejection);
        const auto status = telemetry::read_status_snapshot(*hub);
        const auto approval = admission->host_approval_record();
        if (i == 0) {
            // Unknown host: marked with its id, no approval.
            EXPECT_EQ(status.unrecognised_host_id, std::optional<telemetry::HostId>(kHostId));
            EXPECT_FALSE(approval);
        }
        if (c.status == DeviceReportStatus::Available) {
            EXPECT_FALSE(status.unrecognised_host_id);
            ASSERT_TRUE(approval);
            EXPECT_TRUE(approval->confirmed);
            EXPECT_EQ(approval->valid_until, clock->now() + kApprovalLifetime);
            const bool narrowed = i == cases.size() - 1;
            EXPECT_EQ(answer.allowed.size(), narrowed ? 0u : 1u);
            EXPECT_EQ(approval->approved.size(), narrowed ? 0u : 1u);
            EXPECT_EQ(approval->password_access, narrowed);
            EXPECT_EQ(answer.pending_relays, narrowed ? std::optional<bool>(true) : std::nullopt);
        }
    }

    const auto log = server->request_log();
    ASSERT_EQ(log.size(), cases.size());
    for (const auto& line : log) {
        const auto request = nlohmann::json::parse(line);
        EXPECT_EQ(request["problems"], nlohmann::json::array()) << line;
        EXPECT_EQ(request["body"], "{\"display_name\":\"Home \\\"office\\\"\",\"approved_clients\":[{\"identity\":\"" +
                                       identity_text_of_seed(1) + "\",\"name\":\"Laptop\"}]}");
    }
}

TEST_F(HostReportTest, UntrustedCertificateNameMismatchAndSilentServerFailTheRequest) {
    struct Case {
        std::string_view name;
        bool foreign_ca;
        std::string alt_names;
        bool silent;
    };
    for (const auto& c : {Case{"another CA", true, "DNS:localhost,IP:127.0.0.1", false},
                          Case{"name mismatch", false, "DNS:accounts.test", false},
                          Case{"silent server", false, "DNS:localhost,IP:127.0.0.1", true}}) {
        SCOPED_TRACE(c.name);
        auto made = options({{.status = 200, .body = "{}", .silent = c.silent}});
        made.foreign_ca = c.foreign_ca;
        made.alt_names = c.alt_names;
        auto server = start(made, {.connect_timeout = 2000ms, .request_timeout = 1000ms});
        ASSERT_TRUE(server);
        EXPECT_EQ(error_text(report()), "service state error: Korvane host report request failed");
        EXPECT_EQ(answers.second.borrow().status, DeviceReportStatus::Unavailable);
        // Verification failed before any request reached the server; the
        // silent one got it and never answered.
        EXPECT_EQ(server->request_log().size(), c.silent ? 1u : 0u);
    }
}

TEST_F(HostReportTest, RegistryChangeDuringTheReportDropsItsResultAndAsksForAnotherAtOnce) {
    const auto release = folder.path() / "release";
    auto server = start(options({{.status = 500, .hold_file = release}, {.status = 200, .body = "{}"}}));
    ASSERT_TRUE(server);
    std::thread changer([&] {
        while (server->request_log().empty())
            std::this_thread::sleep_for(5ms);
        register_device(2, "Phone");
        std::ofstream(release).put('x');
    });
    const auto first = report();
    changer.join();
    EXPECT_TRUE(std::holds_alternative<ReportRepeatAtOnce>(first));
    // Nothing of the dropped answer was published.
    EXPECT_EQ(answers.second.borrow(), DeviceReportAnswer{});
    EXPECT_EQ(telemetry::read_status_snapshot(*hub).host_policy_revision, 0u);

    EXPECT_TRUE(std::holds_alternative<ReportAccepted>(report()));
    EXPECT_EQ(answers.second.borrow().allowed, (std::set{identity_text_of_seed(1), identity_text_of_seed(2)}));
    const auto log = server->request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(nlohmann::json::parse(log[1])["body"].get<std::string>().find("\"name\":\"Phone\""), std::string::npos);
}

using ReportingEnd = std::expected<void, errors::ServiceError>;

// Waits for the first published answer, then stops the task and joins it.
rt::Task<rt::JoinResult<ReportingEnd>> first_answer_then_stop(DeviceReportAnswerReceiver answers,
                                                              rt::CancellationToken stop,
                                                              rt::JoinHandle<ReportingEnd> task) {
    auto answered = answers.changed();
    co_await std::move(answered);
    stop.cancel();
    auto joining = task.join();
    co_return co_await std::move(joining);
}

TEST_F(HostReportTest, ReportingTaskReportsAtOnceAndDropsTheAnswerSenderWhenItStops) {
    auto server = start(options({{.status = 200, .body = "{}"}}));
    ASSERT_TRUE(server);
    rt::CancellationToken stop;
    auto receiver = answers.second;
    auto task = runtime.spawn(run_host_reporting(reporting, admission, stop, hub,
                                                 std::make_shared<DeviceReportAnswerSender>(std::move(answers.first))));
    auto ended = runtime.block_on(first_answer_then_stop(receiver, stop, std::move(task)));
    ASSERT_TRUE(ended && *ended && **ended);
    EXPECT_EQ(receiver.borrow().status, DeviceReportStatus::Available);
    EXPECT_TRUE(admission->host_approval_record());
    // The sender went with the task.
    EXPECT_FALSE(receiver.has_changed().has_value());
    EXPECT_EQ(server->request_log().size(), 1u);
}

TEST(HostReportDocument, EncodesInOrderEscapesTextsAndKeepsToItsLimit) {
    EXPECT_EQ(encode_host_report("Home", {}), R"({"display_name":"Home","approved_clients":[]})");
    const std::vector<ReportedClient> odd = {{"id", "a\"b\\c\x01\n"}};
    EXPECT_EQ(encode_host_report("Q\"", odd),
              R"({"display_name":"Q\"","approved_clients":[{"identity":"id","name":"a\"b\\c\u0001\n"}]})");
    EXPECT_EQ(encode_host_report("bad \xff", {}).error().kind.index(),
              errors::ServiceError{errors::ServiceError::State{""}}.kind.index());
    std::vector<ReportedClient> many(kMaxReportedClients, ReportedClient{"id", "n"});
    EXPECT_TRUE(encode_host_report("Home", many));
    many.push_back({"id", "n"});
    EXPECT_EQ(errors::to_string(encode_host_report("Home", many).error()),
              "service state error: Korvane approved client report exceeds its limit");
}

TEST(HostIdentityProof, SignsOrderedClaimsAndRefusesAnOverflowingExpiry) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    const auto key = relay::crypto::IdentityKey::from_seed(seed);
    const IdentityProofInput input{"iss-1", "https://accounts.test", kHostReportScope,
                                   "ab12",  1'700'000'000,           "9b2f4c1e-8a0d-4f7e-b3c5-2d6e1f0a9b8c"};
    const auto proof = build_identity_proof(key, input);
    ASSERT_TRUE(proof);
    const auto first_dot = proof->find('.');
    const auto second_dot = proof->find('.', first_dot + 1);
    ASSERT_NE(second_dot, std::string::npos);
    EXPECT_EQ(decoded_part(proof->substr(0, first_dot)), R"({"alg":"EdDSA","typ":"JWT"})");
    EXPECT_EQ(decoded_part(proof->substr(first_dot + 1, second_dot - first_dot - 1)),
              R"({"iss":"iss-1","sub":"iss-1","aud":"https://accounts.test","iat":1700000000,"exp":1700000060,)"
              R"("jti":"9b2f4c1e-8a0d-4f7e-b3c5-2d6e1f0a9b8c","scope":"home:metadata","receipt_sha256":"ab12"})");
    const auto signature =
        relay::crypto::base64_decode(proof->substr(second_dot + 1), relay::crypto::Base64Alphabet::UrlSafe);
    ASSERT_TRUE(signature);
    const std::string signed_part = proof->substr(0, second_dot);
    EXPECT_TRUE(relay::crypto::verify_ed25519_signature(
        key.public_key(), *signature,
        std::span(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size())));

    auto late = input;
    late.issued_at = std::numeric_limits<std::uint64_t>::max() - 59;
    EXPECT_EQ(errors::to_string(build_identity_proof(key, late).error()),
              "service state error: system clock is invalid");
    late.issued_at -= 1;
    EXPECT_TRUE(build_identity_proof(key, late));
}

TEST(HostReportResponse, ContentLengthIsWeighedBeforeReadingAndFramesAgainstTheBound) {
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> parsed;
    };
    for (const auto& c : {Case{"65537", 65537}, Case{"+65537", 65537}, Case{"0", 0}, Case{"+", std::nullopt},
                          Case{"", std::nullopt}, Case{"-1", std::nullopt}, Case{"12 3", std::nullopt},
                          Case{"1\x7f", std::nullopt}, Case{"99999999999999999999999", UINT64_MAX}}) {
        EXPECT_EQ(parse_content_length(c.value), c.parsed) << c.value;
    }
    HostReportResponseReader announced;
    EXPECT_FALSE(announced.start("+65537"));
    EXPECT_EQ(errors::to_string(std::move(announced).finish().error()),
              "security validation failed: Korvane host policy response is too large");

    // An unreadable length is ignored; the frames are bounded on their own.
    HostReportResponseReader framed;
    EXPECT_TRUE(framed.start("lots"));
    const std::vector<std::uint8_t> half(kMaxAnswerBodyBytes / 2, 'x');
    EXPECT_TRUE(framed.append(half));
    EXPECT_TRUE(framed.append(half));
    EXPECT_FALSE(framed.append(std::vector<std::uint8_t>(1, 'x')));

    HostReportResponseReader broken;
    EXPECT_TRUE(broken.append(half));
    broken.transfer_failed();
    EXPECT_EQ(errors::to_string(std::move(broken).finish().error()),
              "service state error: Korvane host policy response failed");
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh::host_reporting
