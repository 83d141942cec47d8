#include "Solver/LinearSolver/multilevel_preconditioner.h"

#include <algorithm>
#include <chrono>

#include "Solver/Core/container_bytes.h"
#include "Solver/Core/errors.h"
#include "Solver/LinearSolver/pcg_arithmetic.h"
#include "Solver/Utils/cpu_parallel.h"

namespace qlt {

using tavra::float3;
using tavra::float3x3;
using namespace multilevel;

namespace {

constexpr uint32_t unassigned = 0xFFFFFFFFu;

// The rows [0, rows) of a sparse product in runs on the fiber pool, each run
// in order on one task: runs of up to 64 rows, at least 8 per core, so that
// the few long rows of a coarse level still spread over every core. With
// work (rows + 1 offsets of each row's entries) a run also ends once it holds
// its share of the entries: the rows of an affine body under a cloth hold
// thousands of contact blocks each, and in one run they kept a single core
// busy for most of the fine level's product.
template <typename F>
void for_row_blocks(uint32_t rows, F&& f, const std::vector<uint32_t>* work = nullptr) {
    const uint32_t runs = 8 * uint32_t(tavra::fiber::hardware_concurrency());
    const uint32_t per_task = std::clamp<uint32_t>(rows / runs, 1u, 64u);
    if (work == nullptr) {
        tavra::fiber::parallel((rows + per_task - 1) / per_task, [&](size_t b) {
            const uint32_t first = uint32_t(b) * per_task;
            f(first, std::min(rows, first + per_task));
        });
        return;
    }
    // Each row weighs its entries plus one, so that empty rows still count.
    const uint64_t share = std::max<uint64_t>(1, (uint64_t((*work)[rows] - (*work)[0]) + rows) / runs);
    thread_local std::vector<uint32_t> starts_storage;
    std::vector<uint32_t>& starts = starts_storage;
    starts.clear();
    uint64_t held = 0;
    for (uint32_t i = 0; i < rows; ++i) {
        if (starts.empty() || held >= share || i - starts.back() == per_task) {
            starts.push_back(i);
            held = 0;
        }
        held += uint64_t((*work)[i + 1] - (*work)[i]) + 1;
    }
    starts.push_back(rows);
    tavra::fiber::parallel(starts.size() - 1, [&](size_t b) { f(starts[b], starts[b + 1]); });
}

// A column map of one task: marker[c] is the slot of column c in the row
// being built, unassigned elsewhere; every row resets what it set. Grows
// with the column count and is kept, so warm set-ups do not allocate.
template <typename Block>
struct RowScratch {
    std::vector<uint32_t> marker;
    std::vector<uint32_t> cols;
    std::vector<Block> sums;

    void reserve_columns(uint32_t n) {
        if (marker.size() < n) marker.resize(n, unassigned);
    }
    // The slot of column c, appended (with a zero block when the row is
    // built numerically) when new.
    template <bool numeric>
    uint32_t slot(uint32_t c) {
        uint32_t& m = marker[c];
        if (m == unassigned) {
            m = uint32_t(cols.size());
            cols.push_back(c);
            if constexpr (numeric) sums.push_back(Block{});
        }
        return m;
    }
    void clear() {
        for (uint32_t c : cols) marker[c] = unassigned;
        cols.clear();
        sums.clear();
    }
};
template <typename Block>
RowScratch<Block>& row_scratch() {
    thread_local RowScratch<Block> scratch;
    return scratch;
}

// v holds n elements. The block lists change size from set-up to set-up
// with the contacts; growing by a quarter, where a resize would double, keeps
// their capacity near what the scene needs and still allocates only a few
// times in a run.
template <typename T>
void resize_grown(std::vector<T>& v, size_t n) {
    if (n > v.capacity()) v.reserve(n + n / 4);
    v.resize(n);
}

// Exclusive prefix sum of counts into begin (size + 1 entries).
void offsets_from_counts(const std::vector<uint32_t>& counts, std::vector<uint32_t>& begin) {
    begin.resize(counts.size() + 1);
    uint64_t sum = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        begin[i] = uint32_t(sum);
        sum += counts[i];
    }
    if (sum > 0xFFFFFFFFull) tavra::fatal("Multilevel preconditioner row structure of {} blocks exceeds 32 bits", sum);
    begin[counts.size()] = uint32_t(sum);
}

// The valid slots of a triplet list sorted by row (counting sort, slots of a
// row ascending); fatal for a row or column outside [0, n).
void slots_by_row(std::span<const MatrixTriplet3x3> slots, uint32_t n, const char* label, const char* list,
                  std::vector<uint32_t>& counts, std::vector<uint32_t>& row_begin, std::vector<uint32_t>& order) {
    counts.assign(n, 0u);
    for (uint32_t s = 0; s < slots.size(); ++s) {
        const MatrixTriplet3x3& t = slots[s];
        if ((t.info[2] & MatrixTriplet::flag_is_valid) == 0) continue;
        if (t.info[0] >= n || t.info[1] >= n)
            tavra::fatal("{} PCG {} triplet slot {} couples DOFs {} and {}; the system has {} DOFs", label, list, s,
                         t.info[0], t.info[1], n);
        ++counts[t.info[0]];
    }
    offsets_from_counts(counts, row_begin);
    resize_grown(order, row_begin[n]);
    std::vector<uint32_t>& cursor = counts;
    for (uint32_t i = 0; i < n; ++i) cursor[i] = row_begin[i];
    for (uint32_t s = 0; s < slots.size(); ++s)
        if (slots[s].info[2] & MatrixTriplet::flag_is_valid) order[cursor[slots[s].info[0]]++] = s;
}

Block33 triplet_block(const MatrixTriplet3x3& t) {
    Block33 b;
    for (uint32_t k = 0; k < 9; ++k) b.v[k] = t.values[k];
    return b;
}

// The rule of the solver's Jacobi block on a level's diagonal block: 1 / d_k
// when d_k exceeds max(1e-6, 1e-6 max_k |d_k|), else 0; all zero when
// max_k |d_k| < 1e-10.
template <uint32_t W>
Block<W, W> jacobi_block(const Block<W, W>& a) {
    float scale = 0.0f;
    for (uint32_t k = 0; k < W; ++k) scale = std::max(scale, pcg::abs_scalar(a(k, k)));
    const float threshold = std::max(1e-6f, 1e-6f * scale);
    Block<W, W> inv;
    for (uint32_t k = 0; k < W; ++k) inv(k, k) = scale >= 1e-10f && a(k, k) > threshold ? 1.0f / a(k, k) : 0.0f;
    return inv;
}

// Deterministic start of a power iteration, in [-1, 1).
float start_value(uint32_t i) {
    uint32_t h = i * 0x9E3779B1u + 0x7F4A7C15u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return float(h >> 8) * (2.0f / 16777216.0f) - 1.0f;
}

// Block (r, c) of B for a soft DOF at offset d from its aggregate's centre:
// the translations, then the rotations about the x, y and z axes (e_k x d).
Block36 rigid_modes(const float3& d) {
    Block36 b;
    for (uint32_t k = 0; k < 3; ++k) b(k, k) = 1.0f;
    b(1, 3) = -d.z;
    b(2, 3) = d.y;
    b(0, 4) = d.z;
    b(2, 4) = -d.x;
    b(0, 5) = -d.y;
    b(1, 5) = d.x;
    return b;
}

// The identity transfer of a body: the DOF `half` of a body DOF pair on level
// 0 (half 0 or 1), the whole node on coarser levels.
template <uint32_t W>
Block<W, coarse_width> body_transfer(uint32_t half) {
    Block<W, coarse_width> t;
    for (uint32_t k = 0; k < W; ++k) t(k, k + (W == 3 ? 3 * half : 0)) = 1.0f;
    return t;
}

// A component whose diagonal entry is zero has an empty row (no term
// touches it: static mode leaves an affine body's translation without a
// Hessian, for instance). Its transfer row is dropped, so that the coarse
// correction gives it nothing, as the Jacobi block does; the coarse unknowns
// left with no fine row are the dead ones the set-up makes definite with a
// unit diagonal.
template <uint32_t W>
Block<W, coarse_width> without_empty_rows(Block<W, coarse_width> t, const Block<W, W>& diagonal) {
    for (uint32_t k = 0; k < W; ++k)
        if (diagonal(k, k) == 0.0f)
            for (uint32_t c = 0; c < coarse_width; ++c) t(k, c) = 0.0f;
    return t;
}

template <uint32_t W>
void add_gram(std::array<std::array<double, 6>, 6>& g, const Block<W, coarse_width>& b) {
    for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t c = 0; c < 6; ++c) {
            double s = 0.0;
            for (uint32_t k = 0; k < W; ++k) s += double(b(k, r)) * double(b(k, c));
            g[r][c] += s;
        }
}

