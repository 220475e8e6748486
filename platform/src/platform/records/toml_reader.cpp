/*
 * Decides what a failed toml++ check does: inside a document reading it sets a flag for the reader
 * to query, and elsewhere it aborts the process. Depth and flag are per thread, so readings on
 * different threads do not affect each other.
 */
#include "platform/records/toml_reader.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvane::platform::records::detail {

namespace {

thread_local int readings = 0;
thread_local bool failed = false;

}  // namespace

void toml_check_failed(const char* check, const char* file, int line) noexcept {
    if (readings > 0) {
        failed = true;
        return;
    }
    std::fprintf(stderr, "toml++ check failed outside a document reading: %s (%s:%d)\n", check, file, line);
    std::abort();
}

void toml_unreachable(const char* file, int line) noexcept {
    std::fprintf(stderr, "toml++ reached a point it deems unreachable (%s:%d)\n", file, line);
    std::abort();
}

TomlReading::TomlReading() : outer_failed_(failed) {
    ++readings;
    failed = false;
}

TomlReading::~TomlReading() {
    --readings;
    // A nested reading starts with a clear flag, and its failure also counts for the outer one.
    failed = failed || outer_failed_;
}

bool TomlReading::check_failed() const {
    return failed;
}

}  // namespace korvane::platform::records::detail
