// Captures log events in memory so tests can check what was logged. While
// one exists it receives every event its own filter lets through (by
// default everything), whatever the program's filter says; the previous
// filter comes back when it is dropped.
#pragma once

#include "platform/logging/logger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace korvane::platform::logging {

struct CapturedEvent {
    std::string target;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or nullopt.
    std::optional<std::string> field(std::string_view key) const;
};

class TestSink {
public:
    explicit TestSink(std::string_view filter = "trace");
    ~TestSink();
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events of `target` (exactly) with `message`.
    std::size_t count(std::string_view target, std::string_view message) const;
    void clear();

private:
    class Capture;
    std::shared_ptr<Capture> capture_;
    Filter previous_;
};

}  // namespace korvane::platform::logging