template <uint32_t W>
Block<W, coarse_width> orthonormal_rows(const Block<W, coarse_width>& b, const GramFactor& f) {
    Block<W, coarse_width> q;
    for (uint32_t c = 0; c < 6; ++c)
        for (uint32_t k = 0; k < W; ++k) {
            double s = 0.0;
            for (uint32_t j = 0; j <= c; ++j) s += double(b(k, j)) * f.r_inv[j][c];
            q(k, c) = float(s);
        }
    return q;
}

}  // namespace

uint32_t MultilevelPreconditioner::node_count(uint32_t level) const {
    if (level == 0) return uint32_t(fine_.inverse_diagonal.size());
    return uint32_t(coarse_.at(level - 1).inverse_diagonal.size());
}

uint64_t MultilevelPreconditioner::block_count(uint32_t level) const {
    if (level == 0) return fine_.a_cols.size();
    return coarse_.at(level - 1).a_cols.size();
}

void multilevel::build_pass_blocks(const std::vector<uint32_t>& row_begin, std::vector<uint32_t>& passes,
                                   uint32_t components) {
    passes.clear();
    const uint32_t rows = row_begin.size() < 2 ? 0u : uint32_t(row_begin.size() - 1);
    if (rows > pass_row_mask || components >= (1u << (32 - pass_tag_shift)))
        tavra::fatal("Multilevel pass blocks over {} rows of {} unknowns exceed the pass tags", rows, components);
    const uint64_t total = rows == 0 ? 0 : row_begin[rows] - row_begin[0];
    const uint64_t budget = 256u * std::max<uint64_t>(1, rows == 0 ? 0 : total / rows);
    uint32_t count = 0;
    uint64_t entries = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint32_t cost = row_begin[row + 1] - row_begin[row];
        if (components > 1 && cost >= split_min_entries && uint64_t(cost) * split_share > total) {
            for (uint32_t k = 0; k < components; ++k) passes.push_back(row | (k + 1u) << pass_tag_shift);
            count = 0;
            continue;
        }
        if (count == 0 || count == 256u || entries + cost > budget) {
            passes.push_back(row);
            count = 0;
            entries = 0;
        }
        ++count;
        entries += cost;
    }
    passes.push_back(rows);
}

namespace {
template <uint32_t W, template <typename...> typename C>
uint64_t level_bytes(const multilevel::Level<W, C>& level) {
    uint64_t bytes = 0;
#define QLT_MULTILEVEL_BYTES(Type, name) bytes += container_bytes(level.name);
    QLT_MULTILEVEL_LEVEL_FIELDS(QLT_MULTILEVEL_BYTES)
#undef QLT_MULTILEVEL_BYTES
    return bytes;
}
}  // namespace

MultilevelPreconditioner::MemoryBytes MultilevelPreconditioner::memory_bytes() const {
    MemoryBytes m;
    m.host = level_bytes(fine_) + container_bytes(omega_) + container_bytes(near_null_) +
             container_bytes(coarsest_factor_) + container_bytes(dense_scratch_) +
             container_bytes(material_row_begin_) + container_bytes(material_slots_) +
             container_bytes(material_strong_) + container_bytes(strongest_) + container_bytes(contact_row_begin_) +
             container_bytes(contact_slots_) + container_bytes(contact_count_);
    for (const auto& level : coarse_) m.host += level_bytes(level);
    for (const auto& level : hierarchy_.levels)
        m.host += container_bytes(level.coarse_of) + container_bytes(level.member_begin) +
                  container_bytes(level.members) + container_bytes(level.body);
    m.device = level_bytes(device_fine_) + container_bytes(device_factor_);
    for (const auto& level : device_coarse_) m.device += level_bytes(level);
    return m;
}

