#pragma once

// One off-diagonal 3x3 block of the sparse Newton Hessian, and the layout flags
// that let the segmented matrix-vector product reduce each row segment of a
// 256-slot block with warp and block prefix sums instead of one atomic per slot.

#include <array>
#include <cstdint>

#include "Solver/Core/errors.h"
#include "tavra/compute.h"

namespace qlt {

struct MatrixTriplet3x3 {
    std::array<uint32_t, 3> info{};  // [0] row DOF, [1] column DOF, [2] layout flags word
    std::array<float, 9> values{};   // the block column by column: values[3c + r] is row r, column c

    uint32_t get_row_idx() const { return info[0]; }
    uint32_t get_col_idx() const { return info[1]; }
};

static_assert(sizeof(MatrixTriplet3x3) == 48 && alignof(MatrixTriplet3x3) == 4,
              "MatrixTriplet3x3: 12 packed 4-byte words, uploaded byte for byte from host arrays");

namespace MatrixTriplet {

// Slots are processed in blocks of 256 made of 8 warps of 32 lanes.
inline constexpr uint32_t block_size = 256;
inline constexpr uint32_t warp_size = 32;

// Layout flags word of one slot (bits not listed are 0; an unused slot is 0).
inline constexpr uint32_t flag_is_first_col_in_row = 1u << 0;  // first slot of its row within its block
inline constexpr uint32_t flag_is_last_col_in_row = 1u << 1;   // last slot of its row within its block
inline constexpr uint32_t flag_is_row_across_blocks = 1u << 2;  // on last slots: the row has slots in several blocks
inline constexpr uint32_t flag_is_valid = 1u << 3;               // the slot holds a block
inline constexpr uint32_t flag_is_first_and_last_col_in_same_warp = 1u << 4;
// On last slots: the lane of the segment's first slot when the segment stays in
// one warp, else the warp (0..7) of that slot within the block.
inline constexpr uint32_t shift_first_lane_or_warp = 8;
// On last slots: the in-block position (0..255) of the segment's first slot.
inline constexpr uint32_t shift_first_position = 16;
inline constexpr uint32_t mask_first_position = 0xFFu << shift_first_position;

// Flags word of `slot` for a row whose slots are [row_first, row_last] (inclusive).
// The host layout writer and the device contact pass both call this, so the two
// layouts cannot drift apart.
constexpr uint32_t make_triplet_property_in_block(uint32_t slot, uint32_t row_first, uint32_t row_last) {
    QLT_ASSERT(row_first <= slot && slot <= row_last);
    uint32_t flags = flag_is_valid;
    const uint32_t block_start = (slot / block_size) * block_size;
    const uint32_t segment_first = block_start > row_first ? block_start : row_first;
    const uint32_t block_last = block_start + (block_size - 1);
    const uint32_t segment_last = block_last < row_last ? block_last : row_last;

    if (slot == segment_first) {
        flags |= flag_is_first_col_in_row;
        if (segment_last / warp_size == slot / warp_size) flags |= flag_is_first_and_last_col_in_same_warp;
    }
    if (slot == segment_last) {
        flags |= flag_is_last_col_in_row;
        const uint32_t first_position = segment_first % block_size;
        if (segment_first / warp_size == slot / warp_size) {
            flags |= flag_is_first_and_last_col_in_same_warp;
            flags |= (segment_first % warp_size) << shift_first_lane_or_warp;
        } else {
            flags |= (first_position / warp_size) << shift_first_lane_or_warp;
        }
        flags |= first_position << shift_first_position;
        if (row_first / block_size != row_last / block_size) flags |= flag_is_row_across_blocks;
    }
    return flags;
}

constexpr bool is_last_col_in_row(uint32_t flags) { return (flags & flag_is_last_col_in_row) != 0; }

constexpr bool is_first_and_last_col_in_same_warp(uint32_t flags) {
    return (flags & flag_is_first_and_last_col_in_same_warp) != 0;
}

}  // namespace MatrixTriplet

// A triplet holding `block` at (row, col) with the given flags.
inline MatrixTriplet3x3 make_matrix_triplet(uint32_t row, uint32_t col, uint32_t flags, const tavra::float3x3& block) {
    MatrixTriplet3x3 triplet;
    triplet.info = {row, col, flags};
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t r = 0; r < 3; ++r) triplet.values[3 * c + r] = block[c][r];
    return triplet;
}

// Clears a triplet's block and keeps its header: a slot carries the header
// the layout wrote for the solver's life, so a reset needs nothing else.
inline void clear_triplet_block(MatrixTriplet3x3& triplet) {
    for (float& v : triplet.values) v = 0.0f;
}

inline tavra::float3x3 read_triplet_matrix(const MatrixTriplet3x3& triplet) {
    const auto& v = triplet.values;
    return tavra::make_float3x3(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

// Adds m into the block of `slot` with one atomic float add per entry, so any
// number of threads may accumulate into one triplet; the header is not touched.
inline void atomic_add_triplet_matrix(tavra::compute::BufferView<MatrixTriplet3x3> buffer, uint32_t slot,
                                      const tavra::float3x3& m) {
    MatrixTriplet3x3& triplet = buffer[slot];
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t r = 0; r < 3; ++r) tavra::compute::atomic_fetch_add(triplet.values[3 * c + r], m[c][r]);
}

inline void atomic_add_triplet_matrix(tavra::compute::Buffer<MatrixTriplet3x3>& buffer, uint32_t slot,
                                      const tavra::float3x3& m) {
    atomic_add_triplet_matrix(buffer.view(), slot, m);
}

}  // namespace qlt
