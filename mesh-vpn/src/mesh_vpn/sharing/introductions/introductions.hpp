// The link's side of introduction requests: when this device offers a file
// while hidden, the sharing session asks its link to have the Home host
// introduce this device to the recipient. The link registers the request
// (at most four pending; a fifth transfer is refused with reason 17), sends
// it to the host over relay circuits in a small task of its own, sends it
// again when two seconds pass without an answer, and gives up after the
// third attempt: sends at 0, 2 and 4 s, given up at 6 s, each deadline
// counted from the moment the expiry ran. Giving up leaves the transfer to
// the engine. Answers arrive as Home frames (`home_frames/`).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_vpn/sharing/link_context/link_context.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::sharing::introductions {

using link::LinkContext;
using link::SharingMesh;

// Attempts per request, the first send included.
inline constexpr std::uint32_t kIntroductionAttempts = 3;

// A due request: sent again, or given up.
struct DueIntroduction {
    bool resend = false;
    std::string recipient;
    RequestId request{};
    TransferId transfer{};
};

// Registers and sends, or refuses the transfer with reason 17 when four
// requests are pending.
void handle_introduction_request(LinkContext& link, IntroductionAsk ask);
// Encodes the request and starts one send task; a recipient that is not an
// identity is logged at ERROR and left to run into its deadline.
void send_introduction_request(LinkContext& link, const std::string& recipient, const RequestId& request);
// One circuit-only send to the host, its failure logged at WARN.
platform::runtime::Task<void> introduction_send_task(std::shared_ptr<SharingMesh> mesh, std::string host,
                                                     std::vector<std::uint8_t> encoded);
// Resends or gives up the requests due now.
void expire_introductions(LinkContext& link);
// Takes the requests whose deadline is not later than `now`, in
// (deadline, sequence) order: one below three attempts is counted again
// with a new deadline `now` + 2 s, the others leave the table.
std::vector<DueIntroduction> take_due_introductions(IntroductionRequests& table, std::chrono::nanoseconds now);
// The earliest deadline, none when nothing is pending.
std::optional<std::chrono::nanoseconds> first_introduction_deadline(const IntroductionRequests& table);

}  // namespace korvane::mesh_vpn::sharing::introductions
