// The stream layer's hooks as one connection installs them: pacing
// admission and the completion registration, each answering its own calls.
#pragma once

#include "quic/admission/pacing_admission.hpp"
#include "quic/streams/completion_registration.hpp"

namespace korvane::quic {

class EngineStreamHooks final : public streams::StreamHooks {
public:
    PacingAdmission& admission() { return admission_; }
    const PacingAdmission& admission() const { return admission_; }
    streams::CompletionRegistration& completion() { return completion_; }
    const streams::CompletionRegistration& completion() const { return completion_; }

    bool admission_in_force() const override { return admission_.admission_in_force(); }
    std::uint64_t write_limit(std::uint64_t connection_limit) const override {
        return admission_.write_limit(connection_limit);
    }
    void on_write_refused(const streams::WriteRefusal& refusal) override { admission_.on_write_refused(refusal); }
    void on_write_accepted(std::uint64_t accepted, std::uint64_t limit, std::uint64_t connection_limit) override {
        admission_.on_write_accepted(accepted, limit, connection_limit);
    }
    void note_first_packetized(std::uint64_t bytes) override { admission_.note_first_packetized(bytes); }
    void write_off_never_packetized(std::uint64_t bytes) override { admission_.write_off_never_packetized(bytes); }

    bool is_registered(StreamId id) const override { return completion_.observes(id); }
    void on_registered_stream_frame(StreamId, std::uint64_t start, std::uint64_t end, bool fin,
                                    std::uint64_t first_new) override {
        completion_.on_stream_frame(start, end, fin, first_new);
    }
    void on_zero_rtt_replay() override { completion_.on_zero_rtt_replay(); }
    void on_zero_rtt_rejected() override { completion_.on_zero_rtt_rejected(); }

private:
    PacingAdmission admission_;
    streams::CompletionRegistration completion_;
};

}  // namespace korvane::quic
