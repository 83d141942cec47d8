/*
 * Builds a binary tree of boxes over vertices, edges or faces and lists the pairs whose boxes
 * overlap. After compile, the order is reduce_*_tree_aabb, construct_tree, update_*_leave_aabb,
 * refit, then the queries; moved positions need only the last three steps while the topology is
 * kept. The steps share the record behind lbvh_data, whose sa_num_leaves the caller has to upload.
 * Inner nodes come first, with the root at 0, and the leaves follow in sorted order. Kernels that
 * meet a broken tree clear sa_is_healthy, after which queries do nothing until construct_tree sets
 * it again.
 */
#include "Solver/CollisionDetector/broad_phase/lbvh.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "Solver/Core/aabb.h"
#include "Solver/Core/errors.h"
#include "Solver/Utils/reduce_helper.h"

namespace qlt {

using tavra::float3;
using tavra::uint2;
using tavra::uint3;
using tavra::compute::BlockContext;
using tavra::compute::BlockKernel1D;
using tavra::compute::Kernel1D;
using lbvh_detail::Box;
using lbvh_detail::CView;
using lbvh_detail::NodeBox;
using lbvh_detail::View;

// ---------------------------------------------------------------------------
// Record

const char* lbvh_tree_type_name(LBVHTreeType type) {
    // Any value other than 0 and 1 reads as "Edge", so a further tree type would need its own
    // case.
    switch (static_cast<uint32_t>(type)) {
        case 0: return "Vert";
        case 1: return "Face";
        default: return "Edge";
    }
}

template <>
void LbvhData<tavra::compute::Buffer>::allocate(const tavra::compute::Device& device, uint32_t n,
                                                 LBVHTreeType type) {
    num_leaves = n;
    // A binary tree over n leaves has n - 1 inner nodes. With n = 8, nodes 0 to 6 are inner, 7 to
    // 14 are the leaves and 15 are stored. With n = 1, node 0 is both root and leaf.
    num_nodes = n == 0 ? 0 : 2 * n - 1;
    num_inner = n == 0 ? 0 : n - 1;
    tree_type = type;
    tavra::log_info("Allocate for {}-LBVH data : num_leaves = {}", lbvh_tree_type_name(type), n);

    // Created here but not filled. The kernels read the leaf count from it, so the caller uploads
    // n before construct_tree, as unit_test does before it runs a kernel.
    sa_num_leaves = device.create_buffer<uint32_t>(1);
    if (n == 0) {
        // Nothing to build: the per-primitive buffers would have no elements.
        sa_leaf_center.release();
        sa_block_aabb.release();
        sa_morton.release();
        sa_morton_sorted.release();
        sa_sorted_leaf_index.release();
        sa_parent.release();
        sa_children.release();
        sa_node_primitive.release();
        sa_node_aabb.release();
    } else {
        sa_leaf_center = device.create_buffer<float3>(n);
        // One box for each block of 256 primitives, rounded up: 257 primitives need two. The same
        // rounding is used in reduce_block_aabb.
        sa_block_aabb = device.create_buffer<Box>((n + 255) / 256);
        sa_morton = device.create_buffer<uint64_t>(n);
        sa_morton_sorted = device.create_buffer<uint64_t>(n);
        sa_sorted_leaf_index = device.create_buffer<uint32_t>(n);
        sa_parent = device.create_buffer<uint32_t>(num_nodes);
        sa_children = device.create_buffer<uint2>(num_nodes);
        sa_node_primitive = device.create_buffer<uint32_t>(num_nodes);
        sa_node_aabb = device.create_buffer<NodeBox>(num_nodes);
    }
    sa_is_healthy = device.create_buffer<uint32_t>(1);

    // The host copies must have the size of the device buffers, because construct_tree copies
    // whole buffers to and from them.
    host_morton.resize(n);
    host_sorted_leaf_index.resize(n);
    host_is_healthy.resize(1);
    // An empty tree is sound; any other tree is unknown until constructed.
    if (n == 0) host_is_healthy[0] = 1;
}

// ---------------------------------------------------------------------------
// Key functions shared by the kernels and the host

uint32_t clz_ulong(uint64_t x) { return static_cast<uint32_t>(std::countl_zero(x)); }

// Spreads the low ten bits of v so that two zero bits follow each one, which leaves room for the
// other two axes. 5 (binary 101) becomes 65 (binary 1000001). v must be below 1024, as
// quantise_axis guarantees.
uint32_t expand_bits(uint32_t v) {
    v = (v | v << 16) & 0x030000FFu;
    v = (v | v << 8) & 0x0300F00Fu;
    v = (v | v << 4) & 0x030C30C3u;
    v = (v | v << 2) & 0x09249249u;
    return v;
}

namespace {

// Maps 0..1 to one of 1024 cells: 0.5 gives 512, and 1.0 would give 1024 but is held at 1023.
uint32_t quantise_axis(float v) {
    float s = v * 1024.f;
    // The clamp has to come before the cast, because converting a float outside the range of
    // uint32_t is undefined. The negated comparison is what sends NaN to 1023, since comparing
    // with NaN is false.
    if (!(s < 1023.f)) s = 1023.f;  // NaN included
    if (!(s > 0.f)) s = 0.f;
    return static_cast<uint32_t>(s);
}

}  // namespace

// Interleaves the three cells into a 30-bit code with x in the highest place of each triple. (0.5,
// 0.5, 0.5) has just bit 9 set on each axis, which lands on bits 29, 28 and 27 and gives
// 0x38000000. Points with close codes tend to be close in space.
uint32_t morton3D(const float3& c) {
    return (expand_bits(quantise_axis(c.x)) << 2) | (expand_bits(quantise_axis(c.y)) << 1) |
           expand_bits(quantise_axis(c.z));
}

// Reorders `indices` so that morton[indices[k]] rises with k. `morton` is indexed by primitive and
// is not moved. Equal keys keep their incoming order, and each index must be below morton.size().
void sort_leaf_indices_by_morton(const std::vector<uint64_t>& morton, std::vector<uint32_t>& indices,
                                 MortonSortScratch& scratch) {
    // Least-significant-digit radix sort of (key, index) on 8-bit digits,
    // skipping digits that no two keys differ in: the low word is the primitive
    // index, so most of its top bits are zero for every key.
    const size_t n = indices.size();
    if (n < 2) return;
    // The scratch arrays only grow, so repeated builds of the same size allocate nothing. Entries
    // beyond n are left from earlier calls and are not read.
    for (int b = 0; b < 2; ++b) {
        if (scratch.keys[b].size() < n) scratch.keys[b].resize(n);
        if (scratch.values[b].size() < n) scratch.values[b].resize(n);
    }
    uint64_t* keys = scratch.keys[0].data();
    uint32_t* values = scratch.values[0].data();
    uint64_t* keys_out = scratch.keys[1].data();
    uint32_t* values_out = scratch.values[1].data();
    uint64_t varying = 0;
    for (size_t i = 0; i < n; ++i) {
        QLT_ASSERT(indices[i] < morton.size());
        keys[i] = morton[indices[i]];
        values[i] = indices[i];
        // Collects each bit in which some key differs from the first. A bit that stays zero is the
        // same in all keys.
        varying |= keys[i] ^ keys[0];
    }
    for (uint32_t shift = 0; shift < 64; shift += 8) {
        // A digit shared by all keys would only copy the arrays in the same order. With 200 leaves
        // the upper three bytes of the index are zero throughout, so three of the eight passes
        // fall away.
        if (((varying >> shift) & 0xFFu) == 0) continue;
        std::array<size_t, 257> offsets{};
        // Counts are stored one place up, so after the running sum offsets[d] is the first slot
        // for digit d. Digits 2, 0, 2 give offsets 0, 1, 1, 3: the 0 goes to slot 0 and the two 2s
        // to slots 1 and 2.
        for (size_t i = 0; i < n; ++i) offsets[((keys[i] >> shift) & 0xFFu) + 1]++;
        for (int d = 0; d < 256; ++d) offsets[d + 1] += offsets[d];
        // Going forward keeps keys with an equal digit in their order from the previous pass. The
        // sort depends on this, because later passes must not undo earlier ones.
        for (size_t i = 0; i < n; ++i) {
            const size_t slot = offsets[(keys[i] >> shift) & 0xFFu]++;
            keys_out[slot] = keys[i];
            values_out[slot] = values[i];
        }
        // After the swap `keys` and `values` name the newest data again, whichever scratch array
        // that is.
        std::swap(keys, keys_out);
        std::swap(values, values_out);
    }
    // Copies from `values` and not from a fixed scratch array: after an odd number of passes the
    // result lies in the second one.
    std::copy(values, values + n, indices.begin());
}

namespace {

// ---------------------------------------------------------------------------
// Construction helpers (Karras): per internal node, its key range and split.

// Common prefix of key_i and keys[j]; -1 outside [0, n).
int cp_i_j(uint64_t key_i, int j, CView<uint64_t> keys, uint32_t n) {
    // -1 is lower than any real prefix length, so the searches in determineRange stop at the ends
    // of the array without tests of their own.
    if (j < 0 || static_cast<uint32_t>(j) >= n) return -1;
    return static_cast<int>(clz_ulong(key_i ^ keys[static_cast<uint32_t>(j)]));
}

// Finds the keys that inner node i covers; i is one end of that range. The range may run
// downwards, so y can be smaller than x and callers must order the two. For keys ending in 000,
// 001, 100, 101, node 2 gives (2, 3) and node 1 gives (1, 0).
uint2 determineRange(int i, CView<uint64_t> keys, uint32_t n) {
    const uint64_t key_i = keys[static_cast<uint32_t>(i)];
    const int a = cp_i_j(key_i, i - 1, keys, n);
    const int b = cp_i_j(key_i, i + 1, keys, n);
    // The range grows towards the neighbour that shares more leading bits with key i. The prefix
    // with the other neighbour is the bar: each key in the range must share more than that.
    const int d = a < b ? 1 : -1;
    const int delta_min = a < b ? a : b;
    // Doubles the reach until it leaves the range. For node 2 in the example above the bar is 61
    // bits and position 4 lies outside, so lmax stays at 2.
    int lmax = 2;
    while (cp_i_j(key_i, i + lmax * d, keys, n) > delta_min) lmax *= 2;
    int l = 0;
    // Binary search below that bound: each step is added only if the key there is still in the
    // range. In the example t = 1 reaches position 3, which shares 63 bits, so l becomes 1.
    for (int t = lmax / 2; t >= 1; t /= 2)
        if (cp_i_j(key_i, i + (l + t) * d, keys, n) > delta_min) l += t;
    const int j = i + l * d;
    return tavra::make_uint2(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
}

// Returns the last position of the first child: the highest one below `last` whose key shares more
// leading bits with the first key than the last key does. `range` may come in either order.
uint32_t findSplit(uint2 range, CView<uint64_t> keys) {
    const uint32_t first = std::min(range.x, range.y);
    const uint32_t last = std::max(range.x, range.y);
    const uint64_t first_key = keys[first];
    const uint64_t last_key = keys[last];
    // Equal end keys have no differing bit to split at, so the range is simply halved.
    if (first_key == last_key) return (first + last) >> 1;
    const uint32_t common = clz_ulong(first_key ^ last_key);
    uint32_t split = first;
    uint32_t step = last - first;
    // Halves the step, rounding up, and moves on only while the prefix stays longer. For keys
    // ending in 000, 001, 100, 101 the ends share 61 bits: step 2 tries position 2 with 61 bits
    // and stays, step 1 tries position 1 with 63 bits and moves, so the split is 1.
    do {
        step = (step + 1) >> 1;
        const uint32_t s = split + step;
        // s < last keeps at least one key for the second child.
        if (s < last && clz_ulong(first_key ^ keys[s]) > common) split = s;
    } while (step > 1);
    return split;
}

// ---------------------------------------------------------------------------
// Boxes

Box primitive_box(CView<float3> p, uint32_t t) { return AABB::make_aabb(p[t], p[t]); }
// The overloads are picked by the type that names the primitive: an index for a vertex, uint2 for
// an edge, uint3 for a face. This lets reduce_primitive_block serve all three trees.
Box primitive_box(CView<float3> p, uint2 e) { return AABB::make_aabb(p[e.x], p[e.y]); }
Box primitive_box(CView<float3> p, uint3 f) { return AABB::make_aabb(p[f.x], p[f.y], p[f.z]); }

// Centres are used only to sort the leaves. Rounding in them, as with the factor 0.333333 for
// faces, can change the order but not the boxes.
float3 primitive_center(CView<float3> p, uint32_t t) { return p[t]; }
float3 primitive_center(CView<float3> p, uint2 e) { return (p[e.x] + p[e.y]) * 0.5f; }
float3 primitive_center(CView<float3> p, uint3 f) { return (p[f.x] + p[f.y] + p[f.z]) * 0.333333f; }

// Strict on both sides: boxes that only touch do not overlap. Branch-free on
// the packed node box (w lanes ignored): the walk spends most of its time here.
[[gnu::always_inline]] inline bool overlap(const NodeBox& node, const Box& q) {
    // A NaN in either box makes its comparison false, so such a box overlaps nothing.
    return (node[1].x > q.vec[0].x) & (node[1].y > q.vec[0].y) & (node[1].z > q.vec[0].z) &
           (node[0].x < q.vec[1].x) & (node[0].y < q.vec[1].y) & (node[0].z < q.vec[1].z);
}

// Stage 1 of the scene-box reduction over one block of primitives: writes each
// primitive's centre and the block's box.
template <typename Primitive>
void reduce_primitive_block(const BlockContext& blk, CView<float3> positions, Primitive primitive,
                            View<float3> centers, View<Box> block_aabb) {
    ParallelIntrinsic::BlockArray<float3> lo, hi;
    // Each primitive is written by its own lane alone, so the centres need no atomics. The block
    // then writes a single box, at its own block_id.
    blk.for_each_lane([&](uint32_t lane, uint32_t t) {
        const auto prim = primitive(t);
        centers[t] = primitive_center(positions, prim);
        const Box b = primitive_box(positions, prim);
        lo[lane] = b.vec[0];
        hi[lane] = b.vec[1];
    });
    using PI = ParallelIntrinsic;
    const float3 rlo = PI::block_intrinsic_reduce(lo, blk.active_lanes, PI::warp_reduce_op_min);
    const float3 rhi = PI::block_intrinsic_reduce(hi, blk.active_lanes, PI::warp_reduce_op_max);
    block_aabb[blk.block_id] = makeFloat2x3(tavra::min(rlo, rhi), tavra::max(rlo, rhi));
}

// Stage 2: the union of the block's boxes. Element 0 may be merged into by
// other blocks at the same time, so the boxes are read atomically.
Box reduce_box_block(const BlockContext& blk, View<Box> block_aabb) {
    // Block 0 may read element 0 after another block has already merged into it. That does no
    // harm: the merged boxes belong to the same scene box, and a union does not change when a part
    // is added twice.
    ParallelIntrinsic::BlockArray<float3> lo, hi;
    blk.for_each_lane([&](uint32_t lane, uint32_t t) {
        Box& b = block_aabb[t];
        for (int k = 0; k < 3; ++k) {
            lo[lane][k] = tavra::compute::atomic_load(b.vec[0][k]);
            hi[lane][k] = tavra::compute::atomic_load(b.vec[1][k]);
        }
    });
    using PI = ParallelIntrinsic;
    const float3 rlo = PI::block_intrinsic_reduce(lo, blk.active_lanes, PI::warp_reduce_op_min);
    const float3 rhi = PI::block_intrinsic_reduce(hi, blk.active_lanes, PI::warp_reduce_op_max);
    return AABB::make_aabb(rlo, rhi);
}

// ---------------------------------------------------------------------------
// Refit

float& visit_flag(View<NodeBox> boxes, uint32_t node) { return boxes[node][0].w; }
// The two w lanes of a node box carry the state of the refit. The visit flag goes from 0 to 1 with
// the first child to arrive and to 2 with the second. The ready flag is 1 once the box is
// published and 2 once the parent has claimed it.
float& ready_flag(View<NodeBox> boxes, uint32_t node) { return boxes[node][1].w; }

// Claims child a's box for its parent's union. The acquire pairs with the
// release that published the box, so its corners are visible once claimed.
void wait_child_aabb_ready(View<NodeBox> boxes, uint32_t a, View<uint32_t> is_healthy) {
    // The wait is bounded: after about a thousand failed tries it marks the tree unhealthy and
    // returns. The caller carries on with the box as it stands, and query_block later refuses the
    // tree.
    uint32_t tries = 0;
    for (;;) {
        const float old =
            tavra::compute::atomic_compare_exchange(ready_flag(boxes, a), 1.f, 2.f, std::memory_order_acquire);
        if (old == 1.f) return;
        if (tries > 1000) {
            tavra::compute::atomic_store(is_healthy[0], 0u);
            return;
        }
        ++tries;
    }
}

// Runs once for each leaf and climbs towards the root. At each inner node the first child to
// arrive stops and the second goes on, so a node is joined only after both subtrees are finished,
// and by one thread.
void refit_from_leaf(uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> parent, CView<uint2> children,
                     View<uint32_t> is_healthy, View<NodeBox> boxes) {
    // Leaf k in sorted order is node n - 1 + k, after the n - 1 inner nodes.
    uint32_t node = num_leaves[0] - 1 + k;
    uint32_t p = parent[node];
    uint32_t climbs = 0;
    // construct_tree gives the root lbvh_invalid_node as its parent, which ends the climb. With a
    // single leaf the loop does not run at all.
    while (p != lbvh_invalid_node) {
        // Bounds the climb in case broken parent links form a cycle.
        if (++climbs > 100000) {
            tavra::compute::atomic_store(is_healthy[0], 0u);
            tavra::compute::device_report("LBVH refit exceed max iteration");
            break;
        }
        // acq_rel: the first arrival releases its subtree's boxes to the
        // second, whose acquire makes them visible before it reads them.
        const float old =
            tavra::compute::atomic_compare_exchange(visit_flag(boxes, p), 0.f, 1.f, std::memory_order_acq_rel);
        if (old == 0.f) break;  // first arrival: the sibling's thread goes on
        if (old != 1.f) {       // a third arrival: the topology is broken
            tavra::compute::atomic_store(is_healthy[0], 0u);
            break;
        }
        // Moves the flag on from 1, so that another arrival while this union is being made is
        // recognised as a third one.
        tavra::compute::atomic_compare_exchange(visit_flag(boxes, p), 1.f, 2.f, std::memory_order_relaxed);
        const uint2 ch = children[p];
        wait_child_aabb_ready(boxes, ch.x, is_healthy);
        wait_child_aabb_ready(boxes, ch.y, is_healthy);
        const NodeBox a = boxes[ch.x];
        const NodeBox b = boxes[ch.y];
        const Box u = AABB::add_aabb(extract_aabb(a), extract_aabb(b));
        NodeBox& target = boxes[p];
        // Copies the corners component by component, because writing whole vectors would also
        // overwrite the flags in the w lanes.
        for (int c = 0; c < 3; ++c) {
            target[0][c] = u.vec[0][c];
            target[1][c] = u.vec[1][c];
        }
        tavra::compute::atomic_store(target[0].w, 0.f);
        // Publishes the box and has to come after the corner writes: the release pairs with the
        // acquire in wait_child_aabb_ready, so whoever claims the box sees its corners.
        tavra::compute::atomic_exchange(target[1].w, 1.f, std::memory_order_release);
        node = p;
        p = parent[p];
    }
}

// ---------------------------------------------------------------------------
// Queries

// Candidates of one block, handed to the list with one atomic add per batch:
// a single count word shared by every thread of the dispatch would otherwise
// take one contended atomic per candidate.
class CandidateSink {
public:
    CandidateSink(View<uint32_t> count, View<uint32_t> list, uint32_t capacity)
        : count_(count), list_(list), capacity_(capacity) {}
    // Hands over the last, partly filled batch. Without it up to 256 pairs per block would be
    // lost.
    ~CandidateSink() { flush(); }
    // A copy would flush the same pending pairs a second time.
    CandidateSink(const CandidateSink&) = delete;
    CandidateSink& operator=(const CandidateSink&) = delete;

    void push(uint32_t query, uint32_t primitive) {
        // Flushing before the store keeps size_ below the batch length, so the write stays inside
        // pending_.
        if (size_ == batch) flush();
        pending_[size_++] = tavra::make_uint2(query, primitive);
    }
    void flush() {
        if (size_ == 0) return;
        // Reserves a run of slots in one step. The count grows by the full batch even when the
        // list is full, so it can end above the capacity and then tells how many pairs were found.
        const uint64_t first = tavra::compute::atomic_fetch_add(count_[0], size_);
        // Pairs that do not fit are dropped. With capacity 300, first 256 and 100 pending, slots
        // 256 to 299 are written and the count becomes 356.
        for (uint32_t k = 0; k < size_ && first + k < capacity_; ++k) {
            const uint64_t j = first + k;
            // A pair takes two neighbouring words of the list: the query at 2j and the primitive
            // at 2j + 1.
            list_[2 * j] = pending_[k].x;
            list_[2 * j + 1] = pending_[k].y;
        }
        size_ = 0;
    }

private:
    static constexpr uint32_t batch = 256;
    View<uint32_t> count_;
    View<uint32_t> list_;
    // Counted in pairs, not words, and 64 bits wide so that first + k is compared without
    // wrapping.
    uint64_t capacity_;
    std::array<uint2, batch> pending_;
    uint32_t size_ = 0;
};

// Anything but complete means the walk was cut short; query_block then marks the tree unhealthy.
enum class WalkStatus { complete, stack_overflow, pass_budget_exceeded };

// Depth-first walk from the root's children, r's subtree first, emitting the
// primitive of every leaf whose box overlaps q. A sound
// tree visits each internal node at most once and never needs more than the
// stack holds; running out of either means the topology is broken.
//
// With after_own, only the leaves sorted after position `own` count, and a
// subtree whose leaves all lie at or before it is never entered: a query of
// the tree against itself then meets each pair from one side only, and walks
// about half the nodes. Each entry carries the last sorted position of its
// node's leaves: an internal node's two children cover first .. split and
// split + 1 .. last, and the first child's index (less num_inner for a leaf)
// is split itself.
template <bool after_own, typename Emit>
WalkStatus query_template2(const Box& q, CView<NodeBox> boxes, CView<uint2> children, CView<uint32_t> primitives,
                           uint32_t num_inner, uint32_t own, Emit emit) {
    if (num_inner == 0) {
        // The root is the only leaf; its child pair names itself twice.
        const uint32_t p = primitives[0];
        // A lone leaf has no partner in its own tree, so the query against itself reports nothing.
        if (!after_own && overlap(boxes[0], q)) emit(p);
        return WalkStatus::complete;
    }
    struct Entry {
        uint32_t node, last;
    };
    // Gives a leaf its sorted position and an inner node its own index. An inner child carries the
    // number of the split or of split + 1, so both kinds can be compared on one scale.
    const auto position_index = [num_inner](uint32_t x) { return x < num_inner ? x : x - num_inner; };
    std::array<Entry, lbvh_query_stack_size> stack;
    stack[0] = {0, num_inner};  // the root: positions 0 .. n - 1
    int sp = 1;
    uint32_t passes = 0;
    while (sp > 0) {
        const Entry top = stack[--sp];
        const uint2 ch = children[top.node];
        // The minimum is needed because fn_make_internal_nodes may store the two children in
        // swapped order. With four leaves and the root's children 1 and 2, the split is 1: child 1
        // ends at position 1 and child 2 at position 3.
        const uint32_t split = std::min(position_index(ch.x), position_index(ch.y));
        for (const uint32_t x : {ch.x, ch.y}) {
            const uint32_t last = position_index(x) == split ? split : top.last;
            // Skips a subtree that ends at or before the query's own position. In that example a
            // query with own = 1 drops child 1 and looks only at child 2.
            if (after_own && last <= own) continue;
            if (!overlap(boxes[x], q)) continue;
            const uint32_t p = primitives[x];
            // Leaves hold their primitive here while inner nodes hold lbvh_invalid_node, so this
            // one value tells the two apart.
            if (p != lbvh_invalid_node) {
                emit(p);
            } else if (sp < lbvh_query_stack_size) {
                // A node is pushed only after its box has passed the overlap test, so whatever is
                // popped later needs no second test.
                stack[sp++] = {x, last};
            } else {
                return WalkStatus::stack_overflow;
            }
        }
        if (++passes > num_inner) return WalkStatus::pass_budget_exceeded;
    }
    return WalkStatus::complete;
}

// Shared body of the queries over one block of queries: query i walks with
// query_box(i) (and its own sorted position i with after_own), and
// visit(i, p, sink) pushes the pairs of the leaves it reaches.
template <bool after_own, typename QueryBox, typename Visit>
void query_block(const BlockContext& blk, CView<NodeBox> boxes, CView<uint2> children, CView<uint32_t> primitives,
                 View<uint32_t> count, View<uint32_t> list, View<uint32_t> is_healthy, uint32_t capacity,
                 uint32_t num_inner, QueryBox query_box, Visit visit) {
    // An unhealthy tree is not walked at all, since its links could lead anywhere. The block adds
    // nothing to the list and reports once per query.
    if (tavra::compute::atomic_load(is_healthy[0]) == 0) {
        blk.for_each_lane([](uint32_t, uint32_t) { tavra::compute::device_report("LBVH is unhealthy during query"); });
        return;
    }
    // One sink for the whole block, so the pairs of many queries share a batch. It flushes when
    // the block ends.
    CandidateSink sink{count, list, capacity};
    blk.for_each_lane([&](uint32_t, uint32_t i) {
        // `i` is passed as the own position as well. That is right only with after_own, where the
        // queries are numbered by sorted position; without it the value goes unused.
        const WalkStatus status = query_template2<after_own>(
            query_box(i), boxes, children, primitives, num_inner, i, [&](uint32_t p) { visit(i, p, sink); });
        if (status == WalkStatus::complete) return;
        // Pairs already found by this query stay in the list. Blocks that start later see the
        // cleared flag and do nothing.
        tavra::compute::atomic_store(is_healthy[0], 0u);
        tavra::compute::device_report(status == WalkStatus::stack_overflow ? "LBVH query stack overflow"
                                                                            : "LBVH query exceed max iteration");
    });
}

// The box covers the vertex from its start to its end position, so contacts during the motion are
// found as well, and is then thickened by d_hat plus offset.
Box vertex_query_box(CView<float3> start, CView<float3> end, CView<float> d_hat, CView<float> offset, uint32_t v) {
    return AABB::add_thickness(AABB::make_aabb(start[v], end[v]), d_hat[v] + offset[v]);
}
// Covers both ends of the edge at both times. The thickness is that of the edge's first vertex.
Box edge_query_box(CView<float3> start, CView<float3> end, CView<float> d_hat, CView<float> offset, uint2 e) {
    return AABB::add_thickness(AABB::make_aabb(start[e.x], start[e.y], end[e.x], end[e.y]),
                               d_hat[e.x] + offset[e.x]);
}

// Two edges of the mesh that share a vertex: never a contact pair, whatever
// their distance.
inline bool share_vertex(uint2 a, uint2 b) { return (a.x == b.x) | (a.x == b.y) | (a.y == b.x) | (a.y == b.y); }

tavra::compute::ShaderOption named(const AsyncCompiler& compiler, const char* name) {
    // Works on a copy, so the name of one kernel does not stay behind in the shared options.
    tavra::compute::ShaderOption option = compiler.option;
    option.name = name;
    return option;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compile

void LBVH::compile(AsyncCompiler& compiler) {
    const auto& device = compiler.device;

    // For a dispatch of one block, which can store its result in element 0 with a plain write.
    // reduce_block_aabb chooses between this and the atomic version.
    fn_reduce_block_aabb_single = device.compile(
        BlockKernel1D{[](const BlockContext& blk, View<Box> block_aabb) {
            const Box box = reduce_box_block(blk, block_aabb);
            block_aabb[0] = box;  // one block: every box was read above
        }},
        named(compiler, "lbvh_reduce_block_aabb_single"));
    // For several blocks: each joins its own boxes and then merges the result into element 0
    // atomically, as the others may be doing the same.
    fn_reduce_block_aabb_multi = device.compile(
        BlockKernel1D{[](const BlockContext& blk, View<Box> block_aabb) {
            atomic_add_aabb(block_aabb, 0, reduce_box_block(blk, block_aabb));
        }},
        named(compiler, "lbvh_reduce_block_aabb_multi"));
    // This kernel and the next two differ only in how they turn a number t into a primitive: the
    // vertex itself, an entry of the edge list or an entry of the face list.
    fn_reduce_vert_tree_aabb = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<float3> positions, View<float3> centers, View<Box> block_aabb) {
            reduce_primitive_block(blk, positions, [](uint32_t t) { return t; }, centers, block_aabb);
        }},
        named(compiler, "lbvh_reduce_vert_tree_aabb"));
    fn_reduce_edge_tree_aabb = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<float3> positions, CView<uint2> edges, View<float3> centers,
                         View<Box> block_aabb) {
            reduce_primitive_block(blk, positions, [&](uint32_t t) { return edges[t]; }, centers, block_aabb);
        }},
        named(compiler, "lbvh_reduce_edge_tree_aabb"));
    fn_reduce_face_tree_aabb = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<float3> positions, CView<uint3> faces, View<float3> centers,
                         View<Box> block_aabb) {
            reduce_primitive_block(blk, positions, [&](uint32_t t) { return faces[t]; }, centers, block_aabb);
        }},
        named(compiler, "lbvh_reduce_face_tree_aabb"));

    fn_reset_tree = device.compile(
        Kernel1D{[](uint32_t t, View<uint32_t> parent, View<uint32_t> node_primitive, View<uint32_t> is_healthy) {
            // Single values are written by one invocation. The health flag is set here and
            // otherwise only cleared, so a tree marked unhealthy stays so until the next
            // construct_tree.
            if (t == 0) {
                is_healthy[0] = 1;
                parent[0] = lbvh_invalid_node;
            }
            // Marks each node as inner; fn_init_leaves then fills in the leaves. The reset must
            // therefore come first.
            node_primitive[t] = lbvh_invalid_node;
        }},
        named(compiler, "lbvh_reset_tree"));
    fn_morton_keys = device.compile(
        Kernel1D{[](uint32_t t, CView<Box> block_aabb, View<float3> centers, View<uint64_t> morton,
                    View<uint32_t> sorted_leaf_index) {
            // One scale for all three axes (the largest extent): stretching a
            // flat axis to the full key range scrambles the order of the
            // other two and makes the tree's boxes long and thin.
            const Box scene = block_aabb[0];
            const float3 extent = scene.vec[1] - scene.vec[0];
            // The lower bound avoids a division by zero when all centres coincide. With extents 4,
            // 1 and 1 the factor is 0.25, so y and z use only the lowest quarter of the cells.
            const float inv = 1.f / tavra::max(tavra::max(tavra::max(extent.x, extent.y), extent.z), 1e-6f);
            const float3 c = (centers[t] - scene.vec[0]) * inv;
            // Overwrites the centre with its scaled form. Running construct_tree again therefore
            // needs reduce_*_tree_aabb before it, or the scaled centres would be scaled once more.
            centers[t] = c;
            // The index in the low word makes the keys distinct even when primitives share a cell,
            // which the range search relies on. Primitive 7 with code 0x38000000 gets the key
            // 0x3800000000000007.
            morton[t] = (uint64_t(morton3D(c)) << 32) | t;
            sorted_leaf_index[t] = t;
        }},
        named(compiler, "lbvh_morton_keys"));
    fn_init_leaves = device.compile(
        Kernel1D{[](uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> sorted_leaf_index, CView<uint64_t> morton,
                    View<uint64_t> morton_sorted, View<uint2> children, View<uint32_t> node_primitive) {
            const uint32_t n = num_leaves[0];
            const uint32_t p = sorted_leaf_index[k];
            morton_sorted[k] = morton[p];
            // A leaf names its own primitive in both child slots.
            children[n - 1 + k] = tavra::make_uint2(p, p);
            node_primitive[n - 1 + k] = p;
        }},
        named(compiler, "lbvh_init_leaves"));
    fn_make_internal_nodes = device.compile(
        Kernel1D{[](uint32_t i, CView<uint32_t> num_leaves, CView<uint64_t> keys, View<uint32_t> parent,
                    View<uint2> children) {
            const uint32_t n = num_leaves[0];
            // The root covers all keys by definition, so its range needs no search.
            const uint2 range =
                i == 0 ? tavra::make_uint2(0u, n - 1) : determineRange(static_cast<int>(i), keys, n);
            const uint32_t first = std::min(range.x, range.y);
            const uint32_t last = std::max(range.x, range.y);
            const uint32_t split = findSplit(range, keys);
            // A child that covers a single key is a leaf and gets a leaf number, otherwise it is
            // the inner node numbered after its end of the split. With four keys ending in 000,
            // 001, 100, 101 the root splits at 1 and gets inner nodes 1 and 2, and node 1 splits
            // at 0 and gets leaves 3 and 4.
            uint32_t left = first == split ? n - 1 + split : split;
            uint32_t right = last == split + 1 ? n - 1 + split + 1 : split + 1;
            // If the right child is a leaf it is stored first, so node 1 in that example holds (4,
            // 3). The position of a child in the pair does not tell which side of the split it
            // covers.
            if (right >= n - 1) std::swap(left, right);
            parent[left] = i;
            parent[right] = i;
            children[i] = tavra::make_uint2(left, right);
        }},
        named(compiler, "lbvh_make_internal_nodes"));
    // In a sound tree each child has one parent. If two nodes claimed the same child, the later
    // write would win and the other node finds a parent that is not itself here.
    fn_verify_parent_links = device.compile(
        Kernel1D{[](uint32_t i, CView<uint32_t> parent, CView<uint2> children, View<uint32_t> is_healthy) {
            const uint2 ch = children[i];
            if (parent[ch.x] != i || parent[ch.y] != i) tavra::compute::atomic_store(is_healthy[0], 0u);
        }},
        named(compiler, "lbvh_verify_parent_links"));

    compiler.wait();

    // The leaf kernels write boxes in sorted order, so they need the order from construct_tree.
    // Visit flag 0 and ready flag 1 mark each leaf box as published, ready for its parent to
    // claim.
    fn_update_vert_leaf_aabb = device.compile(
        Kernel1D{[](uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> sorted_leaf_index, View<NodeBox> boxes,
                    CView<float3> start, CView<float3> end, CView<float> thickness) {
            const uint32_t p = sorted_leaf_index[k];
            const Box box = AABB::add_thickness(AABB::make_aabb(start[p], end[p]), thickness[p]);
            boxes[num_leaves[0] - 1 + k] = make_compressed_aabb(box, 0.f, 1.f);
        }},
        named(compiler, "lbvh_update_vert_leaf_aabb"));
    fn_update_edge_leaf_aabb = device.compile(
        Kernel1D{[](uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> sorted_leaf_index, View<NodeBox> boxes,
                    CView<float3> start, CView<float3> end, CView<uint2> edges, CView<float> thickness) {
            const uint2 e = edges[sorted_leaf_index[k]];
            // Covers the edge at both times, thickened by the value of its first vertex.
            const Box box = AABB::add_thickness(AABB::make_aabb(start[e.x], start[e.y], end[e.x], end[e.y]),
                                                thickness[e.x]);
            boxes[num_leaves[0] - 1 + k] = make_compressed_aabb(box, 0.f, 1.f);
        }},
        named(compiler, "lbvh_update_edge_leaf_aabb"));
    fn_update_face_leaf_aabb = device.compile(
        Kernel1D{[](uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> sorted_leaf_index, View<NodeBox> boxes,
                    CView<float3> start, CView<float3> end, CView<uint3> faces, CView<float> thickness) {
            const uint3 f = faces[sorted_leaf_index[k]];
            // Joins the face's box at the start with that at the end, then thickens the result by
            // the value of the face's first vertex.
            const Box swept = AABB::add_aabb(AABB::make_aabb(start[f.x], start[f.y], start[f.z]),
                                             AABB::make_aabb(end[f.x], end[f.y], end[f.z]));
            const Box box = AABB::add_thickness(swept, thickness[f.x]);
            boxes[num_leaves[0] - 1 + k] = make_compressed_aabb(box, 0.f, 1.f);
        }},
        named(compiler, "lbvh_update_face_leaf_aabb"));
    // Dispatched over the inner nodes alone; the leaf boxes written just before must keep their
    // corners and flags.
    fn_reset_internal_aabb =
        device.compile(Kernel1D{[](uint32_t i, View<NodeBox> boxes) { boxes[i] = make_default_compressed_aabb(); }},
                       named(compiler, "lbvh_reset_internal_aabb"));
    fn_refit = device.compile(
        Kernel1D{[](uint32_t k, CView<uint32_t> num_leaves, CView<uint32_t> parent, CView<uint2> children,
                    View<uint32_t> is_healthy, View<NodeBox> boxes) {
            refit_from_leaf(k, num_leaves, parent, children, is_healthy, boxes);
        }},
        named(compiler, "lbvh_refit"));

    // Faces incident to the vertex and invalid combinations are left out
    // before they take a slot of the list.
    fn_query_from_verts = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<NodeBox> boxes, CView<uint2> children,
                         CView<uint32_t> primitives, CView<float3> start, CView<float3> end, CView<uint3> faces,
                         CView<VertexProperty> prop, View<uint32_t> count, View<uint32_t> list,
                         View<uint32_t> is_healthy, CView<float> d_hat, CView<float> offset, uint32_t capacity,
                         uint32_t num_inner) {
            query_block<false>(
                blk, boxes, children, primitives, count, list, is_healthy, capacity, num_inner,
                [&](uint32_t v) { return vertex_query_box(start, end, d_hat, offset, v); },
                [&](uint32_t v, uint32_t f, CandidateSink& sink) {
                    const uint3 face = faces[f];
                    // A face touches its own corners at distance zero, so these pairs would be
                    // found in each query without being contacts.
                    if ((face.x == v) | (face.y == v) | (face.z == v)) return;
                    if (!contact::is_invalid_primitive_pair(std::array{prop[v]},
                                                            std::array{prop[face.x], prop[face.y], prop[face.z]}))
                        sink.push(v, f);
                });
        }},
        named(compiler, "lbvh_query_from_verts"));
    // The edge tree against itself: query k is the leaf of sorted position k,
    // with its own box, against the leaves sorted after it, so each unordered
    // pair of overlapping edges is met once and stored as (lower edge, higher
    // edge). Edges sharing a vertex are left out before they take a slot of
    // the list.
    fn_query_from_edges = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<NodeBox> boxes, CView<uint2> children,
                         CView<uint32_t> primitives, CView<uint32_t> sorted_leaf_index, CView<uint2> edges,
                         View<uint32_t> count, View<uint32_t> list, View<uint32_t> is_healthy, uint32_t capacity,
                         uint32_t num_inner) {
            query_block<true>(
                blk, boxes, children, primitives, count, list, is_healthy, capacity, num_inner,
                [&](uint32_t k) {
                    // The leaves start at node num_inner. Their boxes were already thickened by
                    // the leaf update, so this query takes no d_hat or offset.
                    const NodeBox& leaf = boxes[num_inner + k];
                    return makeFloat2x3(tavra::make_float3(leaf[0].x, leaf[0].y, leaf[0].z),
                                        tavra::make_float3(leaf[1].x, leaf[1].y, leaf[1].z));
                },
                [&](uint32_t k, uint32_t c, CandidateSink& sink) {
                    // k is a sorted position while c is an edge number taken from a leaf. k has to
                    // be translated before the two are compared or used to look up vertices.
                    const uint32_t e = sorted_leaf_index[k];
                    // Edges 9 and 4 are stored as (4, 9), whichever of them was the query.
                    if (!share_vertex(edges[e], edges[c])) sink.push(e < c ? e : c, e < c ? c : e);
                });
        }},
        named(compiler, "lbvh_query_from_edges"));
    // Every edge's swept box against the faces.
    fn_query_from_edges_unculled = device.compile(
        BlockKernel1D{[](const BlockContext& blk, CView<NodeBox> boxes, CView<uint2> children,
                         CView<uint32_t> primitives, CView<float3> start, CView<float3> end, CView<uint2> edges,
                         View<uint32_t> count, View<uint32_t> list, View<uint32_t> is_healthy, CView<float> d_hat,
                         CView<float> offset, uint32_t capacity, uint32_t num_inner) {
            // Takes each overlapping pair as it is, without tests for shared vertices or vertex
            // properties. An edge is therefore also listed with the faces it belongs to.
            query_block<false>(
                blk, boxes, children, primitives, count, list, is_healthy, capacity, num_inner,
                [&](uint32_t e) { return edge_query_box(start, end, d_hat, offset, edges[e]); },
                [](uint32_t e, uint32_t f, CandidateSink& sink) { sink.push(e, f); });
        }},
        named(compiler, "lbvh_query_from_edges_unculled"));
}

