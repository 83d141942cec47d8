#pragma once
// Smoothed-aggregation multigrid on the 3x3 block matrix, used as the
// preconditioner of the conjugate-gradient solve: one symmetric V-cycle per
// application. Its convergence barely depends on the mesh size, where the
// Jacobi preconditioner leaves the smoothest modes (a whole cloth falling,
// the long waves of a drape) almost unsolved.
//
// Levels. Level 0 is the DOFs with the matrix A + lambda S, gathered from the
// diagonal blocks and the off-diagonal triplet slots (material and contact),
// filtered: a material block weaker than strength_threshold of the strongest
// ones of its rows (on a cloth, the links that only bending makes) is left
// out and its norm added to the diagonal, which keeps the matrix positive definite and
// halves the work of every product with it. Each coarser level has 6
// unknowns per node, the rigid motions of an aggregate (aggregation.h, built
// on the strong links): the tentative transfer T spans translations and
// rotations about the aggregate's centre at the current positions,
// orthonormalised per aggregate; the transfer is P = (I - 4/3 rho^-1 D^-1 A) T
// and the coarse matrix P^T A P. The coarsest level is factored densely.
//
// The cycle: x = w D^-1 b, coarse correction of b - A x, then x += w D^-1
// (b - A x), with D^-1 the inverse of each diagonal block and w = 1 / rho,
// rho the spectral radius of D^-1 A estimated by power iteration. It is
// symmetric, and positive definite because the smoother converges and every
// coarse matrix is positive definite: CG stays valid. A diagonal block that
// is not positive definite falls back to the Jacobi block of its diagonal
// entries; a coarsest level with a pivot that is not positive (a system that
// is not positive definite) is smoothed instead of factored.
//
// Set-up runs on the host for both paths, every solve: the aggregates and the
// filter are kept while the material structure is unchanged, everything else
// is rebuilt (the contacts change the matrix). The device path uploads the
// levels and runs the cycle as kernels; host loops and kernels share the row
// arithmetic of this header, and every pass is a gather with a fixed order,
// so a cycle gives the same bits whatever the number of cores. Buffers only
// grow.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Solver/Core/matrix_triplet.h"
#include "Solver/LinearSolver/aggregation.h"
#include "Solver/LinearSolver/block_algebra.h"
#include "tavra/compute.h"

