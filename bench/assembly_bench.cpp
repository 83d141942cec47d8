// Figures of the element assembly: the spring and face blocks of a cloth grid
// gathered into the Newton system row by row (one thread per DOF), beside a
// streaming triad over the same threads as the memory-bound reference.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "Solver/Core/assembly_template.h"
#include "bench_timer.h"

using namespace tavra;
using namespace tavra::compute;
using qlt::MatrixTriplet3x3;

namespace {

// Buffer views of one element kind with v vertices, bundled as a single kernel argument. Per
// element, build sizes the arrays as v gradients, v * v Hessian blocks and v * (v - 1) triplet
// slots.
template <typename Element>
struct BlockView {
    BufferView<Element> elements;
    BufferView<float3> gradients;
    BufferView<float3x3> hessians;
    // One slot per ordered vertex pair (j, k) with j != k, j outermost. For a face the order is
    // (0,1), (0,2), (1,0), (1,2), (2,0), (2,1).
    BufferView<uint> triplet_slots;
    // Offsets and lists share this array: entries d and d + 1 bound the part of the same array
    // that lists the elements holding DOF d.
    BufferView<uint> dof_elements_packed;
};

// Owns the buffers behind a BlockView, so it has to outlive every dispatch that was given its
// view.
template <typename Element>
struct Block {
    Buffer<Element> elements;
    Buffer<float3> gradients;
    Buffer<float3x3> hessians;
    Buffer<uint> triplet_slots;
    Buffer<uint> dof_elements_packed;
    BlockView<Element> view() const {
        return {elements.view(), gradients.view(), hessians.view(), triplet_slots.view(), dof_elements_packed.view()};
    }
};

// The element type fixes the vertex count, so springs and faces each need a shader of their own.
// The thread index is the DOF, hence a dispatch size of num_dofs.
template <typename Element>
auto compile_assembly(const Device& device) {
    return device.compile(Kernel1D{[](uint tid, const BlockView<Element>& b, BufferView<float3> g,
                                      BufferView<float3x3> d, BufferView<MatrixTriplet3x3> t) {
        qlt::assemble_row(tid, b, g, d, t, t.size());
    }});
}

}  // namespace

