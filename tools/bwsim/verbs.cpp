#include "tools/bwsim/verbs.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "module/host/host.h"
#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/text/json_writer.h"
#include "tools/bwsim/pcap_replay.h"
#include "tools/bwsim/simulated_daemon.h"
#include "tools/bwsim/text_escapes.h"
#include "tools/manager/address.h"
#include "tools/manager/error.h"
#include "tools/manager/host/host_transport.h"
#include "tools/manager/quote.h"

namespace bwsim {
namespace {

using bwctl::json_writer;
using bwctl::usage_error;

void print_json(const verb_context& ctx, const json_writer& j) { ctx.out << j.text() << '\n'; }

// Text as it is, ending in a line feed so that the next output starts a line.
void print_text(const verb_context& ctx, const std::string& text) {
    ctx.out << text;
    if (!text.empty() && text.back() != '\n') ctx.out << '\n';
}

std::string checked_address(std::string_view text) {
    if (!manager::parse_ipv4(text)) throw usage_error("invalid address " + manager::quoted(text));
    return std::string(text);
}

// forward SRC DST LEN [MAC]: one IPv4 packet of LEN bytes in an Ethernet
// frame from MAC.
void forward_verb(const verb_context&, std::span<const std::string> w, std::string_view) {
    if (w.size() < 3 || w.size() > 4) throw usage_error("expected SRC DST LEN [MAC]");
    std::string src = checked_address(w[0]), dst = checked_address(w[1]);
    unsigned len = 0;
    auto [p, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), len);
    if (ec != std::errc() || p != w[2].data() + w[2].size() || len < 20 || len > 65535)
        throw usage_error("invalid length " + manager::quoted(w[2]) + ": expected 20 to 65535 bytes");
    if (w.size() == 4) {
        if (!manager::parse_mac(w[3])) throw usage_error("invalid MAC address " + manager::quoted(w[3]));
        host::forward(host::ipv4_frame(src, dst, uint16_t(len), w[3]));
    } else {
        host::forward(host::ipv4_frame(src, dst, uint16_t(len)));
    }
}

// replay FILE [--clock]
void replay_verb(const verb_context& ctx, std::span<const std::string> w, std::string_view) {
    bool follow_clock = false;
    std::string file;
    for (const auto& a : w) {
        if (a == "--clock")
            follow_clock = true;
        else if (file.empty())
            file = a;
        else
            throw usage_error("unexpected argument " + manager::quoted(a));
    }
    if (file.empty()) throw usage_error("expected FILE [--clock]");
    std::string path = file.starts_with("/") || ctx.base_dir.empty() ? file : ctx.base_dir + "/" + file;
    replay_result r = replay_capture(path, follow_clock);
    if (ctx.style.json) {
        json_writer j(ctx.style.pretty);
        j.begin_object().field("replay", file).field("packets", r.forwarded).field("skipped", r.skipped).end_object();
        print_json(ctx, j);
    } else {
        ctx.out << "replayed " << r.forwarded << " packets from " << file;
        if (r.skipped) ctx.out << " (" << r.skipped << " frames skipped: not IPv4)";
        ctx.out << '\n';
    }
}

// clock [+SECONDS|-SECONDS|=EPOCH]; alone it tells the time.
void clock_verb(const verb_context& ctx, std::span<const std::string> w, std::string_view) {
    if (w.empty()) {
        if (ctx.style.json) {
            json_writer j(ctx.style.pretty);
            j.begin_object().field("clock", host::clock_now()).end_object();
            print_json(ctx, j);
        } else {
            ctx.out << "clock " << host::clock_now() << '\n';
        }
        return;
    }
    const std::string& a = w[0];
    int64_t v = 0;
    bool ok = w.size() == 1 && a.size() >= 2 && (a[0] == '+' || a[0] == '-' || a[0] == '=');
    if (ok) {
        auto [p, ec] = std::from_chars(a.data() + 1, a.data() + a.size(), v);
        ok = ec == std::errc() && p == a.data() + a.size();
    }
    if (!ok) throw usage_error("expected +SECONDS, -SECONDS or =EPOCH, not " + manager::quoted(a));
    if (a[0] == '=')
        host::clock_set(v);
    else
        host::clock_step(a[0] == '+' ? v : -v);
}

// cat: the status file as it reads.
void cat_verb(const verb_context& ctx, std::span<const std::string> w, std::string_view) {
    bwctl::expect_no_arguments(w);
    std::string text = manager::open_host_status()->read();
    if (ctx.style.json) {
        json_writer j(ctx.style.pretty);
        j.begin_object().field("status", text).end_object();
        print_json(ctx, j);
    } else {
        ctx.out << text;
    }
}

// write TEXT: one write(2) of TEXT, escapes decoded, to the status file.
// The module's answer is shown when it did not take every byte.
void write_verb(const verb_context& ctx, std::span<const std::string>, std::string_view rest) {
    std::string text = decode_escapes(rest);
    std::unique_ptr<host::proc_file> f;
    int rc = host::proc_open(manager::kHostStatusName, host::access::write, &f);
    if (rc < 0) throw manager::error(-rc, std::string(manager::kHostStatusName) + ": " + std::strerror(-rc));
    long n = f->write(text);
    if (n == long(text.size())) return;
    if (ctx.style.json) {
        json_writer j(ctx.style.pretty);
        j.begin_object().field("write", text.size()).field("result", n).end_object();
        print_json(ctx, j);
    } else {
        ctx.out << "write: " << text.size() << " bytes, result " << n;
        if (n < 0) ctx.out << " (" << std::strerror(int(-n)) << ")";
        ctx.out << '\n';
    }
}

// log: the kernel log since the last log line.
void log_verb(const verb_context& ctx, std::span<const std::string> w, std::string_view) {
    bwctl::expect_no_arguments(w);
    std::string text = host::log_text();
    host::log_clear();
    if (ctx.style.json) {
        json_writer j(ctx.style.pretty);
        j.begin_object().field("log", text).end_object();
        print_json(ctx, j);
    } else {
        print_text(ctx, text);
    }
}

// daemon start FILE | reload FILE | stop | kill: bwd's core on this kernel.
void daemon_verb(const verb_context& ctx, std::span<const std::string> w, std::string_view) {
    const std::string what = w.empty() ? "" : w[0];
    const bool takes_file = what == "start" || what == "reload";
    if (!(takes_file || what == "stop" || what == "kill") || w.size() != (takes_file ? 2u : 1u))
        throw usage_error("expected start FILE, reload FILE, stop or kill");
    if (takes_file) {
        std::string path = w[1].starts_with("/") || ctx.base_dir.empty() ? w[1] : ctx.base_dir + "/" + w[1];
        what == "start" ? ctx.daemon->start(path) : ctx.daemon->reload(path);
    } else {
        what == "stop" ? ctx.daemon->stop() : ctx.daemon->kill();
    }
}

struct verb_entry {
    std::string_view name;
    verb_handler run;
};

constexpr verb_entry kVerbs[] = {
    {"forward", forward_verb}, {"replay", replay_verb}, {"clock", clock_verb},
    {"cat", cat_verb},         {"write", write_verb},   {"log", log_verb},
    {"daemon", daemon_verb},
};

}  // namespace

verb_handler find_verb(std::string_view name) {
    for (const auto& v : kVerbs)
        if (v.name == name) return v.run;
    return nullptr;
}

}  // namespace bwsim
