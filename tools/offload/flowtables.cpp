#include "tools/offload/flowtables.h"

#include "tools/offload/libnftables.h"

namespace offload {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view s) {
    s = trim(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// The words of a line, a quoted word kept whole.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        size_t end = line[i] == '"' ? line.find('"', i + 1) : line.find_first_of(" \t", i);
        end = end == std::string_view::npos ? line.size() : end + (line[i] == '"');
        out.push_back(unquote(line.substr(i, end - i)));
        i = end;
    }
    return out;
}

// "devices = { lan, wan }", also spread over several lines by nft.
void add_devices(std::string_view list, std::vector<std::string>& devices) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        std::string d = unquote(list.substr(pos, end - pos));
        if (!d.empty()) devices.push_back(d);
        pos = end + 1;
    }
}

}  // namespace

std::vector<flowtable> parse_flowtables(std::string_view listing) {
    std::vector<flowtable> out;
    std::string family, table;
    bool inside = false;   // within a flowtable's braces
    bool devices = false;  // within its device list
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        if (end == std::string_view::npos) end = listing.size();
        std::string_view line = trim(listing.substr(pos, end - pos));
        pos = end + 1;
        if (devices) {
            size_t close = line.find('}');
            add_devices(line.substr(0, close), out.back().devices);
            devices = close == std::string_view::npos;
            continue;
        }
        std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (w[0] == "table" && w.size() >= 3) {
            family = w[1];
            table = w[2];
        } else if (w[0] == "flowtable" && w.size() >= 2) {
            out.push_back({family, table, w[1], {}, false, false});
            inside = true;
        } else if (inside && w[0] == "devices") {
            size_t open = line.find('{');
            if (open == std::string_view::npos) {
                // A single device without braces.
                if (w.size() >= 3) out.back().devices.push_back(w[2]);
                continue;
            }
            std::string_view rest = line.substr(open + 1);
            size_t close = rest.find('}');
            add_devices(rest.substr(0, close), out.back().devices);
            devices = close == std::string_view::npos;
        } else if (inside && w[0] == "flags") {
            if (line.find("offload") != std::string_view::npos) out.back().hardware = true;
        } else if (inside && w[0] == "counter") {
            out.back().counter = true;
        } else if (inside && w[0] == "}") {
            inside = false;
        }
    }
    return out;
}

std::string describe(const flowtable& f) {
    std::string s = "flowtable " + f.family + " " + f.table + " " + f.name + " (devices ";
    for (size_t i = 0; i < f.devices.size(); ++i) s += (i ? ", " : "") + f.devices[i];
    if (f.devices.empty()) s += "none";
    if (f.hardware) s += "; hardware offload";
    if (f.counter) s += "; counter";
    return s + ")";
}

std::string consequence(const flowtable& f) {
    if (f.hardware)
        return "flows offloaded to the hardware never reach the CPU: their bytes cannot be counted; a held "
               "client's flows are taken out of it";
    if (!f.counter)
        return "offloaded flows skip the forward hook and, without a counter in the flowtable, conntrack sees "
               "none of their bytes: they are not counted (add \"counter\" to the flowtable); a held client's "
               "flows are taken off the fast path";
    return "offloaded flows skip the forward hook: bwd counts their bytes from conntrack accounting and takes a "
           "held client's flows off the fast path";
}

flowtable_listing read_flowtables() {
    nft_outcome o = run_nft_script("list flowtables");
    if (!o.ok) return {{}, o.error};
    return {parse_flowtables(o.output), ""};
}

}  // namespace offload