// The slot layout has to be complete before any block is built, because build looks up each
// element's slots in it. Both shaders then assemble into the same gradient, diagonal and triplet
// buffers.
int main() {
    Context context;
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();

    // A grid of r x r vertices; springs on the horizontal, vertical and one
    // diagonal edge of each quad, two faces per quad.
    const uint r = 320, num_dofs = r * r;
    // Row-major numbering: with r = 320, vid(1, 2) is 322.
    auto vid = [&](uint i, uint j) { return i * r + j; };
    std::vector<uint2> springs;
    std::vector<uint3> faces;
    for (uint i = 0; i < r; i++)
        for (uint j = 0; j < r; j++) {
            if (j + 1 < r) springs.push_back({vid(i, j), vid(i, j + 1)});
            if (i + 1 < r) springs.push_back({vid(i, j), vid(i + 1, j)});
            if (i + 1 < r && j + 1 < r) {
                // This diagonal is also the edge shared by the quad's two faces. Every pair of
                // face vertices is therefore joined by a spring, which lets the face block use a
                // slot layout built from springs alone.
                springs.push_back({vid(i, j), vid(i + 1, j + 1)});
                faces.push_back({vid(i, j), vid(i + 1, j), vid(i + 1, j + 1)});
                faces.push_back({vid(i, j), vid(i + 1, j + 1), vid(i, j + 1)});
            }
        }

    // Row-by-row slot layout over the neighbour lists, as the Hessian layout builds it.
    std::vector<std::vector<uint>> adjacent(num_dofs);
    // Each spring is entered in both directions, since blocks (x, y) and (y, x) lie in different
    // rows.
    for (const uint2& s : springs) {
        adjacent[s.x].push_back(s.y);
        adjacent[s.y].push_back(s.x);
    }
    std::vector<uint> row_offset(num_dofs + 1, 0);
    for (uint d = 0; d < num_dofs; d++) {
        // slot_of searches these lists by bisection, so they must be sorted; sorting also brings
        // duplicates together for std::unique. Vertex 0 ends up with neighbours 1, 320 and 321, so
        // row_offset[1] is 3.
        std::sort(adjacent[d].begin(), adjacent[d].end());
        adjacent[d].erase(std::unique(adjacent[d].begin(), adjacent[d].end()), adjacent[d].end());
        row_offset[d + 1] = row_offset[d] + uint(adjacent[d].size());
    }
    std::vector<MatrixTriplet3x3> headers(row_offset[num_dofs]);
    for (uint d = 0; d < num_dofs; d++)
        for (uint k = 0; k < adjacent[d].size(); k++)
            headers[row_offset[d] + k] = qlt::make_matrix_triplet(d, adjacent[d][k], 8u, float3x3{});
    // Position of block (a, b) in the triplet array. b must be a neighbour of a: lower_bound gives
    // an insertion point and does not report a missing entry. For example, slot_of(0, 321) is 0 +
    // 2 = 2.
    auto slot_of = [&](uint a, uint b) {
        const auto& row = adjacent[a];
        return row_offset[a] + uint(std::lower_bound(row.begin(), row.end(), b) - row.begin());
    };

    auto build = [&]<typename Element>(const std::vector<Element>& elements) {
        constexpr uint v = qlt::element_vertex_count<Element>::value;
        std::vector<uint> slots;
        slots.reserve(elements.size() * v * (v - 1));
        for (const Element& e : elements)
            for (uint j = 0; j < v; j++)
                for (uint k = 0; k < v; k++)
                    if (k != j) slots.push_back(slot_of(e[j], e[k]));
        // Per DOF, the elements holding it: D + 1 offsets, then the lists.
        std::vector<uint> packed(num_dofs + 1, 0);
        // Counts are stored one place up, so that the running sum below turns packed[d + 1] into
        // the end of DOF d's list.
        for (const Element& e : elements)
            for (uint j = 0; j < v; j++) packed[e[j] + 1]++;
        // The lists start right behind the num_dofs + 1 offsets, so offsets index the packed array
        // itself. Here packed[0] is 102401, and vertex 0 with its three springs gives packed[1] =
        // 102404.
        packed[0] = num_dofs + 1;
        for (uint d = 0; d < num_dofs; d++) packed[d + 1] += packed[d];
        packed.resize(packed[num_dofs]);
        // Filling advances a copy of the list starts, which keeps the offsets in packed intact.
        // Elements are visited in ascending order, so each list is ascending too.
        std::vector<uint> cursor(packed.begin(), packed.begin() + num_dofs);
        for (uint i = 0; i < elements.size(); i++)
            for (uint j = 0; j < v; j++) packed[cursor[elements[i][j]]++] = i;
        Block<Element> b{device.create_buffer<Element>(elements.size()),
                         device.create_buffer<float3>(elements.size() * v),
                         device.create_buffer<float3x3>(elements.size() * v * v),
                         device.create_buffer<uint>(slots.size()), device.create_buffer<uint>(packed.size())};
        std::vector<float3> g(elements.size() * v, float3{1.0f, -2.0f, 0.5f});
        std::vector<float3x3> h(elements.size() * v * v, float3x3::diagonal(0.25f));
        // The copies read vectors local to this call, so the stream must finish before they are
        // destroyed on return.
        stream << b.elements.copy_from(elements) << b.gradients.copy_from(g)
               << b.hessians.copy_from(h) << b.triplet_slots.copy_from(slots)
               << b.dof_elements_packed.copy_from(packed) << synchronize();
        return b;
    };
    const Block<uint2> spring_block = build(springs);
    const Block<uint3> face_block = build(faces);

    auto gradient = device.create_buffer<float3>(num_dofs);
    auto diagonal = device.create_buffer<float3x3>(num_dofs);
    auto triplets = device.create_buffer<MatrixTriplet3x3>(headers.size());
    stream << triplets.copy_from(headers) << synchronize();

    auto spring_shader = compile_assembly<uint2>(device);
    auto face_shader = compile_assembly<uint3>(device);

    fmt::print("assembly on {} hardware threads, grid {} x {}: {} springs, {} faces, {} triplets\n",
               tavra::fiber::hardware_concurrency(), r, r, springs.size(), faces.size(), headers.size());
    auto report = [&]<typename Element>(const char* name, const auto& shader, const Block<Element>& block) {
        constexpr uint v = qlt::element_vertex_count<Element>::value;
        // Synchronising inside the timed body makes the figure cover the execution of the
        // dispatch, not just its enqueueing.
        const double t = best_seconds(5, [&] {
            stream << shader(block.view(), gradient.view(), diagonal.view(), triplets.view()).dispatch(num_dofs)
                   << synchronize();
        });
        const double n = double(block.elements.size());
        // Bytes read from the block (each element once per vertex: its DOF list
        // entry, the element, its row's gradient, blocks and slots), plus a read
        // and a write of every target entry.
        const double bytes = n * v * (4.0 + sizeof(Element) + 16.0 + v * 48.0 + (v - 1) * 4.0) +
                             2.0 * (double(num_dofs) * (16.0 + 48.0) + n * v * (v - 1) * 48.0);
        // A spring reads 2 * (4 + 8 + 16 + 96 + 4) = 256 bytes and moves 192 more for its two
        // triplets; each DOF adds 128. GB here means 1e9 bytes.
        fmt::print("{:8}: {:8.3f} ms per dispatch, {:6.2f} GB/s\n", name, t * 1e3, bytes / t * 1e-9);
    };
    report("springs", spring_shader, spring_block);
    report("faces", face_shader, face_block);

    // Reference: a = b + s*c over float3x3 arrays as large as the face Hessians.
    const size_t m = face_block.hessians.size();
    // m is nine blocks per face, 9 * 203522 = 1831698, or about 88 MB per array.
    auto a = device.create_buffer<float3x3>(m), b = device.create_buffer<float3x3>(m),
         c = device.create_buffer<float3x3>(m);
    auto triad = device.compile(Kernel1D{[](uint tid, BufferView<float3x3> x, BufferView<float3x3> y,
                                            BufferView<float3x3> z, float s) { x[tid] = y[tid] + z[tid] * s; }});
    const double t = best_seconds(
        5, [&] { stream << triad(a.view(), b.view(), c.view(), 0.5f).dispatch(m) << synchronize(); });
    // Counts two reads and one write of 48 bytes per thread.
    fmt::print("triad   : {:8.3f} ms over {} float3x3, {:6.2f} GB/s\n", t * 1e3, m, 3.0 * 48.0 * double(m) / t * 1e-9);
}