// ---------------------------------------------------------------------------
// Operations

LbvhDeviceData& LBVH::data(const char* operation) const {
    // The record is used through a pointer and belongs to the caller, who must keep it alive for
    // as long as work on it is pending.
    if (!lbvh_data) tavra::fatal("LBVH::{} called before a record was set (lbvh_data is null)", operation);
    return *lbvh_data;
}

// The buffers were sized for num_leaves. A larger count would make the kernels write past their
// ends, and a smaller one would leave old leaves in place.
void LBVH::check_primitive_count(const LbvhDeviceData& d, size_t count, const char* what) const {
    if (count != d.num_leaves)
        tavra::fatal("{}-LBVH {}: {} primitives given for a tree of {} leaves", lbvh_tree_type_name(d.tree_type),
                     what, count, d.num_leaves);
}

namespace {
void check_tree_type(const LbvhDeviceData& d, LBVHTreeType expected, const char* what) {
    if (d.tree_type != expected)
        tavra::fatal("{}: called on a {}-LBVH", what, lbvh_tree_type_name(d.tree_type));
}
}  // namespace

void LBVH::reduce_block_aabb(tavra::compute::Stream& stream, LbvhDeviceData& d, size_t primitives) {
    const size_t blocks = (primitives + 255) / 256;
    // Up to 255 blocks go to a single dispatch block, where the plain write is enough. 60000
    // primitives make 235 boxes and take this branch, while 70000 make 274 and need the atomic
    // merge.
    if (blocks <= 255)
        stream << fn_reduce_block_aabb_single(d.sa_block_aabb).dispatch(blocks);
    else
        stream << fn_reduce_block_aabb_multi(d.sa_block_aabb).dispatch(blocks);
}

