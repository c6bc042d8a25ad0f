#include "run_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace run_program {
namespace {

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string d = testing::TempDir() + "bw_tools_" + std::to_string(getpid()) + "/";
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

std::string temp_file(const std::string& name, const std::string& text) {
    std::string path = scratch_dir() + name;
    std::ofstream f(path, std::ios::binary);
    f << text;
    return path;
}

result run(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    const std::string in = temp_file("run_program_in", input);
    const std::string out = scratch_dir() + "run_program_out";
    const std::string err = scratch_dir() + "run_program_err";
    // A program that hangs fails its test instead of stopping the run.
    std::string cmd = "timeout -k 5 60 " + quote(program);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " < " + quote(in) + " > " + quote(out) + " 2> " + quote(err);
    int rc = std::system(cmd.c_str());
    result r;
    if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    if (r.status == 124 || r.status == 137) ADD_FAILURE() << program << " ran for over a minute and was stopped";
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace run_program