bool MultilevelPreconditioner::setup(const MultilevelSystem& system, const char* label) {
    const auto start = std::chrono::steady_clock::now();
    active_ = false;
    const uint32_t n = parallel_detail::checked_loop_size(system.diagonal.size(), "Multilevel set-up");
    if (system.soft_count > n || (n - system.soft_count) % 4 != 0)
        tavra::fatal("{} PCG system of {} DOFs cannot hold {} soft DOFs and whole affine bodies of 4", label, n,
                     system.soft_count);
    slots_by_row(system.contact, n, label, "contact", contact_count_, contact_row_begin_, contact_slots_);

    // The structure of the material slots: what the aggregates are built on.
    const MatrixTriplet3x3* material = system.material.data();
    const uint64_t key =
        CpuParallel::parallel_for_and_reduce(
            0u, uint32_t(system.material.size()),
            [material](uint32_t s) {
                const auto& info = material[s].info;
                uint64_t h = (uint64_t(info[0]) << 32 | info[1]) * 0x9E3779B97F4A7C15ull +
                             (info[2] & MatrixTriplet::flag_is_valid) + s;
                h ^= h >> 29;
                return h * 0xBF58476D1CE4E5B9ull;
            },
            [](uint64_t a, uint64_t b) { return a + b; }, uint64_t{0}) +
        (uint64_t(n) << 40) + (uint64_t(system.soft_count) << 20) + system.material.size();
    if (renew_ || key != structure_key_ || hierarchy_.levels.empty() || material_row_begin_.size() != size_t(n) + 1) {
        renew_ = false;
        structure_key_ = key;
        rebuild_structure(system);
    }
    if (material_slots_.empty() && contact_slots_.empty()) return false;
    if (hierarchy_.levels.empty()) return false;

    build_fine_matrix(system, label);
    const uint32_t levels = uint32_t(hierarchy_.levels.size());
    coarse_.resize(levels);
    near_null_.resize(levels);
    omega_.assign(levels + 1, 1.0f);
    setup_level<3>(0, fine_, hierarchy_.levels[0], coarse_[0], system);
    for (uint32_t l = 1; l < levels; ++l)
        setup_level<coarse_width>(l, coarse_[l - 1], hierarchy_.levels[l], coarse_[l], system);

    factor_coarsest();
    // The fine residual-smooth needs all three components of its row's
    // residual, so the fine rows stay whole.
    build_pass_blocks(fine_.a_row_begin, fine_.a_passes);
    build_pass_blocks(fine_.pt_row_begin, fine_.pt_passes, coarse_width);
    for (HostLevel<coarse_width>& level : coarse_) {
        build_pass_blocks(level.a_row_begin, level.a_passes, coarse_width);
        build_pass_blocks(level.pt_row_begin, level.pt_passes, coarse_width);
    }
    active_ = true;
    ++setup_count;
    setup_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

void MultilevelPreconditioner::factor_coarsest() {
    // The coarsest level, densely while it is small: L L^T of its symmetric
    // part. A larger one (coarsening that stalled, many bodies) is smoothed
    // once instead, and so is one with a pivot that is not positive: the
    // system is not positive definite (the intersection-removal scenes can
    // hand one over), and a factor with replaced pivots can make the solve
    // overflow.
    const HostLevel<coarse_width>& last = coarse_.back();
    const uint32_t nodes = uint32_t(last.inverse_diagonal.size());
    const uint32_t m = coarse_width * nodes;
    coarsest_n_ = m <= max_dense_unknowns ? m : 0;
    if (coarsest_n_ == 0) {
        coarsest_factor_.assign(1, 0.0f);
        return;
    }
    std::vector<double>& a = dense_scratch_;
    a.assign(size_t(m) * m, 0.0);
    for (uint32_t i = 0; i < nodes; ++i)
        for (uint32_t e = last.a_row_begin[i]; e < last.a_row_begin[i + 1]; ++e) {
            const uint32_t j = last.a_cols[e];
            for (uint32_t c = 0; c < coarse_width; ++c)
                for (uint32_t r = 0; r < coarse_width; ++r)
                    a[size_t(coarse_width * i + r) * m + coarse_width * j + c] += last.a_blocks[e](r, c);
        }
    for (uint32_t r = 0; r < m; ++r)
        for (uint32_t c = 0; c < r; ++c) {
            const double s = 0.5 * (a[size_t(r) * m + c] + a[size_t(c) * m + r]);
            a[size_t(r) * m + c] = s;
            a[size_t(c) * m + r] = s;
        }
    for (uint32_t k = 0; k < m; ++k) {
        const double diagonal = a[size_t(k) * m + k];
        double d = diagonal;
        for (uint32_t j = 0; j < k; ++j) d -= a[size_t(k) * m + j] * a[size_t(k) * m + j];
        if (!(d > 1e-9 * diagonal) || !std::isfinite(d)) {
            coarsest_n_ = 0;
            coarsest_factor_.assign(1, 0.0f);
            return;
        }
        a[size_t(k) * m + k] = std::sqrt(d);
        for (uint32_t r = k + 1; r < m; ++r) {
            double s = a[size_t(r) * m + k];
            for (uint32_t j = 0; j < k; ++j) s -= a[size_t(r) * m + j] * a[size_t(k) * m + j];
            a[size_t(r) * m + k] = s / a[size_t(k) * m + k];
        }
    }
    coarsest_factor_.assign(size_t(m) * m, 0.0f);
    for (uint32_t r = 0; r < m; ++r)
        for (uint32_t c = 0; c <= r; ++c) coarsest_factor_[size_t(r) * m + c] = float(a[size_t(r) * m + c]);
}

void MultilevelPreconditioner::rebuild_structure(const MultilevelSystem& system) {
    const uint32_t n = uint32_t(system.diagonal.size());
    std::vector<uint32_t> counts;
    slots_by_row(system.material, n, "Multilevel", "material", counts, material_row_begin_, material_slots_);
    // The strong material couplings between soft DOFs make the aggregation
    // graph and the filtered level-0 matrix. A cloth's membrane links are
    // strong, the links that only bending makes (across an edge) are not;
    // which link is which does not change with the shape, so the choice of
    // the first set-up serves the structure's lifetime. Blocks that touch a
    // body DOF are always kept.
    const uint32_t soft = system.soft_count;
    // Strength against the strongest material coupling of the two rows, not
    // their diagonal blocks: mass, pins and contacts do not weaken a link.
    std::vector<float>& strongest = strongest_;
    strongest.assign(n, 0.0f);
    for (uint32_t i = 0; i < soft; ++i)
        for (uint32_t e = material_row_begin_[i]; e < material_row_begin_[i + 1]; ++e)
            if (system.material[material_slots_[e]].info[1] < soft)
                strongest[i] = std::max(strongest[i], frobenius_norm(triplet_block(system.material[material_slots_[e]])));
    std::vector<uint32_t> begin(soft + 1, 0), cols;
    cols.reserve(material_row_begin_[soft]);
    material_strong_.assign(material_slots_.size(), 1);
    for (uint32_t i = 0; i < soft; ++i) {
        for (uint32_t e = material_row_begin_[i]; e < material_row_begin_[i + 1]; ++e) {
            const MatrixTriplet3x3& t = system.material[material_slots_[e]];
            const uint32_t j = t.info[1];
            if (j >= soft) continue;
            if (frobenius_norm(triplet_block(t)) >= strength_threshold * std::sqrt(strongest[i] * strongest[j]))
                cols.push_back(j);
            else
                material_strong_[e] = 0;
        }
        begin[i + 1] = uint32_t(cols.size());
    }
    hierarchy_ = build_hierarchy(begin, cols, soft, (n - soft) / 4, coarsest_nodes, max_levels);
}

void MultilevelPreconditioner::build_fine_matrix(const MultilevelSystem& system, const char* label) {
    const uint32_t n = uint32_t(system.diagonal.size());
    HostLevel<3>& f = fine_;
    const MatrixTriplet3x3* contact = system.contact.data();
    // A contact block is weak by the material links' measure; one that
    // touches a body DOF (no material links) never is.
    const auto weak_contact = [&](uint32_t i, const MatrixTriplet3x3& t) {
        return frobenius_norm(triplet_block(t)) < strength_threshold * std::sqrt(strongest_[i] * strongest_[t.info[1]]);
    };
    std::vector<uint32_t>& counts = contact_count_;
    counts.resize(n);
    CpuParallel::parallel_for(0u, n, [&](uint32_t i) {
        uint32_t kept = 1;
        for (uint32_t e = material_row_begin_[i]; e < material_row_begin_[i + 1]; ++e) kept += material_strong_[e];
        for (uint32_t e = contact_row_begin_[i]; e < contact_row_begin_[i + 1]; ++e)
            kept += !weak_contact(i, contact[contact_slots_[e]]);
        counts[i] = kept;
    });
    offsets_from_counts(counts, f.a_row_begin);
    resize_grown(f.a_cols, f.a_row_begin[n]);
    resize_grown(f.a_blocks, f.a_row_begin[n]);
    f.inverse_diagonal.resize(n);
    f.b.resize(n);
    f.x.resize(n);
    f.r.resize(n);
    const float3x3* diagonal = system.diagonal.data();
    const MatrixTriplet3x3* material = system.material.data();
    const float lambda = system.lambda;
    // The first row holding a block that is not finite, or n.
    const uint32_t bad_row = CpuParallel::parallel_for_and_reduce(
        0u, n,
        [&, diagonal, material, contact, lambda](uint32_t i) {
            const uint32_t first = f.a_row_begin[i];
            uint32_t e = first + 1;
            float dropped = 0.0f;
            bool ok = true;
            const auto copy = [&](const MatrixTriplet3x3* slots, const std::vector<uint32_t>& begin,
                                  const std::vector<uint32_t>& order, const uint8_t* strong) {
                for (uint32_t s = begin[i]; s < begin[i + 1]; ++s) {
                    const MatrixTriplet3x3& t = slots[order[s]];
                    const Block33 b = triplet_block(t);
                    ok &= is_finite(b);
                    if (strong ? !strong[s] : weak_contact(i, t)) {
                        dropped += frobenius_norm(b);
                        continue;
                    }
                    f.a_cols[e] = t.info[1];
                    f.a_blocks[e++] = b;
                }
            };
            copy(material, material_row_begin_, material_slots_, material_strong_.data());
            copy(contact, contact_row_begin_, contact_slots_, nullptr);
            Block33 d = to_block(diagonal[i]);
            const float shift = lambda * pcg::regularization_shift(diagonal[i]) + dropped;
            for (uint32_t k = 0; k < 3; ++k) d(k, k) = d(k, k) + shift;
            f.a_cols[first] = i;
            f.a_blocks[first] = d;
            return ok ? n : i;
        },
        [](uint32_t a, uint32_t b) { return std::min(a, b); }, n);
    if (bad_row < n)
        throw_non_finite(bad_row,
                         "{} PCG cannot construct a finite multilevel preconditioner at lambda={:.1e}; an off-diagonal "
                         "block of the Hessian contains NaN or Inf.",
                         label, lambda);
}

template <uint32_t W>
void MultilevelPreconditioner::setup_level(uint32_t l, HostLevel<W>& level, const AggregateLevel& aggregates,
                                           HostLevel<coarse_width>& coarse, const MultilevelSystem& system) {
    using Value = typename NodeValue<W>::type;
    using Transfer = Block<W, coarse_width>;
    const uint32_t n = aggregates.fine_count;
    const uint32_t nc = aggregates.coarse_count;

    // Inverse diagonal blocks: the SPD inverse, or the Jacobi block.
    CpuParallel::parallel_for(0u, n, [&](uint32_t i) {
        const Block<W, W>& a = level.a_blocks[level.a_row_begin[i]];
        Block<W, W> inverse;
        if (!spd_inverse(a, inverse)) inverse = jacobi_block(a);
        level.inverse_diagonal[i] = inverse;
    });

    // rho(D^-1 A) by power iteration from a fixed pseudo-random vector, so
    // that a set-up depends on its system alone and no mode is missing from
    // the start. Each iteration is one pass: w = D^-1 A v / |v| and |w|^2,
    // so that |w| estimates rho; v and w then swap.
    std::vector<Value>* v = &level.x;
    std::vector<Value>* w = &level.r;
    const float norm_start = std::sqrt(CpuParallel::parallel_for_and_reduce(
        0u, n,
        [&, start = v->data()](uint32_t i) {
            for (uint32_t k = 0; k < W; ++k) start[i][k] = start_value(W * i + k);
            return dot(start[i], start[i]);
        },
        [](float a, float b) { return a + b; }, 0.0f));
    float rho = 1.0f;
    float inverse_norm = norm_start > 0.0f ? 1.0f / norm_start : 0.0f;
    for (uint32_t it = 0; it < power_iterations && inverse_norm > 0.0f; ++it) {
        const float norm_w = std::sqrt(CpuParallel::parallel_for_and_reduce(
            0u, n,
            [&, in = v->data(), out = w->data(), s = inverse_norm](uint32_t i) {
                const Value av = row_product(i, level.a_row_begin, level.a_cols, level.a_blocks, in);
                out[i] = s * multiply_add(Value{}, level.inverse_diagonal[i], av);
                return dot(out[i], out[i]);
            },
            [](float a, float b) { return a + b; }, 0.0f));
        if (!(norm_w > 0.0f) || !pcg::is_finite(norm_w)) break;
        rho = norm_w;
        inverse_norm = 1.0f / norm_w;
        std::swap(v, w);
    }
    omega_[l] = 1.0f / rho;
    const float omega_p = 4.0f / (3.0f * rho);

    // Tentative transfer: per aggregate, the near-null space orthonormalised.
    thread_local std::vector<Transfer> tentative_storage;
    std::vector<Transfer>& tentative = tentative_storage;
    tentative.resize(n);
    std::vector<Block66>& coarse_null = near_null_[l];
    coarse_null.resize(nc);
    const bool rotations = system.positions.size() == system.diagonal.size();
    CpuParallel::parallel_for(0u, nc, [&](uint32_t a) {
        const uint32_t first = aggregates.member_begin[a], last = aggregates.member_begin[a + 1];
        const auto diagonal = [&](uint32_t i) -> const Block<W, W>& { return level.a_blocks[level.a_row_begin[i]]; };
        if (aggregates.body[a]) {
            for (uint32_t m = first; m < last; ++m) {
                const uint32_t i = aggregates.members[m];
                tentative[i] = without_empty_rows(body_transfer<W>(m - first), diagonal(i));
            }
            coarse_null[a] = Block66{};
            return;
        }
        const auto modes = [&](uint32_t i, const float3& centre) {
            if constexpr (W == 3) {
                Block36 b = rigid_modes(rotations ? system.positions[i] - centre : float3{});
                if (!rotations)
                    for (uint32_t c = 3; c < 6; ++c)
                        for (uint32_t k = 0; k < 3; ++k) b(k, c) = 0.0f;
                return without_empty_rows(b, diagonal(i));
            } else {
                (void)centre;
                return without_empty_rows(near_null_[l - 1][i], diagonal(i));
            }
        };
        float3 centre{};
        if constexpr (W == 3) {
            if (rotations) {
                for (uint32_t m = first; m < last; ++m) centre = centre + system.positions[aggregates.members[m]];
                centre = centre / float(last - first);
            }
        }
        std::array<std::array<double, 6>, 6> g{};
        for (uint32_t m = first; m < last; ++m) add_gram(g, modes(aggregates.members[m], centre));
        const GramFactor factor = factor_gram(g);
        for (uint32_t m = first; m < last; ++m) {
            const uint32_t i = aggregates.members[m];
            tentative[i] = orthonormal_rows(modes(i, centre), factor);
        }
        Block66 r;
        for (uint32_t row = 0; row < 6; ++row)
            for (uint32_t c = 0; c < 6; ++c) r(row, c) = factor.live[row] ? float(factor.r[row][c]) : 0.0f;
        coarse_null[a] = r;
    });

    // P = T - omega_p D^-1 A T, rows of body nodes unsmoothed.
    const auto& agg = aggregates.coarse_of;
    // Each row is built twice: its columns (numeric false), to size the
    // output, then its blocks in place.
    const auto p_row = [&]<bool numeric>(uint32_t i, RowScratch<Transfer>& s) {
        if (aggregates.body[agg[i]]) {
            const uint32_t k = s.template slot<numeric>(agg[i]);
            if constexpr (numeric) s.sums[k] = tentative[i];
            return;
        }
        for (uint32_t e = level.a_row_begin[i]; e < level.a_row_begin[i + 1]; ++e) {
            const uint32_t j = level.a_cols[e];
            const uint32_t k = s.template slot<numeric>(agg[j]);
            if constexpr (numeric) s.sums[k] = multiply_add(s.sums[k], level.a_blocks[e], tentative[j]);
        }
        if constexpr (numeric) {
            const Block<W, W> scaled_inverse = -omega_p * level.inverse_diagonal[i];
            for (Transfer& t : s.sums) t = multiply_add(Transfer{}, scaled_inverse, t);
            const uint32_t k = s.template slot<numeric>(agg[i]);
            s.sums[k] = s.sums[k] + tentative[i];
        }
    };
    thread_local std::vector<uint32_t> counts_storage;
    std::vector<uint32_t>& counts = counts_storage;
    counts.resize(std::max(n, nc));
    // work: the row offsets whose entries each output row walks, for the runs.
    const auto build_rows = [&](uint32_t rows, uint32_t columns, auto&& row, std::vector<uint32_t>& begin,
                                std::vector<uint32_t>& cols, auto& blocks, const std::vector<uint32_t>* work) {
        using B = typename std::remove_reference_t<decltype(blocks)>::value_type;
        for_row_blocks(rows, [&](uint32_t first, uint32_t last) {
            RowScratch<B>& s = row_scratch<B>();
            s.reserve_columns(columns);
            for (uint32_t i = first; i < last; ++i) {
                row.template operator()<false>(i, s);
                counts[i] = uint32_t(s.cols.size());
                s.clear();
            }
        }, work);
        counts.resize(rows);
        offsets_from_counts(counts, begin);
        counts.resize(std::max(n, nc));
        resize_grown(cols, begin[rows]);
        resize_grown(blocks, begin[rows]);
        for_row_blocks(rows, [&](uint32_t first, uint32_t last) {
            RowScratch<B>& s = row_scratch<B>();
            s.reserve_columns(columns);
            for (uint32_t i = first; i < last; ++i) {
                row.template operator()<true>(i, s);
                std::copy(s.cols.begin(), s.cols.end(), cols.begin() + begin[i]);
                std::copy(s.sums.begin(), s.sums.end(), blocks.begin() + begin[i]);
                s.clear();
            }
        }, work);
    };
    build_rows(n, nc, p_row, level.p_row_begin, level.p_cols, level.p_blocks, &level.a_row_begin);

    // P^T by counting sort: the rows of one coarse node ascending.
    std::fill(counts.begin(), counts.begin() + nc, 0u);
    for (uint32_t c : level.p_cols) ++counts[c];
    counts.resize(nc);
    offsets_from_counts(counts, level.pt_row_begin);
    counts.resize(std::max(n, nc));
    resize_grown(level.pt_cols, level.p_cols.size());
    resize_grown(level.pt_entries, level.p_cols.size());
    for (uint32_t c = 0; c < nc; ++c) counts[c] = level.pt_row_begin[c];
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t e = level.p_row_begin[i]; e < level.p_row_begin[i + 1]; ++e) {
            const uint32_t slot = counts[level.p_cols[e]]++;
            level.pt_cols[slot] = i;
            level.pt_entries[slot] = e;
        }

    // A P, rows of this level over coarse columns. Row i feeds only the
    // rows of P^T (A P) that P's row i has columns in, and of each of them
    // only the blocks on and above the diagonal: its columns below the least
    // of P's are left out.
    thread_local std::vector<uint32_t> ap_begin_storage, ap_cols_storage;
    thread_local std::vector<Transfer> ap_blocks_storage;
    std::vector<uint32_t>& ap_begin = ap_begin_storage;
    std::vector<uint32_t>& ap_cols = ap_cols_storage;
    std::vector<Transfer>& ap_blocks = ap_blocks_storage;
    const auto ap_row = [&]<bool numeric>(uint32_t i, RowScratch<Transfer>& s) {
        uint32_t least = UINT32_MAX;
        for (uint32_t q = level.p_row_begin[i]; q < level.p_row_begin[i + 1]; ++q)
            least = std::min(least, level.p_cols[q]);
        for (uint32_t e = level.a_row_begin[i]; e < level.a_row_begin[i + 1]; ++e) {
            const uint32_t j = level.a_cols[e];
            for (uint32_t q = level.p_row_begin[j]; q < level.p_row_begin[j + 1]; ++q) {
                if (level.p_cols[q] < least) continue;
                const uint32_t k = s.template slot<numeric>(level.p_cols[q]);
                if constexpr (numeric) s.sums[k] = multiply_add(s.sums[k], level.a_blocks[e], level.p_blocks[q]);
            }
        }
    };
    build_rows(n, nc, ap_row, ap_begin, ap_cols, ap_blocks, &level.a_row_begin);

    // P^T (A P) is symmetric: its blocks on and above the diagonal (the
    // diagonal block first in each row), then each row gathers the blocks
    // below the diagonal as the transposes of those above.
    const auto upper_row = [&]<bool numeric>(uint32_t c, RowScratch<Block66>& s) {
        s.template slot<numeric>(c);
        for (uint32_t e = level.pt_row_begin[c]; e < level.pt_row_begin[c + 1]; ++e) {
            const uint32_t i = level.pt_cols[e];
            const Transfer& p = level.p_blocks[level.pt_entries[e]];
            for (uint32_t q = ap_begin[i]; q < ap_begin[i + 1]; ++q) {
                if (ap_cols[q] < c) continue;
                const uint32_t k = s.template slot<numeric>(ap_cols[q]);
                if constexpr (numeric) s.sums[k] = multiply_transposed_add(s.sums[k], p, ap_blocks[q]);
            }
        }
        if constexpr (numeric) {
            // A dead unknown (an aggregate too small for all six modes, or one
            // whose fine rows are all empty) has a zero row and column: 1 on
            // its diagonal keeps the level definite.
            Block66& d = s.sums[0];
            for (uint32_t k = 0; k < coarse_width; ++k)
                if (d(k, k) == 0.0f) d(k, k) = 1.0f;
        }
    };
    thread_local std::vector<uint32_t> upper_begin_storage, upper_cols_storage, lower_begin_storage,
        lower_slots_storage, lower_rows_storage;
    thread_local std::vector<Block66> upper_blocks_storage;
    std::vector<uint32_t>& upper_begin = upper_begin_storage;
    std::vector<uint32_t>& upper_cols = upper_cols_storage;
    std::vector<Block66>& upper_blocks = upper_blocks_storage;
    build_rows(nc, nc, upper_row, upper_begin, upper_cols, upper_blocks, nullptr);
    // Per row d: the upper slots (c, d), c < d, and their rows c, ascending
    // c (counting sort).
    std::vector<uint32_t>& lower_begin = lower_begin_storage;
    std::vector<uint32_t>& lower_slots = lower_slots_storage;
    std::vector<uint32_t>& lower_rows = lower_rows_storage;
    std::fill(counts.begin(), counts.begin() + nc, 0u);
    for (uint32_t c = 0; c < nc; ++c)
        for (uint32_t e = upper_begin[c] + 1; e < upper_begin[c + 1]; ++e) ++counts[upper_cols[e]];
    counts.resize(nc);
    offsets_from_counts(counts, lower_begin);
    for (uint32_t d = 0; d < nc; ++d) counts[d] += upper_begin[d + 1] - upper_begin[d];
    offsets_from_counts(counts, coarse.a_row_begin);
    counts.resize(std::max(n, nc));
    resize_grown(lower_slots, lower_begin[nc]);
    resize_grown(lower_rows, lower_begin[nc]);
    for (uint32_t d = 0; d < nc; ++d) counts[d] = lower_begin[d];
    for (uint32_t c = 0; c < nc; ++c)
        for (uint32_t e = upper_begin[c] + 1; e < upper_begin[c + 1]; ++e) {
            const uint32_t slot = counts[upper_cols[e]]++;
            lower_slots[slot] = e;
            lower_rows[slot] = c;
        }
    // Row d: its diagonal block, the blocks below the diagonal, then the rest
    // of its upper row.
    resize_grown(coarse.a_cols, coarse.a_row_begin[nc]);
    resize_grown(coarse.a_blocks, coarse.a_row_begin[nc]);
    CpuParallel::parallel_for(0u, nc, [&](uint32_t d) {
        uint32_t out = coarse.a_row_begin[d];
        coarse.a_cols[out] = d;
        coarse.a_blocks[out++] = upper_blocks[upper_begin[d]];
        for (uint32_t k = lower_begin[d]; k < lower_begin[d + 1]; ++k) {
            coarse.a_cols[out] = lower_rows[k];
            coarse.a_blocks[out++] = transposed(upper_blocks[lower_slots[k]]);
        }
        for (uint32_t e = upper_begin[d] + 1; e < upper_begin[d + 1]; ++e) {
            coarse.a_cols[out] = upper_cols[e];
            coarse.a_blocks[out++] = upper_blocks[e];
        }
    });
    coarse.inverse_diagonal.resize(nc);
    coarse.b.resize(nc);
    coarse.x.resize(nc);
    coarse.r.resize(nc);
    if (&coarse == &coarse_.back()) {
        // The coarsest level is solved densely: its weight is unused.
        omega_[l + 1] = 1.0f;
        CpuParallel::parallel_for(0u, nc, [&](uint32_t i) {
            const Block66& a = coarse.a_blocks[coarse.a_row_begin[i]];
            Block66 inverse;
            if (!spd_inverse(a, inverse)) inverse = jacobi_block(a);
            coarse.inverse_diagonal[i] = inverse;
        });
    }
}