// Shared body of the three reductions. The kernel's parameters must be the inputs first, then the
// centres and the block boxes. The second stage leaves the scene box in element 0, where
// fn_morton_keys expects it.
template <typename Shader, typename... Inputs>
void LBVH::reduce_tree_aabb(tavra::compute::Stream& stream, const char* operation, LBVHTreeType type,
                            Shader& shader, size_t primitives, Inputs... inputs) {
    auto& d = data(operation);
    check_tree_type(d, type, operation);
    check_primitive_count(d, primitives, operation);
    // An empty tree has released its buffers, so there is nothing to bind.
    if (d.num_leaves == 0) return;
    stream << shader(inputs..., d.sa_leaf_center, d.sa_block_aabb).dispatch(primitives);
    reduce_block_aabb(stream, d, primitives);
}

void LBVH::reduce_vert_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions) {
    if (positions.size() > 256 * 256) tavra::fatal("Buffer size out of reduce range");
    reduce_tree_aabb(stream, "reduce_vert_tree_aabb", LBVHTreeType::Vert, fn_reduce_vert_tree_aabb,
                     positions.size(), positions);
}

void LBVH::reduce_edge_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions, CView<uint2> edges) {
    reduce_tree_aabb(stream, "reduce_edge_tree_aabb", LBVHTreeType::Edge, fn_reduce_edge_tree_aabb, edges.size(),
                     positions, edges);
}

