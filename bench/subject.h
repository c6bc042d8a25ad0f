// What counts a benchmark's packets: nothing (the platform's forward chain
// alone, the baseline), the module, or one of the peer designs.  Each is set
// up on a platform back in its boot state and given the same clients; after
// the timed loop, verify() stops the benchmark unless every client's counts
// are exactly what the benchmark sent it, so that no figure comes from
// packets that were not counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/client_mix.h"
#include "bench/peers/peer.h"
#include "bench/router.h"

namespace bwbench {

enum class subject_kind { chain, module, bare_add, spin_arrays, percpu_hash, rwlock_hash };

inline constexpr subject_kind kCounters[] = {subject_kind::module, subject_kind::bare_add,
                                             subject_kind::spin_arrays, subject_kind::percpu_hash,
                                             subject_kind::rwlock_hash};

const char* name_of(subject_kind k);

class subject {
public:
    // The module is counting with a rule over the whole LAN whose quotas no
    // benchmark reaches, so that the quota check runs on every packet.
    // Every client of `p` then sends one full-size packet and receives one,
    // in creation order: records exist before the timed loop.
    subject(subject_kind kind, const population& p);
    ~subject();
    subject(const subject&) = delete;
    subject& operator=(const subject&) = delete;

    subject_kind kind() const { return kind_; }

    // The first `packets` entries of the mix, walked round and round, are
    // to be counted; and `packets` copies of one entry.
    void expect_mix(const std::vector<mix_entry>& mix, uint64_t packets);
    void expect(mix_entry e, uint64_t packets);

    // A fault unless every client created has exactly the expected counts.
    void verify() const;

    // One read of the whole table as its design reads it (the module: the
    // status file).  Safe while packets are forwarded on other threads.
    uint64_t read_all() const;

private:
    subject_kind kind_;
    std::vector<host_id> created_;
    std::vector<peers::counts> expected_;  // by host
    std::optional<session> manager_;
    std::unique_ptr<peers::peer> peer_;
};

// The subject a benchmark keeps from one call of its function to the next
// (Google Benchmark calls it several times while it settles the iteration
// count), so that a large population is created once: the same key and kind
// give the same subject, with its expected counts carried on; another key
// or kind, or fresh_platform(), releases it.
subject& cached_subject(const std::string& key, subject_kind kind, const population& p);

// Mixes, built once per process and key.
const std::vector<mix_entry>& cached_mix(const std::string& key, const std::vector<host_id>& clients,
                                         mix_shape shape);

}  // namespace bwbench
