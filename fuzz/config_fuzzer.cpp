// bwd's configuration loader on any text: bwd.toml as an admin (or a
// package, or a disk error) might leave it.
//
// An input is the whole file.  Checked: the text is read, or refused with
// a config_error, and nothing else escapes (no crash, no undefined
// behaviour in toml++ behind the check of the text, no other exception);
// a refusal names the file, and so does every warning of a file read.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/checks.h"
#include "tools/bwd/config.h"

namespace {

constexpr char kName[] = "fuzz.toml";

void run(std::string_view text)
{
    try {
        bwd::config c = bwd::parse_config(text, kName);
        for (const auto& w : c.warnings)
            if (!w.starts_with(std::string(kName) + ":"))
                bwfuzz::broken("a warning that names no line of the file: " + w);
    } catch (const bwd::config_error& e) {
        if (!std::string_view(e.what()).starts_with(kName))
            bwfuzz::broken(std::string("a refusal that names no file: ") + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