namespace {
// f(unit) over the units of every pass block, one task a block.
template <typename F>
void for_pass_units(const std::vector<uint32_t>& passes, F&& f) {
    CpuParallel::parallel_for(
        0u, uint32_t(passes.size() - 1),
        [&](uint32_t b) {
            for (uint32_t lane = 0; lane < 256u; ++lane) {
                const PassUnit u = pass_unit(256u * b + lane, passes);
                if (u.row == no_unit) return;
                f(u);
            }
        },
        1u);
}
}  // namespace

void MultilevelPreconditioner::host_apply(const std::vector<float3>& r, std::vector<float3>& z) {
    if (!active_) tavra::fatal("Multilevel preconditioner applied before a set-up");
    const uint32_t n = uint32_t(fine_.inverse_diagonal.size());
    if (r.size() != n || z.size() != n)
        tavra::fatal("Multilevel preconditioner of {} DOFs applied to vectors of {} and {}", n, r.size(), z.size());
    const uint32_t levels = uint32_t(coarse_.size());
    const auto unknowns = [](const auto& level) { return coarse_width * uint32_t(level.inverse_diagonal.size()); };
    // Level 0, per DOF: smooth from zero, restrict the residual.
    CpuParallel::parallel_for(0u, n, [&](uint32_t i) { smooth_row(i, omega_[0], fine_.inverse_diagonal, r, fine_.x); });
    for_pass_units(fine_.a_passes, [&](const PassUnit& u) {
        residual_row(u.row, fine_.a_row_begin, fine_.a_cols, fine_.a_blocks, r, fine_.x, fine_.r);
    });
    for_pass_units(fine_.pt_passes, [&](const PassUnit& u) {
        restrict_unit(u, fine_.pt_row_begin, fine_.pt_cols, fine_.pt_entries, fine_.p_blocks, fine_.r, coarse_[0].b);
    });
    // Coarser levels.
    for (uint32_t l = 1; l < levels; ++l) {
        HostLevel<coarse_width>& level = coarse_[l - 1];
        const uint32_t m = unknowns(level);
        CpuParallel::parallel_for(0u, m, [&](uint32_t t) {
            smooth_component(t, omega_[l], level.inverse_diagonal, level.b, level.x);
        });
        for_pass_units(level.a_passes, [&](const PassUnit& u) {
            residual_unit(u, level.a_row_begin, level.a_cols, level.a_blocks, level.b, level.x, level.r);
        });
        for_pass_units(level.pt_passes, [&](const PassUnit& u) {
            restrict_unit(u, level.pt_row_begin, level.pt_cols, level.pt_entries, level.p_blocks, level.r,
                          coarse_[l].b);
        });
    }
    HostLevel<coarse_width>& last = coarse_.back();
    if (coarsest_n_ > 0)
        coarsest_solve(coarsest_n_, coarsest_factor_, last.b, last.x);
    else
        CpuParallel::parallel_for(0u, unknowns(last), [&](uint32_t t) {
            smooth_component(t, 1.0f, last.inverse_diagonal, last.b, last.x);
        });
    // Up: the coarsest result is in x, every other level's goes to b (which
    // the residual has consumed).
    for (uint32_t l = levels - 1; l >= 1; --l) {
        HostLevel<coarse_width>& level = coarse_[l - 1];
        const auto& coarse_x = l + 1 == levels ? coarse_[l].x : coarse_[l].b;
        const uint32_t m = unknowns(level);
        CpuParallel::parallel_for(0u, uint32_t(level.inverse_diagonal.size()), [&](uint32_t i) {
            prolong_node(i, level.p_row_begin, level.p_cols, level.p_blocks, coarse_x, level.x);
        });
        for_pass_units(level.a_passes, [&](const PassUnit& u) {
            residual_unit(u, level.a_row_begin, level.a_cols, level.a_blocks, level.b, level.x, level.r);
        });
        CpuParallel::parallel_for(0u, m, [&](uint32_t t) {
            correct_component(t, omega_[l], level.inverse_diagonal, level.r, level.x, level.b);
        });
    }
    const auto& coarse_x = levels == 1 ? coarse_[0].x : coarse_[0].b;
    CpuParallel::parallel_for(0u, n, [&](uint32_t i) {
        prolong_row(i, fine_.p_row_begin, fine_.p_cols, fine_.p_blocks, coarse_x, fine_.x);
    });
    for_pass_units(fine_.a_passes, [&](const PassUnit& u) {
        residual_smooth_row(u.row, omega_[0], fine_.a_row_begin, fine_.a_cols, fine_.a_blocks, fine_.inverse_diagonal, r,
                            fine_.x, z);
    });
}

