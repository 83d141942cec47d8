/*
 * Runs the exact filter on CPU threads, one element call per index below thread_limit, in either
 * pass.
 */
#include "Solver/CollisionDetector/untangling/prp/device/prp_exact_filter.h"

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

void host_indexed_exact_filter(const PrpExactFilterKernelArguments<PrpHostView>& a) {
    CpuParallel::parallel_for(0, a.thread_limit, [&](uint32_t i) { prp_indexed_exact_filter_element(i, a); });
}

}  // namespace qlt
