// Runs a built program as a user would, and collects what it printed.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace run_program {

struct result {
    int status = -1;  // exit status; -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The program is stopped after a minute, and the test fails.
result run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "");

// A directory of this test process's own, so that tests may run in parallel.
const std::string& scratch_dir();

// Writes `text` to scratch_dir() + name; returns its path.
std::string temp_file(const std::string& name, const std::string& text);

// Each of `needles` in `text`, in this order; the test fails at the first
// one missing.
inline void expect_in_order(const std::string& text, std::initializer_list<std::string> needles) {
    size_t pos = 0;
    for (const auto& n : needles) {
        size_t at = text.find(n, pos);
        ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << n << "\nin:\n" << text;
        pos = at + n.size();
    }
}

}  // namespace run_program
