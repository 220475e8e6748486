// Device enrollment on a Home host: once a device and the host both approved
// a pairing, the host checks that it may take a device, registers the device
// as unconfirmed, waits until host reporting has carried it to the account
// service and the service's answer confirms it, and then commits it and
// admits it. One long-lived task takes the approved pairs one at a time from
// the enrollment queue and runs each enrollment as a child task; every
// failure is logged and reported to the pairing host, none ends the task.
//
// An enrollment that fails after its registration withdraws the
// unconfirmed device and restores the admission's allow list from the
// registry. A device newly admitted after its pairing ended (so the device
// never learned it) is retracted again. The admission update lock, which the
// registry admission sync takes too, is held from the commit through the
// admission update; registry file work runs on the blocking pool.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/host_context/home_host_context.hpp"
#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::string_view kEnrollmentLogTarget = "mesh_vpn::home_runtime::enrollment";

// The one-byte result the pairing host reports to the device.
enum class EnrollmentOutcome : std::uint8_t {
    // Enrollment did not start, or admission did not take the device.
    NotEnrolled = 0,
    // The registration failed with a free-text error.
    RegistrationFailed = 1,
    // The host's last report record refuses new devices.
    HostRefusesDevices = 2,
    NotLinked = 3,
    OwnedElsewhere = 4,
    NotConfirmed = 5,
    Rejected = 6,
    Admitted = 255,
};

// The device's text for a failure code; outcomes 1 and 2 read as 0. None
// for the admitted outcome and unknown codes.
std::optional<std::string_view> enrollment_outcome_text(std::uint8_t code);

// The account service's answer for this device: waits for answers whose
// revision is at least `revision` (older ones are ignored and not logged),
// logs the first such answer and maps it: available and listing the device
// 255, available without it 6, unavailable 5, rejected for the identity's
// ownership 4, for an unknown host 3, for anything else 6. A closed watch
// gives 5.
platform::runtime::Task<EnrollmentOutcome> await_device_report_answer(
    mesh::host_reporting::DeviceReportAnswerReceiver& answers, std::string identity, std::uint64_t revision);

// What one enrollment works with.
struct EnrollmentRecords {
    HomeRuntimePtr runtime;
    admission::AdmissionContextPtr admission;
};

// What the pairing host hands over for one approved pair.
struct EnrollmentInput {
    std::string client_identity;
    std::string display_name;
    pairing::PairingId pair_id{};
    // On the pairing host's clock; after it the device can no longer be
    // told the result.
    platform::runtime::Instant expiry{};
};

// Runs one enrollment to its end and reports its outcome; returns it.
platform::runtime::Task<EnrollmentOutcome> enroll_home_device(EnrollmentRecords records,
                                                              platform::runtime::CancellationToken token,
                                                              EnrollmentInput input);

// The enrollment task: until `token` fires or the queue closes.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_enrollment_task(
    EnrollmentRecords records, platform::runtime::mpsc::Receiver<pairing::PairingId> requests,
    platform::runtime::CancellationToken token);

}  // namespace korvane::mesh_vpn::home_runtime
