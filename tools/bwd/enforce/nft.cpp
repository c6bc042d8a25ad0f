#include "tools/bwd/enforce/nft.h"

#include "tools/offload/libnftables.h"

namespace bwd::enforce {
namespace {

class libnftables_runner : public nft_runner {
public:
    nft_result run(const std::string& script) override {
        offload::nft_outcome o = offload::run_nft_script(script);
        return {o.ok, std::move(o.output), std::move(o.error)};
    }
};

}  // namespace

std::unique_ptr<nft_runner> open_libnftables() { return std::make_unique<libnftables_runner>(); }

}  // namespace bwd::enforce