namespace qlt {

namespace multilevel {

// Unknowns of a coarse node: 3 translations and 3 rotations.
inline constexpr uint32_t coarse_width = 6;
// Coarsening stops at this many nodes; the last level is factored densely.
inline constexpr uint32_t coarsest_nodes = 24;
inline constexpr uint32_t max_levels = 8;
// The coarsest level is factored densely up to this many unknowns, else
// smoothed once.
inline constexpr uint32_t max_dense_unknowns = 256;
// Couplings weaker than this fraction of the strongest material couplings of
// their rows (Frobenius norms, |A_ij| < t sqrt(m_i m_j), m_i = max over the
// material blocks of row i) neither join aggregates nor enter the level-0
// matrix.
inline constexpr float strength_threshold = 0.04f;
// Power iterations of each set-up's spectral estimate.
inline constexpr uint32_t power_iterations = 10;

// One level in either form: its matrix (block rows, the diagonal block first
// in each row), the inverted diagonal blocks, the transfer from the next
// coarser level (P: rows of this level; P^T: rows of the next, columns
// ascending, each entry naming its block of P) and the vectors of the cycle. W
// is 3 on level 0, else 6.
#define QLT_MULTILEVEL_LEVEL_FIELDS(X)                                                                        \
    X(uint32_t, a_row_begin)       /* per node + 1: first block of the row */                                \
    X(uint32_t, a_cols)            /* per block: column node */                                               \
    X(Matrix, a_blocks)            /* per block */                                                            \
    X(Matrix, inverse_diagonal)    /* per node */                                                             \
    X(uint32_t, p_row_begin)       /* per node + 1 */                                                         \
    X(uint32_t, p_cols)            /* per transfer block: coarse node */                                      \
    X(Transfer, p_blocks)          /* per transfer block: W x 6 */                                            \
    X(uint32_t, pt_row_begin)      /* per coarse node + 1 */                                                  \
    X(uint32_t, pt_cols)           /* per transfer block: node of this level */                               \
    X(uint32_t, pt_entries)        /* per transfer block: its entry of p_blocks, applied transposed */        \
    X(uint32_t, a_passes)          /* per pass block of the A rows + 1: first row, tagged (pass_unit) */      \
    X(uint32_t, pt_passes)         /* per pass block of the P^T rows + 1: the same for the coarse nodes */    \
    X(Value, b)                    /* per node: right-hand side of the cycle */                               \
    X(Value, x)                    /* per node: iterate */                                                    \
    X(Value, r)                    /* per node: residual, then the level's result */

template <uint32_t W, template <typename...> typename Container>
struct Level {
    using Value = typename NodeValue<W>::type;
    using Matrix = Block<W, W>;
    using Transfer = Block<W, coarse_width>;
#define QLT_MULTILEVEL_DECLARE(Type, name) Container<Type> name;
    QLT_MULTILEVEL_LEVEL_FIELDS(QLT_MULTILEVEL_DECLARE)
#undef QLT_MULTILEVEL_DECLARE
};

// --- Row arithmetic of the cycle, shared by the host loops and the kernels ---

// x_i = w D_i^-1 b_i.
template <typename Inv, typename In, typename Out>
void smooth_row(uint32_t i, float w, const Inv& inverse_diagonal, const In& b, Out& x) {
    using V = std::remove_cvref_t<decltype(b[i])>;
    x[i] = w * multiply_add(V{}, inverse_diagonal[i], b[i]);
}

// sum_e A_e x_col(e) over row i.
template <typename Begin, typename Cols, typename Blocks, typename X>
auto row_product(uint32_t i, const Begin& row_begin, const Cols& cols, const Blocks& blocks, const X& x) {
    using V = std::remove_cvref_t<decltype(x[0])>;
    V s{};
    for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e) s = multiply_add(s, blocks[e], x[cols[e]]);
    return s;
}

// out_i = x_i + w D_i^-1 (b_i - (A x)_i); with zero_x the row reads x = 0.
template <typename Begin, typename Cols, typename Blocks, typename Inv, typename B, typename X, typename Out>
void residual_smooth_row(uint32_t i, float w, const Begin& row_begin, const Cols& cols, const Blocks& blocks,
                         const Inv& inverse_diagonal, const B& b, const X& x, Out& out) {
    const auto r = b[i] - row_product(i, row_begin, cols, blocks, x);
    out[i] = x[i] + w * multiply_add(decltype(r){}, inverse_diagonal[i], r);
}

// r_i = b_i - (A x)_i.
template <typename Begin, typename Cols, typename Blocks, typename B, typename X, typename Out>
void residual_row(uint32_t i, const Begin& row_begin, const Cols& cols, const Blocks& blocks, const B& b, const X& x,
                  Out& r) {
    r[i] = b[i] - row_product(i, row_begin, cols, blocks, x);
}

// x_i += sum_e P_e x_c[col(e)] over row i of P.
template <typename Begin, typename Cols, typename Blocks, typename XC, typename X>
void prolong_row(uint32_t i, const Begin& p_row_begin, const Cols& p_cols, const Blocks& p_blocks,
                 const XC& coarse_x, X& x) {
    auto s = x[i];
    for (uint32_t e = p_row_begin[i]; e < p_row_begin[i + 1]; ++e) s = multiply_add(s, p_blocks[e], coarse_x[p_cols[e]]);
    x[i] = s;
}

// A row pass runs 256 threads per pass block; block b holds the rows
// passes[b] .. passes[b + 1] - 1: up to 256 consecutive rows whose entries
// stay within what 256 mean rows hold. An affine body's rows, and the restriction rows of its
// coarse node, hold an entry for every vertex in contact with the body; in
// one block with their neighbours they kept one core busy for most of a pass.
// A pass whose rows output 6 unknowns (a coarse residual, a restriction) goes
// further: a row that holds over a 32nd of the pass's entries, and at least
// 256, would outlast the rest of the pass on the other cores, so it gets one
// block per unknown, tagged with it above the row's index, and that block's
// first thread sums the one unknown. Each unknown of a row is summed in the
// same order either way: the blocks change which thread computes a value,
// not the value.
inline constexpr uint32_t split_share = 32;
inline constexpr uint32_t split_min_entries = 256;
inline constexpr uint32_t no_unit = 0xFFFFFFFFu;
inline constexpr uint32_t whole_row = 0xFFFFFFFFu;
inline constexpr uint32_t pass_tag_shift = 28;
inline constexpr uint32_t pass_row_mask = (1u << pass_tag_shift) - 1u;
// A row of a pass, whole or one unknown of it.
struct PassUnit {
    uint32_t row = no_unit;
    uint32_t component = whole_row;
};
template <typename Passes>
PassUnit pass_unit(uint32_t t, const Passes& passes) {
    const uint32_t b = t / 256u, lane = t % 256u, entry = passes[b];
    const uint32_t first = entry & pass_row_mask, tag = entry >> pass_tag_shift;
    if (tag != 0) return lane == 0 ? PassUnit{first, tag - 1u} : PassUnit{};
    const uint32_t u = first + lane;
    return u < (passes[b + 1] & pass_row_mask) ? PassUnit{u, whole_row} : PassUnit{};
}
inline uint32_t pass_threads(const std::vector<uint32_t>& passes) {
    return passes.empty() ? 0u : 256u * uint32_t(passes.size() - 1);
}
// The pass blocks over the rows of row_begin; with `components` over one, a
// heavy row is split into that many blocks.
void build_pass_blocks(const std::vector<uint32_t>& row_begin, std::vector<uint32_t>& passes,
                       uint32_t components = 1);

// The smoothing and correction passes of the 6-unknown levels run per
// unknown, t = 6 node + component. The row passes (residual, restriction,
// prolongation) run per node: one thread sums all six components of its row,
// reading each block once, and the pass blocks keep the heavy rows apart
// (the heaviest split over their unknowns).
inline constexpr uint32_t node_of(uint32_t t) { return t / coarse_width; }
inline constexpr uint32_t component_of(uint32_t t) { return t % coarse_width; }

// Component k of m v for the W-unknown value v.
template <uint32_t R, uint32_t C, typename V>
QLT_BLOCK_INLINE float row_times(const Block<R, C>& m, uint32_t k, const V& v) {
    float s = 0.0f;
    for (uint32_t c = 0; c < C; ++c) s += m(k, c) * v[c];
    return s;
}
// Component k of m^T v.
template <uint32_t R, uint32_t C, typename V>
QLT_BLOCK_INLINE float column_times(const Block<R, C>& m, uint32_t k, const V& v) {
    float s = 0.0f;
    for (uint32_t r = 0; r < R; ++r) s += m(r, k) * v[r];
    return s;
}
// Every component of m v, each summed over the columns in order as
// row_times sums it: the loop over the columns runs outside, so the
// components fill the vector lanes.
template <uint32_t R, uint32_t C, typename V>
QLT_BLOCK_INLINE Values<R> rows_times(const Block<R, C>& m, const V& v) {
    Values<R> s;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t k = 0; k < R; ++k) s[k] += m(k, c) * v[c];
    return s;
}

