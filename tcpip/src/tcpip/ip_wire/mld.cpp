#include "tcpip/ip_wire/mld.hpp"

#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/protocol/constants.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

namespace p = protocol;

MldRepr MldRepr::parse_query(std::span<const std::uint8_t> message) {
    return MldRepr{Query{
        .max_resp_code = read_u16(message, 4),
        .mcast_addr = Ipv6Address::from_bytes(message.subspan(8)),
        .s_flag = (message[24] & 0x08) != 0,
        .qrv = static_cast<std::uint8_t>(message[24] & 0x07),
        .qqic = message[25],
        .num_srcs = read_u16(message, 26),
        .data = message.subspan(p::kMldQueryLen),
    }};
}

MldRepr MldRepr::parse_report(std::span<const std::uint8_t> message) {
    return MldRepr{Report{
        .nr_mcast_addr_rcrds = read_u16(message, 6),
        .data = message.subspan(p::kMldReportLen),
    }};
}

std::size_t MldRepr::buffer_len() const {
    if (const auto* query = std::get_if<Query>(&message)) {
        return p::kMldQueryLen + query->data.size();
    }
    return p::kMldReportLen + std::get<Report>(message).data.size();
}

std::uint8_t MldRepr::icmp_type() const {
    return std::holds_alternative<Query>(message) ? p::kIcmpv6MldQuery : p::kIcmpv6MldReport;
}

void MldRepr::emit(std::span<std::uint8_t> out) const {
    if (const auto* query = std::get_if<Query>(&message)) {
        write_u16(out, 4, query->max_resp_code);
        write_u16(out, 6, 0);
        std::ranges::copy(query->mcast_addr.bytes(), out.begin() + 8);
        out[24] = static_cast<std::uint8_t>((query->s_flag ? 0x08 : 0) | (query->qrv & 0x07));
        out[25] = query->qqic;
        write_u16(out, 26, query->num_srcs);
        std::ranges::copy(query->data, out.begin() + p::kMldQueryLen);
        return;
    }
    const Report& report = std::get<Report>(message);
    write_u16(out, 4, 0);
    write_u16(out, 6, report.nr_mcast_addr_rcrds);
    std::ranges::copy(report.data, out.begin() + p::kMldReportLen);
}

bool operator==(const MldRepr& a, const MldRepr& b) {
    const auto* qa = std::get_if<MldRepr::Query>(&a.message);
    const auto* qb = std::get_if<MldRepr::Query>(&b.message);
    if (qa != nullptr && qb != nullptr) {
        return qa->max_resp_code == qb->max_resp_code && qa->mcast_addr == qb->mcast_addr && qa->s_flag == qb->s_flag &&
               qa->qrv == qb->qrv && qa->qqic == qb->qqic && qa->num_srcs == qb->num_srcs &&
               std::ranges::equal(qa->data, qb->data);
    }
    const auto* ra = std::get_if<MldRepr::Report>(&a.message);
    const auto* rb = std::get_if<MldRepr::Report>(&b.message);
    return ra != nullptr && rb != nullptr && ra->nr_mcast_addr_rcrds == rb->nr_mcast_addr_rcrds &&
           std::ranges::equal(ra->data, rb->data);
}

}  // namespace korvane::tcpip::ip_wire
