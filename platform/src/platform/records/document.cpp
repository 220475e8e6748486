#include "platform/records/document.hpp"

namespace korvane::platform::records {

ParseError reader_error(const toml::parse_error& error) {
    return ParseError{std::string(error.description()), position_of(error.source()), {}};
}

}  // namespace korvane::platform::records