// x[t] = w (D^-1 b)[t].
template <typename Inv, typename In, typename Out>
void smooth_component(uint32_t t, float w, const Inv& inverse_diagonal, const In& b, Out& x) {
    const uint32_t i = node_of(t);
    x[i][component_of(t)] = w * row_times(inverse_diagonal[i], component_of(t), b[i]);
}

// r_i = b_i - (A x)_i over node i.
template <typename Begin, typename Cols, typename Blocks, typename B, typename X, typename Out>
void residual_node(uint32_t i, const Begin& row_begin, const Cols& cols, const Blocks& blocks, const B& b,
                   const X& x, Out& r) {
    Values<coarse_width> s = b[i];
    for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e) {
        const Values<coarse_width> t = rows_times(blocks[e], x[cols[e]]);
        for (uint32_t k = 0; k < coarse_width; ++k) s[k] -= t[k];
    }
    r[i] = s;
}
// Unknown k of residual_node's row i, summed as residual_node sums it.
template <typename Begin, typename Cols, typename Blocks, typename B, typename X, typename Out>
void residual_component(uint32_t i, uint32_t k, const Begin& row_begin, const Cols& cols, const Blocks& blocks,
                        const B& b, const X& x, Out& r) {
    float s = b[i][k];
    for (uint32_t e = row_begin[i]; e < row_begin[i + 1]; ++e) s -= row_times(blocks[e], k, x[cols[e]]);
    r[i][k] = s;
}
template <typename Begin, typename Cols, typename Blocks, typename B, typename X, typename Out>
void residual_unit(const PassUnit& u, const Begin& row_begin, const Cols& cols, const Blocks& blocks, const B& b,
                   const X& x, Out& r) {
    if (u.row == no_unit) return;
    if (u.component == whole_row)
        residual_node(u.row, row_begin, cols, blocks, b, x, r);
    else
        residual_component(u.row, u.component, row_begin, cols, blocks, b, x, r);
}

// out[t] = x[t] + w (D^-1 r)[t].
template <typename Inv, typename R, typename X, typename Out>
void correct_component(uint32_t t, float w, const Inv& inverse_diagonal, const R& r, const X& x, Out& out) {
    const uint32_t i = node_of(t), k = component_of(t);
    out[i][k] = x[i][k] + w * row_times(inverse_diagonal[i], k, r[i]);
}

