// The account service's answer to a host report, as the reporter reads it:
// a status code, an optional Content-Length value and a body handed over in
// frames, read within the 65,536-byte bound and then classified. Input: two
// bytes of status (big-endian, taken modulo 600), one byte of frame size
// (0 means one frame), one byte of Content-Length size (255: no header),
// that many bytes of the header's value, then the body. Checks: only a 200
// is accepted; a refusal names a rejection only for 404, 409 and 422 (422
// always InvalidMetadata); nothing larger than the bound is ever accepted;
// a Content-Length of 65,537 or more fails before any frame.
#include <string>

#include "harness/fuzz_seeds.hpp"
#include "harness/round_trip.hpp"
#include "mesh_vpn/mesh/host_reporting/host_report.hpp"

namespace {

using namespace korvane::mesh_vpn::mesh::host_reporting;
using korvane::fuzz::Input;
using korvane::fuzz::require;

Input answer(std::uint16_t status, std::uint8_t frame, std::optional<std::string_view> length, std::string_view body) {
    Input out{static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status), frame};
    out.push_back(length ? static_cast<std::uint8_t>(length->size()) : 255);
    if (length) out.insert(out.end(), length->begin(), length->end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const std::string big(kMaxAnswerBodyBytes + 1, 'a');
    return {answer(200, 0, std::nullopt, "{}"),
            answer(200, 3, "2", "[]"),
            answer(200, 0, "+65537", "{}"),
            answer(200, 200, std::nullopt, big),
            answer(404, 0, std::nullopt, R"({"detail":"host not found"})"),
            answer(404, 5, "27", R"({"detail":"host not found","x":1})"),
            answer(409, 0, std::nullopt, R"({"detail":"approved device identities must be unique"})"),
            answer(409, 1, std::nullopt, R"({"detail":"identity is already assigned to another host or account"})"),
            answer(409, 0, std::nullopt, R"({"detail":7})"),
            answer(422, 0, std::nullopt, "whatever"),
            answer(500, 0, "\t12", "")};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const long status = ((data[0] << 8) | data[1]) % 600;
    const std::size_t frame = data[2] == 0 ? size : data[2];
    std::size_t at = 4;
    std::optional<std::string> length;
    if (data[3] != 255) {
        if (size - at < data[3]) return 0;
        length = std::string(reinterpret_cast<const char*>(data + at), data[3]);
        at += data[3];
    }
    const std::span<const std::uint8_t> body(data + at, size - at);

    std::expected<std::string, ServiceError> read = std::string();
    if (host_report_status_reads_body(status)) {
        HostReportResponseReader reader;
        bool going = reader.start(length);
        if (!going) {
            const auto announced = parse_content_length(*length);
            require(announced && *announced > kMaxAnswerBodyBytes);
        }
        for (std::size_t offset = 0; going && offset < body.size(); offset += frame)
            going = reader.append(body.subspan(offset, std::min(frame, body.size() - offset)));
        read = std::move(reader).finish();
        if (read) require(read->size() == body.size() && read->size() <= kMaxAnswerBodyBytes);
        if (going) require(body.size() <= kMaxAnswerBodyBytes);
    }

    const auto verdict = classify_host_report_answer(status, read);
    if (verdict) {
        require(status == 200 && read.has_value());
    } else {
        const auto& rejection = verdict.error().rejection;
        if (rejection) require(status == 404 || status == 409 || status == 422);
        if (status == 409 || status == 422) require(rejection.has_value());
        if (status == 422) require(*rejection == HostReportRejection::InvalidMetadata);
        if (rejection == HostReportRejection::UnknownHost) require(status == 404);
    }
    return 0;
}