void LBVH::reduce_face_tree_aabb(tavra::compute::Stream& stream, CView<float3> positions, CView<uint3> faces) {
    reduce_tree_aabb(stream, "reduce_face_tree_aabb", LBVHTreeType::Face, fn_reduce_face_tree_aabb, faces.size(),
                     positions, faces);
}

// Fixes the topology only: the node boxes are not written here, so a leaf update and a refit must
// follow before any query. It also needs the centres and the scene box from a fresh reduction.
void LBVH::construct_tree(tavra::compute::Stream& stream) {
    auto& d = data("construct_tree");
    const uint32_t n = d.num_leaves;
    if (n == 0) return;
    // Ends in a synchronize because the sort runs on the host and needs the keys. This call
    // therefore blocks until the device has finished all earlier work on the stream.
    stream << fn_reset_tree(d.sa_parent, d.sa_node_primitive, d.sa_is_healthy).dispatch(d.num_nodes)
           << fn_morton_keys(d.sa_block_aabb, d.sa_leaf_center, d.sa_morton, d.sa_sorted_leaf_index).dispatch(n)
           << d.sa_morton.copy_to(d.host_morton)
           << d.sa_sorted_leaf_index.copy_to(d.host_sorted_leaf_index) << tavra::compute::synchronize();

    // Reorders the indices alone; fn_init_leaves then gathers the keys in that order on the
    // device.
    sort_leaf_indices_by_morton(d.host_morton, d.host_sorted_leaf_index, sort_scratch_);

    // The order matters: the leaves supply the sorted keys, the inner nodes are built from those,
    // and the links are checked last. The health flag is only queued for copying, so the host
    // value is current after the next synchronize. With one leaf num_inner is 0 and the node stays
    // its own root.
    stream << d.sa_sorted_leaf_index.copy_from(d.host_sorted_leaf_index)
           << fn_init_leaves(d.sa_num_leaves, d.sa_sorted_leaf_index, d.sa_morton, d.sa_morton_sorted, d.sa_children,
                             d.sa_node_primitive)
                  .dispatch(n)
           << fn_make_internal_nodes(d.sa_num_leaves, d.sa_morton_sorted, d.sa_parent, d.sa_children)
                  .dispatch(d.num_inner)
           << fn_verify_parent_links(d.sa_parent, d.sa_children, d.sa_is_healthy).dispatch(d.num_inner)
           << d.sa_is_healthy.copy_to(d.host_is_healthy);
}

