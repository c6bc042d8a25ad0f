#include "fuzz/checks.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "uapi/bandwidth.h"

namespace bwfuzz {

void broken(const std::string& what)
{
    std::fprintf(stderr, "fuzz: invariant broken: %s\n", what.c_str());
    std::abort();
}

std::string check_report()
{
    std::unique_ptr<host::proc_file> f;
    if (int err = host::proc_open("bandwidth", host::access::read, &f))
        broken("status file not readable: " + std::to_string(err));
    std::string text = f->read_all(97);  // an odd chunk, so lines straddle reads
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            broken("report ends without a line feed");
        std::string line = text.substr(at, end - at);
        unsigned a, b, c, d, m[6];
        unsigned long long down, up;
        int mark, used = 0;
        if (std::sscanf(line.c_str(), "%u.%u.%u.%u %2x:%2x:%2x:%2x:%2x:%2x %llu %llu,%d%n", &a, &b, &c,
                        &d, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &down, &up, &mark, &used) != 13 ||
            static_cast<size_t>(used) != line.size() || a > 255 || b > 255 || c > 255 || d > 255 ||
            (mark != 0 && mark != 1))
            broken("malformed report line: " + line);
        at = end + 1;
    }
    return text;
}

event_counts check_events(host::nl_socket& listener, uint16_t family)
{
    event_counts n;
    uint8_t buf[8192];
    while (listener.pending()) {
        long got = listener.recv(buf, sizeof(buf));
        if (got < static_cast<long>(NLMSG_HDRLEN + GENL_HDRLEN))
            broken("short event: " + std::to_string(got) + " bytes");
        nlmsghdr h;
        std::memcpy(&h, buf, sizeof(h));
        if (h.nlmsg_type != family || h.nlmsg_len != static_cast<uint32_t>(got))
            broken("event not of the family or of the wrong length");
        uint8_t cmd = buf[NLMSG_HDRLEN];
        if (cmd == BW_NL_EVT_OVER_QUOTA)
            ++n.over_quota;
        else if (cmd == BW_NL_EVT_RELEASE)
            ++n.release;
        else
            broken("event with command " + std::to_string(cmd));
    }
    return n;
}

}  // namespace bwfuzz
