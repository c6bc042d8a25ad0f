// Writes the example capture: a few LAN clients of 192.168.1.0/24 talking
// to the internet through the router, about a minute of traffic, seen on
// the router with a snap length of 96 bytes.  The output is the same on
// every run, so the bundled examples/lan.pcap can be made again:
//   bw_lan_capture examples/lan.pcap
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using mac = std::array<uint8_t, 6>;
using ip = std::array<uint8_t, 4>;

constexpr mac kRouterLan{0x02, 0, 0, 0, 0, 0x01};
constexpr mac kRouterWan{0x02, 0, 0, 0, 0xff, 0x01};
constexpr mac kUpstream{0x02, 0, 0, 0, 0xff, 0xfe};
constexpr int64_t kStart = 1'700'000'100;  // seconds of the first frame
constexpr unsigned kSnapLength = 96;

struct client {
    ip addr;
    mac hw;
};
constexpr client kPhone{{192, 168, 1, 21}, {0x02, 0, 0, 0, 0, 0x15}};
constexpr client kMediaBox{{192, 168, 1, 10}, {0x02, 0, 0, 0, 0, 0x0a}};
constexpr client kLaptop{{192, 168, 1, 20}, {0x02, 0, 0, 0, 0, 0x14}};
constexpr client kBackup{{192, 168, 1, 30}, {0x02, 0, 0, 0, 0, 0x1e}};
constexpr ip kResolver{1, 1, 1, 1};
constexpr ip kVideo{93, 184, 216, 34};
constexpr ip kWeb{198, 51, 100, 7};
constexpr ip kStorage{203, 0, 113, 50};

enum : uint8_t { kTcp = 6, kUdp = 17 };

struct frame {
    int64_t usec;  // since kStart
    std::vector<uint8_t> bytes;
};

struct flow {
    ip src, dst;
    mac from, to;
    uint8_t proto;
    uint16_t sport, dport;
};

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

std::vector<uint8_t> build(const flow& f, uint16_t ip_len, uint16_t ident) {
    std::vector<uint8_t> b(14 + ip_len, 0);
    std::copy(f.to.begin(), f.to.end(), b.begin());
    std::copy(f.from.begin(), f.from.end(), b.begin() + 6);
    b[12] = 0x08;  // IPv4
    uint8_t* h = b.data() + 14;
    h[0] = 0x45;
    h[2] = uint8_t(ip_len >> 8);
    h[3] = uint8_t(ip_len);
    h[4] = uint8_t(ident >> 8);
    h[5] = uint8_t(ident);
    h[6] = 0x40;  // don't fragment
    h[8] = f.from == kUpstream ? 56 : 64;
    h[9] = f.proto;
    std::copy(f.src.begin(), f.src.end(), h + 12);
    std::copy(f.dst.begin(), f.dst.end(), h + 16);
    uint16_t sum = checksum(h, 20);
    h[10] = uint8_t(sum >> 8);
    h[11] = uint8_t(sum);
    uint8_t* l4 = h + 20;
    l4[0] = uint8_t(f.sport >> 8);
    l4[1] = uint8_t(f.sport);
    l4[2] = uint8_t(f.dport >> 8);
    l4[3] = uint8_t(f.dport);
    if (f.proto == kUdp) {
        uint16_t udp_len = uint16_t(ip_len - 20);
        l4[4] = uint8_t(udp_len >> 8);
        l4[5] = uint8_t(udp_len);
    } else {
        l4[12] = 0x50;  // data offset 5 words
        l4[13] = 0x18;  // PSH ACK
        l4[14] = 0xff;
        l4[15] = 0xff;
    }
    return b;
}

class traffic {
public:
    // A client's conversation with a server: `up` goes from the client,
    // `down` comes back from the server.
    void up(const client& c, const ip& server, uint8_t proto, uint16_t cport, uint16_t sport,
            double at, uint16_t len) {
        add(at, flow{c.addr, server, c.hw, kRouterLan, proto, cport, sport}, len);
    }
    void down(const client& c, const ip& server, uint8_t proto, uint16_t cport, uint16_t sport,
              double at, uint16_t len) {
        add(at, flow{server, c.addr, kUpstream, kRouterWan, proto, sport, cport}, len);
    }

    std::vector<frame> sorted() {
        std::stable_sort(frames_.begin(), frames_.end(),
                         [](const frame& a, const frame& b) { return a.usec < b.usec; });
        return frames_;
    }

private:
    void add(double at, const flow& f, uint16_t len) {
        frames_.push_back({int64_t(at * 1e6 + 0.5), build(f, len, ident_++)});
    }

    std::vector<frame> frames_;
    uint16_t ident_ = 0x1000;
};

std::vector<frame> lan_traffic() {
    traffic t;
    // The phone looks names up now and then.
    for (double at : {0.0, 30.0, 60.0}) {
        t.up(kPhone, kResolver, kUdp, 53001, 53, at, 76);
        t.down(kPhone, kResolver, kUdp, 53001, 53, at + 0.02, 120);
    }
    // The media box streams video: 60 full packets down, an ack up every fourth.
    t.up(kMediaBox, kVideo, kTcp, 40110, 443, 1.0, 120);
    for (int i = 0; i < 60; ++i) {
        t.down(kMediaBox, kVideo, kTcp, 40110, 443, 1.1 + i * 0.5, 1500);
        if (i % 4 == 3) t.up(kMediaBox, kVideo, kTcp, 40110, 443, 1.15 + i * 0.5, 52);
    }
    // The laptop loads three pages.
    for (double at : {5.0, 25.0, 45.0}) {
        t.up(kLaptop, kWeb, kTcp, 51200, 443, at, 400);
        t.down(kLaptop, kWeb, kTcp, 51200, 443, at + 0.08, 1500);
        t.down(kLaptop, kWeb, kTcp, 51200, 443, at + 0.09, 1500);
        t.down(kLaptop, kWeb, kTcp, 51200, 443, at + 0.10, 800);
    }
    // The backup box uploads: 30 full packets up, an ack down every fifth.
    for (int i = 0; i < 30; ++i) {
        t.up(kBackup, kStorage, kTcp, 38022, 22, 10.0 + i, 1500);
        if (i % 5 == 4) t.down(kBackup, kStorage, kTcp, 38022, 22, 10.05 + i, 52);
    }
    return t.sorted();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: bw_lan_capture OUT.pcap\n");
        return 2;
    }
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, kSnapLength);
    pcap_dumper_t* out = pcap_dump_open(dead, argv[1]);
    if (!out) {
        std::fprintf(stderr, "bw_lan_capture: %s\n", pcap_geterr(dead));
        pcap_close(dead);
        return 1;
    }
    for (const frame& f : lan_traffic()) {
        pcap_pkthdr h{};
        h.ts.tv_sec = kStart + f.usec / 1'000'000;
        h.ts.tv_usec = f.usec % 1'000'000;
        h.len = unsigned(f.bytes.size());
        h.caplen = std::min(h.len, kSnapLength);
        pcap_dump(reinterpret_cast<u_char*>(out), &h, f.bytes.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return 0;
}