// Shared body of the leaf updates. `inputs` must follow the kernel's parameter order, which has
// the thickness last, although the public methods take it first.
template <typename Shader, typename... Inputs>
void LBVH::update_leaf_aabb(tavra::compute::Stream& stream, const char* operation, Shader& shader,
                            size_t primitives, Inputs... inputs) {
    auto& d = data(operation);
    check_primitive_count(d, primitives, operation);
    if (d.num_leaves == 0) return;
    stream << shader(d.sa_num_leaves, d.sa_sorted_leaf_index, d.sa_node_aabb, inputs...).dispatch(primitives);
}

void LBVH::update_vert_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                       CView<float3> end) {
    update_leaf_aabb(stream, "update_vert_tree_leave_aabb", fn_update_vert_leaf_aabb, start.size(), start, end,
                     thickness);
}

void LBVH::update_edge_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                       CView<float3> end, CView<uint2> edges) {
    update_leaf_aabb(stream, "update_edge_tree_leave_aabb", fn_update_edge_leaf_aabb, edges.size(), start, end,
                     edges, thickness);
}

void LBVH::update_face_tree_leave_aabb(tavra::compute::Stream& stream, CView<float> thickness, CView<float3> start,
                                       CView<float3> end, CView<uint3> faces) {
    update_leaf_aabb(stream, "update_face_tree_leave_aabb", fn_update_face_leaf_aabb, faces.size(), start, end,
                     faces, thickness);
}

