// Runs a built program as a user would, and collects what it printed.
#pragma once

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

}  // namespace run_program
