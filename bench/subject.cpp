#include "bench/subject.h"

namespace bwbench {

namespace {

bool is_peer(subject_kind k) { return k != subject_kind::chain && k != subject_kind::module; }

peers::kind peer_of(subject_kind k)
{
    switch (k) {
    case subject_kind::spin_arrays:
        return peers::kind::spin_arrays;
    case subject_kind::percpu_hash:
        return peers::kind::percpu_hash;
    case subject_kind::rwlock_hash:
        return peers::kind::rwlock_hash;
    default:
        return peers::kind::bare_add;
    }
}

}  // namespace

const char* name_of(subject_kind k)
{
    if (k == subject_kind::chain)
        return "chain";
    if (k == subject_kind::module)
        return "module";
    return peers::name_of(peer_of(k));
}

subject::subject(subject_kind kind, const population& p)
    : kind_(kind), created_(p.created), expected_(peers::kHosts)
{
    if (kind == subject_kind::module) {
        load();
        manager_.emplace(open_manager());
        counting_on(*manager_, {lan_rule()});
    } else {
        fresh_platform();
        if (is_peer(kind))
            peer_ = peers::make(peer_of(kind), p.created.size());
    }
    if (kind == subject_kind::chain)
        return;
    for (host_id h : created_) {
        forward_accepted(upload(address_of(h)));
        forward_accepted(download(address_of(h)));
        expected_[h].up += kPacketLen;
        expected_[h].down += kPacketLen;
    }
}

subject::~subject()
{
    peer_.reset();
    if (kind_ == subject_kind::module) {
        manager_.reset();
        unload();
    }
}

void subject::expect(mix_entry e, uint64_t packets)
{
    peers::counts& c = expected_[host_in(e)];
    (direction_in(e) == direction::up ? c.up : c.down) += packets * kPacketLen;
}

void subject::expect_mix(const std::vector<mix_entry>& mix, uint64_t packets)
{
    uint64_t rounds = packets / mix.size();
    uint64_t rest = packets % mix.size();
    for (size_t i = 0; i < mix.size(); ++i)
        expect(mix[i], rounds + (i < rest ? 1 : 0));
}

void subject::verify() const
{
    if (kind_ == subject_kind::chain)
        return;
    std::unordered_map<std::string, reported> shown;
    if (kind_ == subject_kind::module)
        shown = status_counts();
    for (host_id h : created_) {
        std::string address = address_of(h);
        peers::counts got;
        if (peer_) {
            got = peer_->read(h);
        } else {
            auto it = shown.find(address);
            if (it == shown.end())
                fail(address + " missing from the status report");
            got = {it->second.down, it->second.up};
        }
        const peers::counts& want = expected_[h];
        if (got.down != want.down || got.up != want.up)
            fail(std::string(name_of(kind_)) + ": " + address + " counted " + std::to_string(got.down) +
                 " down, " + std::to_string(got.up) + " up; expected " + std::to_string(want.down) + ", " +
                 std::to_string(want.up));
    }
}

uint64_t subject::read_all() const
{
    if (peer_)
        return peer_->dump();
    if (kind_ == subject_kind::module)
        return read_status_file();
    return 0;
}

namespace {

struct cache {
    std::string key;
    std::unique_ptr<subject> kept;
};

cache& the_cache()
{
    static cache* c = new cache;  // never destroyed: see release_cached
    return *c;
}

void release_cached()
{
    the_cache().kept.reset();
    the_cache().key.clear();
}

}  // namespace

subject& cached_subject(const std::string& key, subject_kind kind, const population& p)
{
    cache& c = the_cache();
    std::string full = std::string(name_of(kind)) + "/" + key;
    if (c.kept && c.key == full)
        return *c.kept;
    release_cached();
    on_fresh_platform(release_cached);
    c.kept = std::make_unique<subject>(kind, p);
    c.key = full;
    return *c.kept;
}

const std::vector<mix_entry>& cached_mix(const std::string& key, const std::vector<host_id>& clients,
                                         mix_shape shape)
{
    static auto* mixes = new std::unordered_map<std::string, std::vector<mix_entry>>;
    std::string full = key + "/" + name_of(shape);
    auto it = mixes->find(full);
    if (it == mixes->end())
        it = mixes->emplace(full, make_mix(clients, shape)).first;
    return it->second;
}

}  // namespace bwbench
