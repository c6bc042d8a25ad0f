#include "tools/bwsim/pcap_replay.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <memory>

#include "tools/manager/error.h"

namespace bwsim {

static constexpr size_t kEthernetHeader = 14;

std::optional<host::packet> frame_to_packet(const uint8_t* frame, size_t caplen) {
    if (caplen < kEthernetHeader + 20) return std::nullopt;
    if (frame[12] != 0x08 || frame[13] != 0x00) return std::nullopt;  // ETH_P_IP
    const uint8_t* ip = frame + kEthernetHeader;
    size_t header = size_t(ip[0] & 0x0f) * 4;
    size_t total = size_t(ip[2]) << 8 | ip[3];
    if ((ip[0] >> 4) != 4 || header < 20 || total < header) return std::nullopt;
    host::packet p;
    size_t captured = std::min(caplen - kEthernetHeader, total);
    p.bytes.assign(frame, frame + kEthernetHeader + captured);
    p.bytes.resize(kEthernetHeader + total, 0);
    p.mac_offset = 0;
    p.network_offset = kEthernetHeader;
    return p;
}

replay_result replay_capture(const std::string& path, bool follow_clock) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> pc(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf),
        pcap_close);
    if (!pc) throw manager::error(EIO, errbuf);
    if (pcap_datalink(pc.get()) != DLT_EN10MB)
        throw manager::error(EINVAL, path + ": link type " +
                                    std::string(pcap_datalink_val_to_name(pcap_datalink(pc.get())) ?: "?") +
                                    " is not Ethernet");
    replay_result r;
    bool first = true;
    int64_t clock0 = 0, usec0 = 0;
    pcap_pkthdr* hdr;
    const u_char* data;
    int rc;
    while ((rc = pcap_next_ex(pc.get(), &hdr, &data)) == 1) {
        auto p = frame_to_packet(data, hdr->caplen);
        if (!p) {
            ++r.skipped;
            continue;
        }
        if (follow_clock) {
            int64_t usec = int64_t(hdr->ts.tv_sec) * 1'000'000 + hdr->ts.tv_usec;
            if (first) {
                clock0 = host::clock_now();
                usec0 = usec;
                first = false;
            }
            int64_t delta = usec - usec0;
            // Whole seconds, rounded down also for a capture that goes back.
            int64_t seconds = delta >= 0 ? delta / 1'000'000 : -((-delta + 999'999) / 1'000'000);
            host::clock_set(clock0 + seconds);
        }
        host::forward(*p);
        ++r.forwarded;
    }
    if (rc == PCAP_ERROR) throw manager::error(EIO, path + ": " + pcap_geterr(pc.get()));
    return r;
}

}  // namespace bwsim
