#include "tools/names/names_config.h"

#include <sys/stat.h>

#include <optional>

#include "tools/names/toml_text.h"
#include "tools/manager/regular_file.h"

namespace bwd {
namespace {

[[noreturn]] void fail(const std::string& file, const toml::source_region& where, const std::string& what) {
    throw names_error(file + ":" + std::to_string(where.begin.line) + ": " + what);
}

}  // namespace

std::vector<manager::name_source> read_name_sources(const toml::node& node, const std::string& file) {
    const toml::table* t = node.as_table();
    if (!t) fail(file, node.source(), "names must be a table: [names] with ethers, dnsmasq and odhcpd");
    for (auto&& [k, v] : *t)
        if (k.str() != "ethers" && k.str() != "dnsmasq" && k.str() != "odhcpd")
            fail(file, k.source(), "unknown key \"" + std::string(k.str()) + "\" in [names]; expected ethers, dnsmasq, odhcpd");
    std::vector<manager::name_source> out;
    for (auto format : {manager::name_format::ethers, manager::name_format::dnsmasq, manager::name_format::odhcpd}) {
        const std::string_view key = manager::name_format_name(format);
        const toml::node* v = t->get(key);
        if (!v) {
            for (const auto& d : manager::default_name_sources())
                if (d.format == format) out.push_back(d);
            continue;
        }
        std::vector<const toml::node*> paths;
        if (const toml::array* a = v->as_array())
            for (const toml::node& p : *a) paths.push_back(&p);
        else
            paths.push_back(v);
        for (const toml::node* p : paths) {
            if (!p->is_string()) fail(file, p->source(), std::string(key) + " must be a path or a list of paths");
            std::string path = *p->value<std::string>();
            if (path.empty() || path[0] != '/')
                fail(file, p->source(), std::string(key) + " files are absolute paths, not \"" + path + "\"");
            out.push_back({format, path});
        }
    }
    return out;
}

toml::table config_root_of(const std::string& path) {
    std::string text;
    try {
        text = manager::read_regular_file(path, kConfigFileLimit);
    } catch (const manager::file_error& e) {
        throw names_error(e.what());
    }
    if (auto fault = toml_text_fault_of(text))
        throw names_error(path + ":" + std::to_string(fault->line) + ": " + fault->what);
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        throw names_error(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
}

namespace {

// The file's table, or nothing when there is no file.
std::optional<toml::table> parse_if_there(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return config_root_of(path);
}

}  // namespace

std::vector<manager::name_source> name_sources_of(const std::string& path) {
    auto root = parse_if_there(path);
    const toml::node* names = root ? root->get("names") : nullptr;
    return names ? read_name_sources(*names, path) : manager::default_name_sources();
}

std::string state_dir_of(const std::string& path, const std::string& fallback) {
    auto root = parse_if_there(path);
    const toml::node* dir = root ? root->get("state_dir") : nullptr;
    if (!dir) return fallback;
    const auto value = dir->value<std::string>();
    if (!value || value->empty() || (*value)[0] != '/')
        fail(path, dir->source(), "state_dir must be an absolute path");
    return *value;
}

}  // namespace bwd
