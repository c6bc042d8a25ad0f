#include "tools/bwctl/rule_file.h"

#include "tools/text/arguments.h"

namespace bwctl {

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        if (pos == line.size() || line[pos] == '#') break;
        size_t end = line.find_first_of(" \t\r", pos);
        if (end == std::string_view::npos) end = line.size();
        words.emplace_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

rule_file_reader::rule_file_reader(std::string name)
    : name_(std::move(name)), lines_(name_, kRuleFileLimits, [this](std::string_view line, size_t number) {
          std::vector<std::string> words = split_words(line);
          if (words.empty()) return;
          file_rule r;
          r.line = number;
          try {
              r.rule = parse_rule(words, &r.notes);
          } catch (const usage_error& e) {
              throw usage_error(name_ + ":" + std::to_string(number) + ": " + e.what());
          }
          rules_.push_back(std::move(r));
      }) {}

void rule_file_reader::feed(std::string_view piece) { lines_.feed(piece); }

std::vector<file_rule> rule_file_reader::finish() {
    lines_.finish();
    return std::move(rules_);
}

std::vector<file_rule> parse_rule_file(std::string_view text, const std::string& name) {
    rule_file_reader reader(name);
    reader.feed(text);
    return reader.finish();
}

}  // namespace bwctl