// Needs a leaf update before each call. A refit claims the leaf boxes by setting their ready flag
// to 2 and resets only the inner nodes, so a second refit in a row would wait for leaves that
// never become ready and mark the tree unhealthy.
void LBVH::refit(tavra::compute::Stream& stream) {
    auto& d = data("refit");
    if (d.num_leaves == 0) return;
    stream << fn_reset_internal_aabb(d.sa_node_aabb).dispatch(d.num_inner)
           << fn_refit(d.sa_num_leaves, d.sa_parent, d.sa_children, d.sa_is_healthy, d.sa_node_aabb)
                  .dispatch(d.num_leaves)
           << d.sa_is_healthy.copy_to(d.host_is_healthy);
}

namespace {
uint32_t list_capacity(View<uint32_t> count, View<uint32_t> list) {
    if (count.size() == 0) tavra::fatal("LBVH query: the count view holds no element");
    // Counts pairs: a list of 601 words holds 300, and the odd word stays unused.
    return static_cast<uint32_t>(std::min<size_t>(list.size() / 2, 0xFFFFFFFFu));
}
}  // namespace

// Shared body of the vertex and edge queries against a tree. The count is only ever added to, so
// the caller clears it beforehand, and several queries can append to one list.
template <typename Shader, typename... Inputs>
void LBVH::query(tavra::compute::Stream& stream, const char* operation, Shader& shader, size_t queries,
                 View<uint32_t> count, View<uint32_t> list, CView<float> d_hat, CView<float> offset,
                 Inputs... inputs) {
    auto& d = data(operation);
    const uint32_t capacity = list_capacity(count, list);
    // The count and the list keep what they held. The capacity is worked out before this, so an
    // empty count view is fatal even for an empty tree.
    if (d.num_leaves == 0 || queries == 0) return;
    stream << shader(d.sa_node_aabb, d.sa_children, d.sa_node_primitive, inputs..., count, list, d.sa_is_healthy,
                     d_hat, offset, capacity, d.num_inner)
                  .dispatch(queries)
           << d.sa_is_healthy.copy_to(d.host_is_healthy);
}