// b_c[j] = (P^T r)_j over row j of P^T, whose entries name their blocks of P.
template <typename Begin, typename Cols, typename Entries, typename Blocks, typename R, typename Out>
void restrict_node(uint32_t j, const Begin& pt_row_begin, const Cols& pt_cols, const Entries& pt_entries,
                   const Blocks& p_blocks, const R& r, Out& coarse_b) {
    Values<coarse_width> s;
    for (uint32_t e = pt_row_begin[j]; e < pt_row_begin[j + 1]; ++e) {
        const auto& m = p_blocks[pt_entries[e]];
        const auto& v = r[pt_cols[e]];
        for (uint32_t k = 0; k < coarse_width; ++k) s[k] += column_times(m, k, v);
    }
    coarse_b[j] = s;
}
// Unknown k of restrict_node's row j, summed as restrict_node sums it.
template <typename Begin, typename Cols, typename Entries, typename Blocks, typename R, typename Out>
void restrict_component(uint32_t j, uint32_t k, const Begin& pt_row_begin, const Cols& pt_cols,
                        const Entries& pt_entries, const Blocks& p_blocks, const R& r, Out& coarse_b) {
    float s = 0.0f;
    for (uint32_t e = pt_row_begin[j]; e < pt_row_begin[j + 1]; ++e)
        s += column_times(p_blocks[pt_entries[e]], k, r[pt_cols[e]]);
    coarse_b[j][k] = s;
}
template <typename Begin, typename Cols, typename Entries, typename Blocks, typename R, typename Out>
void restrict_unit(const PassUnit& u, const Begin& pt_row_begin, const Cols& pt_cols, const Entries& pt_entries,
                   const Blocks& p_blocks, const R& r, Out& coarse_b) {
    if (u.row == no_unit) return;
    if (u.component == whole_row)
        restrict_node(u.row, pt_row_begin, pt_cols, pt_entries, p_blocks, r, coarse_b);
    else
        restrict_component(u.row, u.component, pt_row_begin, pt_cols, pt_entries, p_blocks, r, coarse_b);
}

// x_i += (P x_c)_i over node i.
template <typename Begin, typename Cols, typename Blocks, typename XC, typename X>
void prolong_node(uint32_t i, const Begin& p_row_begin, const Cols& p_cols, const Blocks& p_blocks,
                  const XC& coarse_x, X& x) {
    Values<coarse_width> s = x[i];
    for (uint32_t e = p_row_begin[i]; e < p_row_begin[i + 1]; ++e) {
        const Values<coarse_width> t = rows_times(p_blocks[e], coarse_x[p_cols[e]]);
        for (uint32_t k = 0; k < coarse_width; ++k) s[k] += t[k];
    }
    x[i] = s;
}

// x = (L L^T)^-1 b for the dense lower factor L (row-major, n x n) over the
// unknowns of the coarsest level, 6 per node.
template <typename Factor, typename B, typename X>
void coarsest_solve(uint32_t n, const Factor& factor, const B& b, X& x) {
    // Forward: L y = b, y into x.
    for (uint32_t r = 0; r < n; ++r) {
        float s = b[r / coarse_width][r % coarse_width];
        for (uint32_t c = 0; c < r; ++c) s -= factor[size_t(r) * n + c] * x[c / coarse_width][c % coarse_width];
        x[r / coarse_width][r % coarse_width] = s / factor[size_t(r) * n + r];
    }
    // Backward: L^T x = y.
    for (uint32_t r = n; r-- > 0;) {
        float s = x[r / coarse_width][r % coarse_width];
        for (uint32_t c = r + 1; c < n; ++c) s -= factor[size_t(c) * n + r] * x[c / coarse_width][c % coarse_width];
        x[r / coarse_width][r % coarse_width] = s / factor[size_t(r) * n + r];
    }
}

}  // namespace multilevel

// The matrix that a set-up reads: the diagonal blocks with their shift
// lambda max(trace / 3, 0) I, up to two lists of off-diagonal triplet slots
// (slots without the valid flag are skipped) and a position per DOF for the
// rotations of the coarse spaces (absent: translations only). The first
// soft_count DOFs are soft; each of the remaining groups of four is an affine
// body.
struct MultilevelSystem {
    std::span<const tavra::float3x3> diagonal;
    float lambda = 0.0f;
    std::span<const MatrixTriplet3x3> material;
    std::span<const MatrixTriplet3x3> contact;
    std::span<const tavra::float3> positions;
    uint32_t soft_count = 0;
};

