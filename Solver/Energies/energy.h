#pragma once
// The frame shared by the energy terms of a time step. A term owns no element
// data: its elements live in one element block of the simulation record, and
// the term owns the kernels that evaluate them:
//  - the energy kernel adds the energy of given positions into the term's slot
//    of sa_energy, summing each block of 256 elements first so that a block
//    costs one atomic add;
//  - the evaluate kernel writes, per element, the gradient with respect to each
//    of its entities (derivatives, not forces) and the Hessian block of each
//    ordered pair of them into the block's gradients and hessians;
//  - host_evaluate, the CPU twin of the evaluate kernel, writes the same
//    entries of the host record on the fiber loop.
// Element e of a block of stride v keeps its gradients at e v + a and its
// Hessian blocks at e v v + a v + b (row entity a, column entity b). Every
// evaluation overwrites all of them, so nothing needs clearing in between.
//
// Each term's per-element arithmetic is one function template over the record
// form (device views or host vectors); the kernel and the twin differ only in
// how they are dispatched and which record they index.
#include <concepts>
#include <cstdint>
#include <limits>
#include <vector>

#include "Solver/Core/async_compiler.h"
#include "Solver/Core/errors.h"
#include "Solver/SimulationCore/constitutions.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/Utils/cpu_parallel.h"
#include "Solver/Utils/reduce_helper.h"
#include "tavra/compute.h"

namespace qlt {

// Entry of sa_energy that receives the ground friction energy; the other terms
// use the slots of EnergySlot.
inline constexpr uint32_t ground_friction_energy_slot = 7;

// Number of elements of a dispatch. Only integers convert to it: a time step or
// a stiffness scale passed where the count belongs (the float and the count sit
// side by side in every device operation) is a compile error instead of a
// dispatch of zero threads.
class ElementCount {
public:
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    constexpr ElementCount(I n) : n_(checked(n)) {}  // NOLINT: implicit on purpose
    template <std::floating_point F>
    ElementCount(F) = delete;

    constexpr uint32_t value() const { return n_; }

private:
    template <std::integral I>
    static constexpr uint32_t checked(I n) {
        // Thread indices of a dispatch are 32-bit; a larger count would wrap.
        if (n < 0 || static_cast<std::make_unsigned_t<I>>(n) > std::numeric_limits<uint32_t>::max())
            tavra::fatal("Energy dispatch over {} elements is outside the 32-bit thread range", n);
        return static_cast<uint32_t>(n);
    }
    uint32_t n_;
};

class Energy {
public:
    virtual ~Energy() = default;
    // Builds the term's kernels on the compiler's device; compiling again
    // replaces them.
    virtual void compile(AsyncCompiler& compiler) = 0;
    // The stream-only overload does nothing; the working dispatch is each
    // term's overload with the record, the positions and the uniforms.
    virtual void device_compute_energy(tavra::compute::Stream&) {}
    // The term's entry of a host copy of sa_energy, widened to double.
    virtual double host_evaluate(const std::vector<float>& energies) const = 0;
};

namespace energy_detail {

using tavra::compute::Buffer;
using tavra::compute::BufferView;

// A element block seen through views of its device buffers: what the kernels
// take as their record argument. The host-only member stays empty.
template <template <template <typename...> typename> typename Record>
using RecordViews = Record<BufferView>;

template <template <template <typename...> typename> typename Record>
RecordViews<Record> record_views(const Record<Buffer>& record) {
    RecordViews<Record> views;
    Constitutions::for_each_field(
        [](const RecordField&, auto& view, const auto& buffer) { view = buffer.view(); }, views, record);
    return views;
}

// The energy kernel of a term: element_energy(record, positions, uniforms...,
// i) is the energy of element i; the block's sum goes into entry `slot` of
// energies with one atomic add. Threads of a partial last block that do not
// exist are not part of the sum.
template <typename RecordArg, typename... Uniforms, typename ElementEnergy>
auto energy_kernel(BufferView<float> energies, uint32_t slot, ElementEnergy element_energy) {
    return tavra::compute::BlockKernel1D{
        [energies, slot, element_energy](const tavra::compute::BlockContext& blk, const RecordArg& record,
                                         const BufferView<const tavra::float3>& positions, const Uniforms&... uniforms) {
            ParallelIntrinsic::BlockArray<float> values;
            blk.for_each_lane([&](uint32_t lane, uint32_t i) {
                values[lane] = element_energy(record, positions, uniforms..., i);
            });
            const float block_sum = ParallelIntrinsic::block_intrinsic_reduce(values, blk.active_lanes,
                                                                              ParallelIntrinsic::warp_reduce_op_sum);
            tavra::compute::atomic_fetch_add(energies[slot], block_sum);
        }};
}

// The evaluate kernel of a term: evaluate_element(record, positions,
// uniforms..., i) writes element i's gradients and Hessian blocks.
template <typename RecordArg, typename... Uniforms, typename EvaluateElement>
auto evaluate_kernel(EvaluateElement evaluate_element) {
    return tavra::compute::Kernel1D{[evaluate_element](uint32_t i, const RecordArg& record,
                                                       const BufferView<const tavra::float3>& positions,
                                                       const Uniforms&... uniforms) {
        evaluate_element(record, positions, uniforms..., i);
    }};
}

// The record argument of an element's evaluation whose gradients and Hessian
// blocks are that one element's, held in the object: evaluate(work, x, ...,
// e) writes them here, at the same indices it writes into a block's work
// arrays, so that a kernel can evaluate and assemble element e without them.
template <typename Views, uint32_t Stride>
struct ElementWork : Views {
    template <typename T, uint32_t N>
    struct Entries {
        T values[N];
        size_t first;  // the block index of values[0]
        T& operator[](size_t k) { return values[k - first]; }
        const T& operator[](size_t k) const { return values[k - first]; }
    };
    Entries<tavra::float3, Stride> gradients;
    Entries<tavra::float3x3, Stride * Stride> hessians;

    ElementWork(const Views& views, uint32_t e) : Views(views) {
        gradients.first = size_t(e) * Stride;
        hessians.first = size_t(e) * Stride * Stride;
    }
};

// A dispatch never reads past the block's elements, whatever count a caller
// passes.
template <typename Record>
uint32_t checked_count(const Record& record, ElementCount count, const char* term) {
    if (count.value() > record.elements.size())
        tavra::fatal("{} dispatched over {} elements, its block holds {}", term, count.value(),
                     record.elements.size());
    return count.value();
}

// The CPU twin's loop: evaluate_element(i) for every element of the host
// block, blocks of 256 elements on the fiber loop; nothing when empty.
template <typename EvaluateElement>
void host_loop(size_t count, EvaluateElement&& evaluate_element) {
    const uint32_t n = parallel_detail::checked_loop_size(count, "Energy evaluation");
    if (n == 0) return;
    CpuParallel::parallel_for(0, n, evaluate_element);
}

// The compiler's options, with the kernel's name for debug reports.
inline tavra::compute::ShaderOption named_option(const AsyncCompiler& compiler, const char* name) {
    tavra::compute::ShaderOption option = compiler.option;
    option.name = name;
    return option;
}

inline double energy_entry(const std::vector<float>& energies, uint32_t slot) {
    if (slot >= energies.size())
        tavra::fatal("Energy slot {} read from an energy vector of {} entries", slot, energies.size());
    return double(energies[slot]);
}

}  // namespace energy_detail
}  // namespace qlt
