// Writes raw IP packets into a capture file (link type RAW) through
// libpcap, for tshark and for people reading a failed test's traffic.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct pcap;
struct pcap_dumper;

namespace korvane::tcpip::test {

class PcapFile {
public:
    // Creates or truncates `path`; throws std::runtime_error when it cannot.
    explicit PcapFile(const std::string& path);
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    void write(std::span<const std::uint8_t> packet);
    // Flushes and closes the file; later writes are ignored.
    void close();

private:
    pcap* handle_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
    std::uint32_t packets_ = 0;
};

}  // namespace korvane::tcpip::test
