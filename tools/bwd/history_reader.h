// The status page's history: the hours of the daemon's database, read on
// the HTTP listener's threads through a read-only connection of their own
// (WAL lets it read while the daemon writes).
#pragma once

#include <memory>
#include <string>

#include "tools/bwd/http/view.h"
#include "tools/store/store.h"

namespace bwd {

class history_reader : public http::usage_history {
public:
    explicit history_reader(std::string database_path) : path_(std::move(database_path)) {}

    // Throws store_error when the database cannot be read.
    std::vector<http::hour_usage> hours(int64_t client, int64_t from, int64_t to) override;

private:
    std::string path_;
    std::unique_ptr<store> db_;
};

}  // namespace bwd