// --- Device form -------------------------------------------------------------

namespace {
template <typename T>
using View = tavra::compute::BufferView<T>;
template <typename T>
using CView = tavra::compute::BufferView<const T>;
}  // namespace

// The cycle's kernels: per DOF on level 0, per node for the row passes of
// the 6-unknown levels and every restriction, per unknown for their smoothing
// and correction, and the dense coarsest solve (one thread). The passes over
// matrix rows take their rows from the level's pass blocks (pass_unit).
struct MultilevelPreconditioner::Kernels {
    template <typename... A>
    using Shader = tavra::compute::Shader1D<A...>;
    using Index = CView<uint32_t>;
    using F3 = float3;
    using V6 = Values6;

    Shader<float, CView<Block33>, CView<F3>, View<F3>> fine_smooth;
    Shader<Index, Index, Index, CView<Block33>, CView<F3>, CView<F3>, View<F3>> fine_residual;
    Shader<Index, float, Index, Index, CView<Block33>, CView<Block33>, CView<F3>, CView<F3>, View<F3>>
        fine_residual_smooth;
    Shader<Index, Index, CView<Block36>, CView<V6>, View<F3>> fine_prolongation;
    Shader<Index, Index, Index, Index, CView<Block36>, CView<F3>, View<V6>> fine_restriction;
    Shader<float, CView<Block66>, CView<V6>, View<V6>> smooth;
    Shader<Index, Index, Index, CView<Block66>, CView<V6>, CView<V6>, View<V6>> residual;
    Shader<float, CView<Block66>, CView<V6>, CView<V6>, View<V6>> correction;
    Shader<Index, Index, CView<Block66>, CView<V6>, View<V6>> prolongation;
    Shader<Index, Index, Index, Index, CView<Block66>, CView<V6>, View<V6>> restriction;
    Shader<uint32_t, CView<float>, CView<V6>, View<V6>> coarsest;
};

