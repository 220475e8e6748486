#include "support/pcap_file.hpp"

#include <pcap/pcap.h>

#include <stdexcept>

namespace korvane::tcpip::test {

PcapFile::PcapFile(const std::string& path) {
    handle_ = pcap_open_dead(DLT_RAW, 65535);
    if (handle_ == nullptr) {
        throw std::runtime_error("pcap_open_dead failed");
    }
    dumper_ = pcap_dump_open(handle_, path.c_str());
    if (dumper_ == nullptr) {
        const std::string reason = pcap_geterr(handle_);
        pcap_close(handle_);
        throw std::runtime_error("pcap_dump_open " + path + ": " + reason);
    }
}

PcapFile::~PcapFile() {
    close();
}

void PcapFile::write(std::span<const std::uint8_t> packet) {
    if (dumper_ == nullptr) {
        return;
    }
    // One packet a second apart, so the capture reads in order.
    pcap_pkthdr header{};
    header.ts.tv_sec = ++packets_;
    header.caplen = static_cast<bpf_u_int32>(packet.size());
    header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet.data());
}

void PcapFile::close() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
    if (handle_ != nullptr) {
        pcap_close(handle_);
        handle_ = nullptr;
    }
}

}  // namespace korvane::tcpip::test
