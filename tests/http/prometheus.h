// Test helper: an exposition read by the prometheus_client package's parser
// (prometheus_samples.py), one "TYPE NAME{LABELS} VALUE" line per sample.
// A text the parser refuses fails the calling test.
#pragma once

#include <string>
#include <vector>

namespace prometheus {

std::vector<std::string> samples(const std::string& exposition);

}  // namespace prometheus
