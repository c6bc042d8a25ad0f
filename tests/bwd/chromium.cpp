#include "chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tools/run_program.h"

namespace chromium {
namespace {

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');) {
        std::string c = d + "/" + name;
        if (access(c.c_str(), X_OK) == 0) return c;
    }
    return "";
}

run_program::result run(const std::string& url, std::vector<std::string> extra) {
    static int runs = 0;
    std::string profile = run_program::scratch_dir() + "chromium-profile-" + std::to_string(++runs);
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    std::vector<std::string> args{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--user-data-dir=" + profile};
    // Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    args.insert(args.begin(), {"60", find()});
    return run_program::run("timeout", args);
}

}  // namespace

std::string find() {
    if (const char* c = std::getenv("BW_CHROMIUM"); c && *c) return c;
    for (const char* name : {"chromium", "chromium-browser"})
        if (std::string p = on_path(name); !p.empty()) return p;
    return "";
}

std::string dump_dom(const std::string& url) { return run(url, {"--dump-dom"}).out; }

bool screenshot(const std::string& url, const std::string& png, int width, int height) {
    std::filesystem::remove(png);
    run(url, {"--hide-scrollbars", "--window-size=" + std::to_string(width) + "," + std::to_string(height),
              "--screenshot=" + png});
    return std::filesystem::exists(png) && std::filesystem::file_size(png) > 0;
}

}  // namespace chromium
