#include "prometheus.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/run_program.h"

namespace prometheus {

std::vector<std::string> samples(const std::string& exposition) {
    run_program::result r = run_program::run(PROMETHEUS_PYTHON, {PROMETHEUS_SAMPLES_SCRIPT}, exposition);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << exposition;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace prometheus
