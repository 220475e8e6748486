/*
 * Turns one engine transfer into the Files tab row that shows it, keeping no state.
 * `build_transfer_row` gets the class and detail bytes from `row_of`, which applies an override
 * first and then branches on the phase, with refused and stopped transfers mapped from their
 * outcome. The other fields are copied, apart from an incoming file name, which is sanitized.
 */
#include "mesh_vpn/sharing/session/sharing_types.hpp"

#include "corvat/network/texts/transfer_file_name.hpp"

namespace korvane::mesh_vpn::sharing {

namespace {

struct ClassDetail {
    std::uint8_t row_class;
    std::uint8_t detail;
};

// A transfer that was stopped, by the outcome it stopped with.
ClassDetail stopped_row(std::uint8_t outcome, bool incoming) {
    switch (outcome) {
        // The direction picks the detail, and the default case mirrors it: an incoming transfer
        // gets 6 for outcome 1 but 7 for outcome 0.
        case 1: return {7, static_cast<std::uint8_t>(incoming ? 6 : 7)};
        case 2: return {8, 8};
        case 3: return {7, 9};
        case 4: return {8, 10};
        case 5: return {8, 14};
        case 6: return {8, 13};
        case 7: return {8, 12};
        case 8: return {8, 15};
        default: return {7, static_cast<std::uint8_t>(incoming ? 7 : 6)};
    }
}

// A transfer that was refused (phase 1) or declined (phase 8).
ClassDetail refused_row(std::uint8_t outcome) {
    switch (outcome) {
        case 0: return {6, 0};
        case 5:
        case 7:
        case 8: return {8, 5};
        case 6: return {8, 11};
        // Other outcomes pass through as the detail, so outcome 3 gives class 8 with detail 3.
        default: return {8, outcome};
    }
}

ClassDetail row_of(const Transfer& transfer, std::uint8_t override_code) {
    // Phase 0 keeps class 5 whatever the override; phase 4 with override 12 gives class 8, detail
    // 12.
    if (override_code != kNoOverride && transfer.phase != 0) return {8, override_code};
    switch (transfer.phase) {
        case 0: return {5, kNoDetail};
        case 1:
        case 8: return refused_row(transfer.outcome);
        case 2: return stopped_row(transfer.outcome, transfer.incoming == 1);
        // Phases 3 to 7 become classes 0 to 4. Phase 8 must be caught above, or it would land on
        // 5, the class of phase 0.
        default: return {static_cast<std::uint8_t>(transfer.phase - 3), kNoDetail};
    }
}

}  // namespace

TransferRow build_transfer_row(const Transfer& transfer, std::optional<std::string> peer_name,
                               std::uint8_t override_code) {
    const auto [row_class, detail] = row_of(transfer, override_code);
    return TransferRow{
        .order = -1,
        .peer = transfer.peer,
        .file_name = transfer.incoming == 1 ? corvat::network::texts::sanitize_transfer_file_name(transfer.file_name)
                                            : transfer.file_name,
        .saved_path = transfer.saved_path,
        .peer_name = std::move(peer_name),
        .id = transfer.id,
        .total_bytes = transfer.total_bytes,
        .transferred_bytes = transfer.transferred_bytes,
        .rate = transfer.rate,
        .incoming = transfer.incoming,
        .row_class = row_class,
        .row_detail = detail,
    };
}

}  // namespace korvane::mesh_vpn::sharing
