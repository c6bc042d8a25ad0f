// What the daemon believes of each client's over-quota mark, and how that
// belief is squared with the module.  Events move a mark one step at a
// time; an event that repeats the mark already believed is a transition a
// read-back has recorded before, and is dropped.  Reading every record back
// (after lost events, a restart, a reload, changed rules) finds each mark
// that differs from the belief: each is a transition no event told of.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/manager/address.h"
#include "tools/manager/records.h"

namespace bwd {

// A client as the database and the events name it: address and MAC text.
struct client_key {
    std::string ip;
    std::string mac;
    auto operator<=>(const client_key&) const = default;
};

client_key key_of(const manager::record_state& r);

struct mark_change {
    client_key client;
    uint32_t module_id = 0;
    bool marked = false;  // the mark the module holds now
};

class mark_book {
public:
    bool marked(const client_key& c) const;
    // Records the mark; false when it was believed already.
    bool set(const client_key& c, bool marked);
    void clear_all() { marks_.clear(); }

    // The marks of `records` that differ from the belief, which then
    // follows them.  Clients believed marked that have no record any more
    // lost their mark with it.
    std::vector<mark_change> reconcile(const std::vector<manager::record_state>& records);

private:
    std::map<client_key, bool> marks_;
};

}  // namespace bwd