void LBVH::broad_phase_query_from_verts(tavra::compute::Stream& stream, CView<float3> start, CView<float3> end,
                                        CView<uint3> faces, CView<VertexProperty> properties, View<uint32_t> count,
                                        View<uint32_t> list, CView<float> d_hat, CView<float> offset) {
    // One query per vertex. The leaves hold face numbers, so `faces` must be the list the tree was
    // built from.
    query(stream, "broad_phase_query_from_verts", fn_query_from_verts, start.size(), count, list, d_hat, offset,
          start, end, faces, properties);
}

// Does not go through query because it has no positions or thickness to pass: the queries are the
// tree's own leaves, with the boxes of the last leaf update. It therefore repeats the checks and
// also requires an edge tree with one leaf per edge.
void LBVH::broad_phase_query_from_edges(tavra::compute::Stream& stream, CView<uint2> edges, View<uint32_t> count,
                                        View<uint32_t> list) {
    auto& d = data("broad_phase_query_from_edges");
    check_tree_type(d, LBVHTreeType::Edge, "broad_phase_query_from_edges");
    check_primitive_count(d, edges.size(), "broad_phase_query_from_edges");
    const uint32_t capacity = list_capacity(count, list);
    if (d.num_leaves == 0) return;
    stream << fn_query_from_edges(d.sa_node_aabb, d.sa_children, d.sa_node_primitive, d.sa_sorted_leaf_index, edges,
                                  count, list, d.sa_is_healthy, capacity, d.num_inner)
                  .dispatch(d.num_leaves)
           << d.sa_is_healthy.copy_to(d.host_is_healthy);
}

