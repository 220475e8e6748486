#include "corvat/file_transfer/task/transfer_timings.hpp"

#include <array>

namespace korvane::corvat::file_transfer::task {

std::expected<void, io::FileTransferError> validate_transfer_timings(const window::FileTransferTimings& t) {
    const std::unexpected invalid(io::FileTransferError{io::FileTransferErrorKind::InvalidTimings});
    if (t.min_retransmission == window::runtime::Duration::zero()) return invalid;
    if (t.min_retransmission > t.initial_resend) return invalid;
    if (t.initial_resend > t.max_retransmission) return invalid;
    const std::array all{
        t.offer_acknowledgement, t.decision,           t.commit,      t.idle,      t.initial_resend,
        t.min_retransmission,    t.max_retransmission, t.delayed_ack, t.retention, t.progress_interval};
    for (window::runtime::Duration timing : all)
        if (timing < window::runtime::Duration::zero() || timing > kLongestTiming) return invalid;
    return {};
}

}  // namespace korvane::corvat::file_transfer::task
