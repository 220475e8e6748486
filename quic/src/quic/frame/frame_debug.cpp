/*
 * Renders a decoded frame as text by visiting the variant with a set of overloads, one per frame
 * type. Overloads for frames with fields build their text with the diag helpers, which decide
 * punctuation and layout; the code here picks the names, the field order and how much of each
 * value is revealed. Payloads and NEW_TOKEN tokens are reduced to a size, and a reset token to
 * fixed text. ACK ranges are the one field still encoded at this point, so they are decoded while
 * printing, through a fresh iterator that leaves the frame unchanged.
 */
#include <fmt/format.h>

#include "platform/diagnostic/debug_form.hpp"
#include "quic/frame/frame.hpp"

namespace korvane::quic {

namespace {

namespace diag = platform::diag;

std::string num(std::uint64_t v) {
    return diag::number(v);
}
// Keeps traces short and free of content: a 1200-byte payload shows as 1200 bytes in angle
// brackets, and an empty one as 0 bytes.
std::string byte_count(const SharedBytes& b) {
    return fmt::format("<{} bytes>", b.size());
}

// Lists the ranges in wire order, highest first, with both ends inclusive. With largest 7 and
// encoded values 2, 1, 1 the walk yields 5 to 7, then 1 to 2, giving [5..=7, 1..=2]. The iterator
// reads its varints unchecked, so the ranges must have passed the decoder's checks or be just as
// well formed. An Ack with no range bytes gives [].
std::string ack_ranges(const Ack& ack) {
    std::string out = "[";
    auto it = ack.iter();
    // Empty for the first range and a comma from then on, so no separator leads or trails the
    // list.
    const char* sep = "";
    while (auto r = it.next()) {
        out += fmt::format("{}{}..={}", sep, r->low, r->high);
        sep = ", ";
    }
    return out + "]";
}

// std::visit needs an overload for every alternative of Frame, so a frame type added to the
// variant does not compile until it is given a form here.
struct DebugForm {
    std::string operator()(const Padding&) const { return "Padding"; }
    std::string operator()(const Ping&) const { return "Ping"; }
    // The delay is the raw wire value, not yet scaled by the ACK delay exponent, so it cannot be
    // read as microseconds directly. The optional ECN field keeps an ACK without counts distinct
    // from one whose counts are all zero.
    std::string operator()(const Ack& f) const {
        return diag::Record("Ack")
            .field("largest", num(f.largest))
            .field("delay", num(f.delay))
            .field("ecn", diag::optional(f.ecn,
                                         [](const EcnCounts& e) {
                                             return diag::Record("EcnCounts")
                                                 .field("ect0", num(e.ect0))
                                                 .field("ect1", num(e.ect1))
                                                 .field("ce", num(e.ce))
                                                 .str();
                                         }))
            .field("ranges", ack_ranges(f))
            .str();
    }
    std::string operator()(const ResetStream& f) const {
        return diag::Record("ResetStream")
            .field("id", f.id.debug_form())
            .field("error_code", num(f.error_code.value()))
            .field("final_offset", num(f.final_offset.value()))
            .str();
    }
    std::string operator()(const StopSending& f) const {
        return diag::Record("StopSending")
            .field("id", f.id.debug_form())
            .field("error_code", num(f.error_code.value()))
            .str();
    }
    std::string operator()(const Crypto& f) const {
        return diag::Record("Crypto").field("offset", num(f.offset)).field("data", byte_count(f.data)).str();
    }
    std::string operator()(const NewToken& f) const {
        return diag::Record("NewToken").field("token", byte_count(f.token)).str();
    }
    std::string operator()(const Stream& f) const {
        return diag::Record("Stream")
            .field("id", f.id.debug_form())
            .field("offset", num(f.offset))
            .field("fin", f.fin ? "true" : "false")
            .field("data", byte_count(f.data))
            .str();
    }
    std::string operator()(const MaxData& f) const { return diag::tuple("MaxData", num(f.value.value())); }
    std::string operator()(const MaxStreamData& f) const {
        return diag::Record("MaxStreamData").field("id", f.id.debug_form()).field("offset", num(f.offset)).str();
    }
    std::string operator()(const MaxStreams& f) const {
        return diag::Record("MaxStreams").field("dir", dir_name(f.dir)).field("count", num(f.count)).str();
    }
    std::string operator()(const DataBlocked& f) const {
        return diag::Record("DataBlocked").field("offset", num(f.offset)).str();
    }
    std::string operator()(const StreamDataBlocked& f) const {
        return diag::Record("StreamDataBlocked").field("id", f.id.debug_form()).field("offset", num(f.offset)).str();
    }
    std::string operator()(const StreamsBlocked& f) const {
        return diag::Record("StreamsBlocked").field("dir", dir_name(f.dir)).field("limit", num(f.limit)).str();
    }
    // The record is built first and then wrapped in a tuple of the same name, so the name appears
    // twice in the output. The reset token is replaced by a constant, so two frames that differ
    // only in that token print alike.
    std::string operator()(const NewConnectionId& f) const {
        const std::string record = diag::Record("NewConnectionId")
                                       .field("sequence", num(f.sequence))
                                       .field("retire_prior_to", num(f.retire_prior_to))
                                       .field("id", f.id.to_string())
                                       .field("reset_token", "ResetToken(..)")
                                       .str();
        return diag::tuple("NewConnectionId", record);
    }
    std::string operator()(const RetireConnectionId& f) const {
        return diag::Record("RetireConnectionId").field("sequence", num(f.sequence)).str();
    }
    std::string operator()(const PathChallenge& f) const { return diag::tuple("PathChallenge", num(f.token)); }
    std::string operator()(const PathResponse& f) const { return diag::tuple("PathResponse", num(f.token)); }
    // Close is itself a variant, so the text has two layers: the outer Close, then Connection or
    // Application to tell a transport close from one raised by the application.
    std::string operator()(const Close& f) const {
        if (const auto* c = std::get_if<ConnectionClose>(&f)) {
            return diag::tuple("Close", diag::tuple("Connection", c->debug_form()));
        }
        return diag::tuple("Close", diag::tuple("Application", std::get<ApplicationClose>(f).debug_form()));
    }
    std::string operator()(const Datagram& f) const {
        return diag::Record("Datagram").field("data", byte_count(f.data)).str();
    }
    std::string operator()(const AckFrequency& f) const {
        return diag::Record("AckFrequency")
            .field("sequence", num(f.sequence.value()))
            .field("ack_eliciting_threshold", num(f.ack_eliciting_threshold.value()))
            .field("request_max_ack_delay", num(f.request_max_ack_delay.value()))
            .field("reordering_threshold", num(f.reordering_threshold.value()))
            .str();
    }
    std::string operator()(const ImmediateAck&) const { return "ImmediateAck"; }
    std::string operator()(const HandshakeDone&) const { return "HandshakeDone"; }
};

}  // namespace

// DebugForm has no state, so a temporary is enough for each call.
std::string frame_debug_form(const Frame& frame) {
    return std::visit(DebugForm{}, frame);
}

}  // namespace korvane::quic
