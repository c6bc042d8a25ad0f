// The user-space kernel: what tests, fuzzers, benchmarks and bwsim see of the
// host platform besides the kernel services themselves.  They play the parts
// of the kernel's outside world: the network (packets forwarded through the
// netfilter chain), user processes (proc files opened, read and written;
// netlink sockets), the administrator (clock, module load and unload) and the
// test harness (fault injection, allocation counts, the captured log).
//
// Each thread stands in for one processor and one task at a time; a thread's
// task credentials are its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// ---- the machine --------------------------------------------------------

// Puts the platform back into its boot state: clock at kBootTime, empty log,
// no fault injected, default credentials.  Registrations and live objects
// are left alone (a test that leaks them should see it).
void reset();

// ---- clock --------------------------------------------------------------

inline constexpr int64_t kBootTime = 1'700'000'000;
void clock_set(int64_t seconds);
void clock_step(int64_t delta_seconds);  // negative steps go back
int64_t clock_now();

// ---- kernel log ---------------------------------------------------------

std::string log_text();  // everything logged since the last clear
void log_clear();

// ---- slab allocator -----------------------------------------------------

size_t slab_live();  // objects allocated and not yet freed

// The kernel's generic 64-bit atomic operations the calling thread has made
// (each a hashed spin lock); only BW_NO_ATOMIC64 builds make any.
uint64_t atomic64_operations();
// The next `count` allocations fail once `skip` more have succeeded.
void slab_fail(unsigned skip = 0, unsigned count = 1);
void slab_fail_clear();

// ---- failure injection for registrations --------------------------------

void proc_create_fail_next();
void nf_register_fail_next();

// ---- tasks --------------------------------------------------------------

struct credentials {
    bool net_admin = true;     // CAP_NET_ADMIN
    bool dac_override = true;  // CAP_DAC_OVERRIDE
    int netns = 0;             // 0 is the initial network namespace
};
// The calling thread's task credentials (default: root in the initial netns).
void set_credentials(const credentials& c);
credentials current_credentials();

// The next copy from user memory copies nothing and reports every byte missed.
void user_copy_fail_next();

// ---- module -------------------------------------------------------------

// insmod and rmmod: zevezodir_init and zevezodir_exit of the module.
int module_load();
void module_unload();

// ---- network: the forward hook point ------------------------------------

struct packet {
    std::vector<uint8_t> bytes;  // link-layer header (if any), then the IPv4 packet
    int mac_offset = -1;         // -1: no link-layer header recorded
    size_t network_offset = 0;
    // An aggregate (GRO/GSO) of gso_segs segments, each of which carries
    // gso_header bytes of network and transport headers; 0: a packet of its
    // own.
    uint16_t gso_segs = 0;
    uint16_t gso_header = 0;
    // The network protocol (4 or 6: the IPv4 or the IPv6 forward chain) and
    // the interfaces it came in through and goes out through (0: none).
    int ip_version = 4;
    int in_ifindex = 0;
    int out_ifindex = 0;
};

// An Ethernet frame carrying an IPv4 packet of `ip_len` bytes (header
// included, at least 20).  Addresses are dotted quads and colon MACs.
packet ipv4_frame(const std::string& src, const std::string& dst, uint16_t ip_len,
                  const std::string& src_mac = "02:00:00:00:00:01");
// The same IPv4 packet with no link-layer header recorded (tun, ppp).
packet ipv4_bare(const std::string& src, const std::string& dst, uint16_t ip_len);

// An Ethernet frame carrying an IPv6 UDP packet of `ip_len` bytes (its
// 40-byte header included), forwarded from interface in_ifindex to
// out_ifindex.  Addresses in the usual text forms.
packet ipv6_frame(const std::string& src, const std::string& dst, uint16_t ip_len, const std::string& src_mac,
                  int in_ifindex, int out_ifindex);

// Runs the forward chain of the packet's protocol; returns the final verdict.
unsigned forward(const packet& p);

// ---- proc files ---------------------------------------------------------

bool proc_exists(const std::string& name);
unsigned proc_mode(const std::string& name);  // st_mode bits of the entry, S_IFREG included

class proc_file {
public:
    ~proc_file();  // release
    // read(2): up to n bytes at the file position; 0 at the end.
    long read(char* buf, size_t n);
    std::string read_all(size_t chunk = 4096);
    // write(2) with the bytes as user memory.
    long write(const void* buf, size_t n);
    long write(const std::string& s) { return write(s.data(), s.size()); }
    long long lseek(long long offset, int whence);

    struct state;
    explicit proc_file(std::unique_ptr<state> s);

private:
    std::unique_ptr<state> s_;
};

enum class access { read, write, read_write };
// open(2) by the calling task; on failure a negative error and no file.
int proc_open(const std::string& name, access mode, std::unique_ptr<proc_file>* out);

// ---- netlink sockets ----------------------------------------------------

// An AF_NETLINK, NETLINK_GENERIC socket of the platform, owned by the task
// that opens it (its credentials are recorded).  Messages are the same bytes
// as on a real system.
class nl_socket {
public:
    nl_socket();  // socket(2) + bind(2) with an automatic port id
    ~nl_socket();
    nl_socket(const nl_socket&) = delete;
    nl_socket& operator=(const nl_socket&) = delete;

    uint32_t port_id() const;
    // sendto(2) to the kernel: the kernel handles the message before send returns.
    long send(const void* buf, size_t len);
    // recv(2) of the next queued message (one datagram); -EAGAIN when none.
    // After a multicast was dropped for want of room, the next recv returns
    // -ENOBUFS once, before the datagrams still queued; the socket takes
    // multicasts again once its queue has run empty.
    long recv(void* buf, size_t len);
    size_t pending() const;  // datagrams queued
    // setsockopt(SO_RCVBUF): the limit becomes twice `bytes` (at least
    // 2304), as the kernel doubles it for its own bookkeeping.  Each queued
    // datagram is charged its buffer's true size, about 4.3 KiB for an
    // event, so the default 212992 bytes hold some 50 events.  Only
    // multicasts are dropped when it is full; replies are always queued.
    void set_receive_buffer(size_t bytes);
    size_t receive_buffer() const;  // the limit in force (SO_RCVBUF as read back)
    uint64_t drops() const;         // multicasts dropped so far
    // setsockopt(NETLINK_ADD_MEMBERSHIP / NETLINK_DROP_MEMBERSHIP).
    int add_membership(uint32_t group);
    int drop_membership(uint32_t group);

    struct state;

private:
    std::shared_ptr<state> s_;
};

}  // namespace host