class MultilevelPreconditioner {
public:
    template <typename T>
    using Buffer = tavra::compute::Buffer<T>;

    // Builds every level for the system; false, with nothing built, when it
    // has no off-diagonal block (the Jacobi preconditioner is then exact up
    // to the 3x3 coupling). label names the path in fatal messages. Fatal
    // when an off-diagonal block is not finite or names a DOF out of range.
    bool setup(const MultilevelSystem& system, const char* label);
    // The next set-up builds the aggregates again, from its own system. The
    // step calls it at each frame's start, so that a frame's preconditioner
    // depends on the frame's state alone and not on the frame in which the
    // aggregates were first built: a run resumed from a saved state then
    // solves as the run it was saved from.
    void renew_aggregates() { renew_ = true; }
    bool active() const { return active_; }
    // Levels below level 0.
    uint32_t coarse_level_count() const { return uint32_t(coarse_.size()); }
    uint32_t node_count(uint32_t level) const;
    // Blocks of the matrix of a level.
    uint64_t block_count(uint32_t level) const;
    // Unknowns of the dense coarsest factor; 0 when the coarsest level is too
    // large to factor and is smoothed instead.
    uint32_t coarsest_unknowns() const { return coarsest_n_; }

    // z = B r on the host, over the DOFs of the last set-up.
    void host_apply(const std::vector<tavra::float3>& r, std::vector<tavra::float3>& z);

    // Builds the cycle's kernels on the device.
    void compile(const tavra::compute::Device& device);
    // Sends the levels of the last set-up to the device (grow-only buffers).
    void upload(const tavra::compute::Device& device, tavra::compute::Stream& stream);
    // Enqueues z = B r on the device, over the DOFs of the last upload.
    void device_apply(tavra::compute::Stream& stream, const Buffer<tavra::float3>& r, Buffer<tavra::float3>& z);

    // Bytes the levels and the set-up's work arrays hold: the host form, and
    // the device form of the last upload.
    struct MemoryBytes {
        uint64_t host = 0, device = 0;
    };
    MemoryBytes memory_bytes() const;

    // Wall time of the set-ups (and uploads) since construction [s].
    double setup_seconds = 0.0;
    uint32_t setup_count = 0;

private:
    template <uint32_t W>
    using HostLevel = multilevel::Level<W, std::vector>;
    template <uint32_t W>
    using DeviceLevel = multilevel::Level<W, Buffer>;

    void build_fine_matrix(const MultilevelSystem& system, const char* label);
    void rebuild_structure(const MultilevelSystem& system);
    void factor_coarsest();
    template <uint32_t W>
    void setup_level(uint32_t l, HostLevel<W>& level, const multilevel::AggregateLevel& aggregates,
                     HostLevel<multilevel::coarse_width>& coarse, const MultilevelSystem& system);

    bool active_ = false;
    // Fingerprint of the structure the aggregates were built for.
    uint64_t structure_key_ = 0;
    bool renew_ = true;
    multilevel::Hierarchy hierarchy_;
    // Per DOF: the material and contact slots of its row, by row (counting
    // sort of the slot lists: the slots of one row ascending), and per sorted
    // material slot whether it is strong enough to enter the level-0 matrix.
    std::vector<uint32_t> material_row_begin_, material_slots_;
    std::vector<uint8_t> material_strong_;
    std::vector<float> strongest_;  // per DOF: the largest material block norm of its row (0 off the soft DOFs)
    std::vector<uint32_t> contact_row_begin_, contact_slots_;
    std::vector<uint32_t> contact_count_;

    HostLevel<3> fine_;
    std::vector<HostLevel<multilevel::coarse_width>> coarse_;
    std::vector<float> omega_;                       // per level: smoother weight
    // Per coarse node of each coarse level: the near-null space R of its
    // aggregate (B = Q R), the rows of the next tentative transfer.
    std::vector<std::vector<multilevel::Block66>> near_null_;
    std::vector<float> coarsest_factor_;
    std::vector<double> dense_scratch_;
    uint32_t coarsest_n_ = 0;

    // Device form of the last upload.
    DeviceLevel<3> device_fine_;
    std::vector<DeviceLevel<multilevel::coarse_width>> device_coarse_;
    Buffer<float> device_factor_;
    uint32_t uploaded_levels_ = 0;
    struct Kernels;
    std::shared_ptr<Kernels> kernels_;
};

}  // namespace qlt