void MultilevelPreconditioner::compile(const tavra::compute::Device& device) {
    using tavra::compute::Kernel1D;
    using Index = CView<uint32_t>;
    const auto named = [](const char* name) {
        tavra::compute::ShaderOption option;
        option.name = fmt::format("multilevel_{}", name);
        return option;
    };
    auto k = std::make_shared<Kernels>();
    k->fine_smooth = device.compile(
        Kernel1D{[](uint32_t i, float w, CView<Block33> inv, CView<float3> b, View<float3> x) {
            smooth_row(i, w, inv, b, x);
        }},
        named("fine_smooth"));
    k->fine_residual = device.compile(Kernel1D{[](uint32_t t, Index passes, Index begin, Index cols,
                                                  CView<Block33> blocks, CView<float3> b, CView<float3> x,
                                                  View<float3> r) {
                                          const PassUnit u = pass_unit(t, passes);
                                          if (u.row != no_unit) residual_row(u.row, begin, cols, blocks, b, x, r);
                                      }},
                                      named("fine_residual"));
    k->fine_residual_smooth = device.compile(
        Kernel1D{[](uint32_t t, Index passes, float w, Index begin, Index cols, CView<Block33> blocks,
                    CView<Block33> inv, CView<float3> b, CView<float3> x, View<float3> out) {
            const PassUnit u = pass_unit(t, passes);
            if (u.row != no_unit) residual_smooth_row(u.row, w, begin, cols, blocks, inv, b, x, out);
        }},
        named("fine_residual_smooth"));
    k->fine_prolongation = device.compile(Kernel1D{[](uint32_t i, Index begin, Index cols, CView<Block36> blocks,
                                                      CView<Values6> coarse_x, View<float3> x) {
                                              prolong_row(i, begin, cols, blocks, coarse_x, x);
                                          }},
                                          named("fine_prolongation"));
    k->fine_restriction = device.compile(Kernel1D{[](uint32_t t, Index passes, Index begin, Index cols, Index entries,
                                                     CView<Block36> blocks, CView<float3> r, View<Values6> coarse_b) {
                                             restrict_unit(pass_unit(t, passes), begin, cols, entries, blocks, r,
                                                           coarse_b);
                                         }},
                                         named("fine_restriction"));
    k->smooth = device.compile(Kernel1D{[](uint32_t t, float w, CView<Block66> inv, CView<Values6> b, View<Values6> x) {
                                   smooth_component(t, w, inv, b, x);
                               }},
                               named("smooth"));
    k->residual = device.compile(Kernel1D{[](uint32_t t, Index passes, Index begin, Index cols,
                                             CView<Block66> blocks, CView<Values6> b, CView<Values6> x,
                                             View<Values6> r) {
                                     residual_unit(pass_unit(t, passes), begin, cols, blocks, b, x, r);
                                 }},
                                 named("residual"));
    k->correction = device.compile(Kernel1D{[](uint32_t t, float w, CView<Block66> inv, CView<Values6> r,
                                               CView<Values6> x, View<Values6> out) {
                                       correct_component(t, w, inv, r, x, out);
                                   }},
                                   named("correction"));
    k->prolongation = device.compile(Kernel1D{[](uint32_t i, Index begin, Index cols, CView<Block66> blocks,
                                                 CView<Values6> coarse_x, View<Values6> x) {
                                         prolong_node(i, begin, cols, blocks, coarse_x, x);
                                     }},
                                     named("prolongation"));
    k->restriction = device.compile(Kernel1D{[](uint32_t t, Index passes, Index begin, Index cols, Index entries,
                                                CView<Block66> blocks, CView<Values6> r, View<Values6> coarse_b) {
                                        restrict_unit(pass_unit(t, passes), begin, cols, entries, blocks, r, coarse_b);
                                    }},
                                    named("restriction"));
    k->coarsest = device.compile(
        Kernel1D{[](uint32_t, uint32_t n, CView<float> factor, CView<Values6> b, View<Values6> x) {
            coarsest_solve(n, factor, b, x);
        }},
        named("coarsest_solve"));
    kernels_ = std::move(k);
}

