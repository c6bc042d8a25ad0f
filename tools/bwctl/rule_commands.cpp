// rule add and rule load: rules parsed, checked against the subnet given or
// the module's own, sent in as few client commands as fit; what the module
// will make of them (rounded quotas, default quotas) said on stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>

#include "tools/text/arguments.h"
#include "tools/bwctl/command.h"
#include "tools/bwctl/module_advice.h"
#include "tools/bwctl/rule_file.h"
#include "tools/manager/error.h"
#include "tools/manager/quote.h"
#include "tools/manager/session.h"

namespace bwctl {
namespace {

// The arguments without --subnet CIDR, and the subnet it gave.
struct rule_arguments {
    std::vector<std::string> words;
    std::optional<subnet> lan;
};

rule_arguments take_subnet_option(std::span<const std::string> args) {
    rule_arguments out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view value;
        if (args[i] == "--subnet") {
            if (i + 1 == args.size()) throw usage_error("--subnet needs a CIDR, such as 192.168.1.0/24");
            value = args[++i];
        } else if (args[i].starts_with("--subnet=")) {
            value = std::string_view(args[i]).substr(9);
        } else {
            out.words.push_back(args[i]);
            continue;
        }
        if (out.lan) throw usage_error("--subnet given twice");
        out.lan = parse_cidr(value);
    }
    return out;
}

class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file at `path`, fed to `reader` as read(2) hands it out, so that a bad
// line stops the reading however much follows.
void read_path(const std::string& path, const std::string& shown, rule_file_reader& reader) {
    fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw manager::error(errno, "cannot open " + shown + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        throw manager::error(EISDIR, shown + " is a directory, not a file of rules");
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw manager::error(errno, "cannot read " + shown + ": " + std::strerror(errno));
        if (n == 0) return;
        reader.feed({buf, size_t(n)});
    }
}

// Standard input, fed as it arrives: what the stream has buffered, else one
// byte, which waits only until the next byte is there.
void read_stream(std::istream& in, rule_file_reader& reader) {
    std::streambuf* sb = in.rdbuf();
    char buf[4096];
    for (;;) {
        std::streamsize ready = sb->in_avail();
        if (ready < 0) return;
        std::streamsize n = sb->sgetn(buf, std::clamp<std::streamsize>(ready, 1, sizeof buf));
        if (n <= 0) return;
        reader.feed({buf, size_t(n)});
    }
}

void warn(const invocation& inv, const std::string& where, const std::string& note) {
    *inv.env.err << inv.who() << ": " << where << note << "\n";
}

// The networks to check rules against: the one given, else the module's
// own as far as it says.
std::vector<subnet> lans_for(const rule_arguments& a, manager::session& s) {
    if (a.lan) return {*a.lan};
    return module_networks(s);
}

}  // namespace

int rule_add_main(const invocation& inv, std::span<const std::string> args) {
    rule_arguments a = take_subnet_option(args);
    std::vector<std::string> notes;
    manager::rule r = parse_rule(a.words, &notes);
    manager::session s(inv.env.open_netlink());
    if (auto w = subnet_warning(r, lans_for(a, s))) notes.push_back(*w);
    s.add_rules({&r, 1});
    for (const auto& n : notes) warn(inv, "", n);
    return exit_ok;
}

int rule_load_main(const invocation& inv, std::span<const std::string> args) {
    rule_arguments a = take_subnet_option(args);
    if (a.words.size() != 1) throw usage_error("expected one FILE, or - for standard input");
    const std::string& name = a.words[0];
    const std::string shown = name == "-" ? "<stdin>" : manager::escaped(name, manager::kQuotedPath);
    rule_file_reader reader(shown);
    if (name == "-") {
        read_stream(*inv.env.in, reader);
    } else {
        std::string path = name;
        if (!inv.env.base_dir.empty() && !path.starts_with("/")) path = inv.env.base_dir + "/" + path;
        read_path(path, shown, reader);
    }
    std::vector<file_rule> loaded = reader.finish();
    if (loaded.empty()) {
        warn(inv, "", "warning: " + shown + " holds no rules: nothing was sent");
        return exit_ok;
    }
    manager::session s(inv.env.open_netlink());
    std::vector<subnet> lans = lans_for(a, s);
    std::vector<manager::rule> rules;
    for (auto& f : loaded) {
        rules.push_back(f.rule);
        if (auto w = subnet_warning(f.rule, lans)) f.notes.push_back(*w);
    }
    s.add_rules(rules);
    for (const auto& f : loaded)
        for (const auto& n : f.notes) warn(inv, shown + ":" + std::to_string(f.line) + ": ", n);
    return exit_ok;
}

}  // namespace bwctl
