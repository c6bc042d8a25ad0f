#include "tools/bwctl/rule_file.h"

#include "tools/bwctl/arguments.h"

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

std::vector<manager::rule> parse_rule_file(std::string_view text, const std::string& name) {
    std::vector<manager::rule> rules;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t nl = text.find('\n');
        std::vector<std::string> words = split_words(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (words.empty()) continue;
        try {
            rules.push_back(parse_rule(words));
        } catch (const usage_error& e) {
            throw usage_error(name + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return rules;
}

}  // namespace bwctl
