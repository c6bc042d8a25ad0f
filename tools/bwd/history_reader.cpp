#include "tools/bwd/history_reader.h"

namespace bwd {

std::vector<http::hour_usage> history_reader::hours(int64_t client, int64_t from, int64_t to) {
    if (!db_) db_ = std::make_unique<store>(path_, store::mode::read_only);
    std::vector<http::hour_usage> out;
    try {
        for (const auto& h : db_->hours(client, from, to)) out.push_back({h.start, h.up_bytes, h.down_bytes});
    } catch (const store_error&) {
        db_.reset();  // opened afresh next time
        throw;
    }
    return out;
}

}  // namespace bwd
