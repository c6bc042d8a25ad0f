// bwsim: the module on the user-space kernel, driven by a scenario file.
#include <fstream>
#include <iostream>
#include <memory>

#include "module/host/host.h"
#include "tools/bwctl/cli.h"
#include "tools/bwsim/scenario.h"
#include "tools/version.h"

namespace {

constexpr char kUsage[] =
    "Usage: bwsim [-j] [-p] [-q] SCENARIO|-\n"
    "Loads the module on the user-space kernel, runs the scenario, unloads the\n"
    "module and checks that nothing it allocated is left.\n"
    "\n"
    "Options:\n"
    "  -j, --json     JSON output, one value per line\n"
    "  -p, --pretty   pretty-printed JSON (implies -j)\n"
    "  -q, --quiet    do not repeat the scenario's lines\n"
    "  -h, --help     this help\n"
    "  --version      the version\n"
    "\n"
    "A scenario line is a bwctl command line without the word bwctl, or:\n"
    "  forward SRC DST LEN [MAC]      one IPv4 packet through the forward hook\n"
    "  replay FILE [--clock]          the IPv4 frames of an Ethernet capture;\n"
    "                                 --clock moves the clock with the capture\n"
    "  clock [+SECONDS|-SECONDS|=EPOCH]  step or set the wall clock, or show it\n"
    "  cat                            the status file as it reads\n"
    "  write TEXT                     one write of TEXT to the status file\n"
    "                                 (escapes \\n \\t \\r \\0 \\\\ \\xHH)\n"
    "  log                            the kernel log since the last log\n"
    "  daemon start FILE | reload FILE | stop | kill\n"
    "                                 bwd's core with the configuration FILE, on\n"
    "                                 this kernel and clock; its database lives in\n"
    "                                 a directory of the run's, which usage reads\n"
    "  # ...                          a comment\n"
    "Events are printed after every line, as bwctl monitor prints them; then a\n"
    "running daemon does what its loop would have done by the clock, and its log\n"
    "lines are printed after \"bwd: \".\n"
    "Relative file names are read from the scenario's directory.\n";

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    bwsim::options opts;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-j" || a == "--json") {
            opts.style.json = true;
        } else if (a == "-p" || a == "--pretty") {
            opts.style.json = opts.style.pretty = true;
        } else if (a == "-q" || a == "--quiet") {
            opts.echo = false;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return bwctl::exit_ok;
        } else if (a == "--version") {
            std::cout << "bwsim " BW_VERSION "\n";
            return bwctl::exit_ok;
        } else if (a.starts_with("-") && a != "-") {
            std::cerr << "bwsim: unknown option \"" << a << "\"\nTry 'bwsim --help'.\n";
            return bwctl::exit_usage;
        } else if (file.empty()) {
            file = a;
        } else {
            std::cerr << "bwsim: one scenario only\nTry 'bwsim --help'.\n";
            return bwctl::exit_usage;
        }
    }
    if (file.empty()) {
        std::cerr << "bwsim: missing scenario\nTry 'bwsim --help'.\n";
        return bwctl::exit_usage;
    }
    std::ifstream f;
    if (file != "-") {
        f.open(file);
        if (!f) {
            std::cerr << "bwsim: cannot open " << file << "\n";
            return bwctl::exit_failure;
        }
    }
    std::istream& in = file == "-" ? std::cin : f;

    int rc = host::module_load();
    if (rc != 0) {
        std::cerr << "bwsim: module load returned " << rc << "\n";
        return bwctl::exit_failure;
    }
    int status = bwctl::exit_ok;
    try {
        bwsim::scenario s(opts, std::cout, std::cerr, file == "-" ? "" : directory_of(file));
        status = s.run(in, file == "-" ? "<stdin>" : file);
    } catch (const std::exception& e) {
        std::cerr << "bwsim: " << e.what() << "\n";
        status = bwctl::exit_failure;
    }
    host::module_unload();
    if (size_t live = host::slab_live(); live != 0) {
        std::cerr << "bwsim: " << live << " objects still allocated after unload\n";
        if (status == bwctl::exit_ok) status = bwctl::exit_failure;
    }
    std::cout.flush();
    return status;
}