void LBVH::broad_phase_query_from_edges_unculled(tavra::compute::Stream& stream, CView<float3> start,
                                                 CView<float3> end, CView<uint2> edges, View<uint32_t> count,
                                                 View<uint32_t> list, CView<float> d_hat, CView<float> offset) {
    // One query per edge, whatever the number of leaves; the edges are not those of the tree.
    query(stream, "broad_phase_query_from_edges_unculled", fn_query_from_edges_unculled, edges.size(), count, list,
          d_hat, offset, start, end, edges);
}

// Looks at the host copy and does not wait for the stream. The stream must have been synchronised
// after the last build, refit or query, or the value is an older one.
void LBVH::check_health(tavra::compute::Stream&) {
    const auto& d = data("check_health");
    if (d.host_is_healthy.empty() || d.host_is_healthy.front() != 1)
        tavra::fatal(
            "Assertion 'lbvh_data->host_is_healthy.front() == 1' failed: LBVH is unhealthy "
            "[/project/Solver/CollisionDetector/lbvh:1084]");
}

// Builds the inner nodes for eight points on a diagonal and logs the links for reading. It skips
// the reduction, the sort and the boxes, and compares nothing with expected values.
void LBVH::unit_test(tavra::compute::Device& device, tavra::compute::Stream& stream) {
    constexpr uint32_t n = 8;
    LbvhDeviceData record;
    record.allocate(device, n, LBVHTreeType::Vert);
    // Static, so that its address stays valid however late the stream reads it.
    static constexpr uint32_t leaf_count = n;
    stream << record.sa_num_leaves.copy_from(std::span(&leaf_count, 1));

    LBVH tester;
    tester.lbvh_data = &record;
    AsyncCompiler compiler{device};
    tester.compile(compiler);

    auto keys = device.compile(
        Kernel1D{[](uint32_t i, View<uint64_t> morton_sorted, View<uint2> children) {
            // The points run from 0 to 0.7 on all axes, so the keys rise with i and already have
            // the sorted order that fn_make_internal_nodes needs.
            const float s = static_cast<float>(i) / 10.f;
            const uint32_t code = morton3D(tavra::make_float3(s, s, s));
            morton_sorted[i] = (uint64_t(code) << 32) | i;
            children[n - 1 + i] = tavra::make_uint2(i, i);
        }},
        named(compiler, "lbvh_unit_test_keys"));
    stream << keys(record.sa_morton_sorted, record.sa_children).dispatch(n) << tavra::compute::synchronize();
    stream << tester.fn_make_internal_nodes(record.sa_num_leaves, record.sa_morton_sorted, record.sa_parent,
                                            record.sa_children)
                  .dispatch(record.num_inner);

    // Holds all 15 nodes: inner nodes 0 to 6, then leaves 7 to 14.
    std::array<uint32_t, 2 * n - 1> parent{};
    std::array<uint2, 2 * n - 1> children{};
    stream << record.sa_parent.copy_to(parent) << record.sa_children.copy_to(children)
           << tavra::compute::synchronize();
    for (uint32_t j = 0; j < 2 * n - 1; ++j) tavra::log_info("parrent of {} = {}", j, parent[j]);
    for (uint32_t j = 0; j < 2 * n - 1; ++j) tavra::log_info("children of {} = {}", j, children[j]);
}

}  // namespace qlt