namespace {
// Grows the device buffer to hold n elements, by a quarter over the request
// as the host lists grow (resize_grown); its contents are discarded. A buffer
// is never empty (the framework refuses zero-size buffers).
template <typename T>
void size_grown(const tavra::compute::Device& device, tavra::compute::Buffer<T>& buffer, size_t n,
                std::string_view name) {
    const uint64_t request = std::max<uint64_t>(n, 1);
    if (buffer.size() >= request) return;
    const uint64_t m = request + request / 4;
    if (m > UINT32_MAX) tavra::fatal("Multilevel buffer {} of {} elements exceeds the 32-bit element count", name, m);
    tavra::log_info("Resize buffer {} : from {} to {} ({} MB)", name, buffer.size(), m, (m * sizeof(T)) >> 20);
    buffer.release();
    buffer = device.create_uninitialized_buffer<T>(m);
}
// Grows the device buffer to hold the host vector and copies it in.
template <typename T>
void upload_grown(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                  tavra::compute::Buffer<T>& buffer, const std::vector<T>& host, std::string_view name) {
    size_grown(device, buffer, host.size(), name);
    if (!host.empty()) stream << buffer.view(0, host.size()).copy_from(std::span<const T>(host));
}

template <uint32_t W>
void upload_level(const tavra::compute::Device& device, tavra::compute::Stream& stream,
                  const Level<W, std::vector>& host, Level<W, tavra::compute::Buffer>& dev) {
    // The cycle vectors are the kernels' own: sized, not copied.
#define QLT_MULTILEVEL_UPLOAD(Type, name)                                                     \
    if constexpr (std::string_view{#name} == "b" || std::string_view{#name} == "x" ||         \
                  std::string_view{#name} == "r")                                              \
        size_grown(device, dev.name, host.name.size(), "multilevel " #name);                 \
    else                                                                                      \
        upload_grown(device, stream, dev.name, host.name, "multilevel " #name);
    QLT_MULTILEVEL_LEVEL_FIELDS(QLT_MULTILEVEL_UPLOAD)
#undef QLT_MULTILEVEL_UPLOAD
}
}  // namespace

void MultilevelPreconditioner::upload(const tavra::compute::Device& device, tavra::compute::Stream& stream) {
    if (!active_) tavra::fatal("Multilevel preconditioner uploaded before a set-up");
    const auto start = std::chrono::steady_clock::now();
    upload_level(device, stream, fine_, device_fine_);
    if (device_coarse_.size() < coarse_.size()) device_coarse_.resize(coarse_.size());
    for (size_t l = 0; l < coarse_.size(); ++l) upload_level(device, stream, coarse_[l], device_coarse_[l]);
    upload_grown(device, stream, device_factor_, coarsest_factor_, "multilevel coarsest factor");
    uploaded_levels_ = uint32_t(coarse_.size());
    setup_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MultilevelPreconditioner::device_apply(tavra::compute::Stream& stream, const Buffer<float3>& r,
                                            Buffer<float3>& z) {
    if (!kernels_) tavra::fatal("Multilevel preconditioner applied on the device before compile");
    if (!active_ || uploaded_levels_ != coarse_.size())
        tavra::fatal("Multilevel preconditioner applied on the device before an upload of its set-up");
    const uint32_t n = uint32_t(fine_.inverse_diagonal.size());
    if (r.size() < n || z.size() < n)
        tavra::fatal("Multilevel preconditioner of {} DOFs applied to buffers of {} and {}", n, r.size(), z.size());
    const uint32_t levels = uint32_t(coarse_.size());
    const auto unknowns = [&](uint32_t l) { return coarse_width * node_count(l); };
    const Kernels& k = *kernels_;
    DeviceLevel<3>& f = device_fine_;
    const CView<float3> b0{r.view()};
    stream << k.fine_smooth(omega_[0], f.inverse_diagonal.view(), b0, f.x.view()).dispatch(n)
           << k.fine_residual(f.a_passes.view(), f.a_row_begin.view(), f.a_cols.view(), f.a_blocks.view(), b0,
                              f.x.view(), f.r.view())
                  .dispatch(pass_threads(fine_.a_passes))
           << k.fine_restriction(f.pt_passes.view(), f.pt_row_begin.view(), f.pt_cols.view(), f.pt_entries.view(),
                                 f.p_blocks.view(), f.r.view(), device_coarse_[0].b.view())
                  .dispatch(pass_threads(fine_.pt_passes));
    for (uint32_t l = 1; l < levels; ++l) {
        DeviceLevel<coarse_width>& level = device_coarse_[l - 1];
        stream << k.smooth(omega_[l], level.inverse_diagonal.view(), level.b.view(), level.x.view()).dispatch(unknowns(l))
               << k.residual(level.a_passes.view(), level.a_row_begin.view(), level.a_cols.view(),
                             level.a_blocks.view(), level.b.view(), level.x.view(), level.r.view())
                      .dispatch(pass_threads(coarse_[l - 1].a_passes))
               << k.restriction(level.pt_passes.view(), level.pt_row_begin.view(), level.pt_cols.view(),
                                level.pt_entries.view(), level.p_blocks.view(), level.r.view(),
                                device_coarse_[l].b.view())
                      .dispatch(pass_threads(coarse_[l - 1].pt_passes));
    }
    DeviceLevel<coarse_width>& last = device_coarse_[levels - 1];
    if (coarsest_n_ > 0)
        stream << k.coarsest(coarsest_n_, device_factor_.view(), last.b.view(), last.x.view()).dispatch(1);
    else
        stream << k.smooth(1.0f, last.inverse_diagonal.view(), last.b.view(), last.x.view()).dispatch(unknowns(levels));
    for (uint32_t l = levels - 1; l >= 1; --l) {
        DeviceLevel<coarse_width>& level = device_coarse_[l - 1];
        const CView<Values6> coarse_x{(l + 1 == levels ? device_coarse_[l].x : device_coarse_[l].b).view()};
        stream << k.prolongation(level.p_row_begin.view(), level.p_cols.view(), level.p_blocks.view(), coarse_x,
                                 level.x.view())
                      .dispatch(node_count(l))
               << k.residual(level.a_passes.view(), level.a_row_begin.view(), level.a_cols.view(),
                             level.a_blocks.view(), level.b.view(), level.x.view(), level.r.view())
                      .dispatch(pass_threads(coarse_[l - 1].a_passes))
               << k.correction(omega_[l], level.inverse_diagonal.view(), level.r.view(), level.x.view(), level.b.view())
                      .dispatch(unknowns(l));
    }
    const CView<Values6> coarse_x{(levels == 1 ? device_coarse_[0].x : device_coarse_[0].b).view()};
    stream << k.fine_prolongation(f.p_row_begin.view(), f.p_cols.view(), f.p_blocks.view(), coarse_x, f.x.view())
                  .dispatch(n)
           << k.fine_residual_smooth(f.a_passes.view(), omega_[0], f.a_row_begin.view(), f.a_cols.view(),
                                     f.a_blocks.view(), f.inverse_diagonal.view(), b0, f.x.view(), z.view())
                  .dispatch(pass_threads(fine_.a_passes));
}

}  // namespace qlt
