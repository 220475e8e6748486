// A trace sink for tests: keeps every engine trace event while installed.
#pragma once

#include <string>
#include <vector>

#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic::test {

struct CapturedTrace {
    TraceLevel level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return {};
    }
};

class CaptureTrace final : public TraceSink {
public:
    CaptureTrace() { install_trace_sink(this); }
    ~CaptureTrace() override { install_trace_sink(nullptr); }
    CaptureTrace(const CaptureTrace&) = delete;
    CaptureTrace& operator=(const CaptureTrace&) = delete;

    bool enabled(TraceLevel, std::string_view) const noexcept override { return true; }
    void emit(TraceLevel level, std::string_view target, std::string_view message,
              std::initializer_list<TraceField> fields) noexcept override {
        CapturedTrace event{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) {
            event.fields.emplace_back(std::string(f.name), f.value);
        }
        events.push_back(std::move(event));
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            out.push_back(e.message);
        }
        return out;
    }

    std::vector<CapturedTrace> events;
};

}  // namespace korvane::quic::test
