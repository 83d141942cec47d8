/*
 * Checks the per-task hit summary kernel against a serial loop in double precision. A seeded
 * generator builds a mesh, normals, masses, hop tables and random hits; one helper resets the
 * summary records and runs the kernel through a binder, and the oracle walks the same hits on the
 * host. The reset has to come first, because the kernel accumulates onto the reset record and a
 * task without hits must still equal it afterwards. Counts, minima and maxima are compared
 * exactly, while floating-point sums get a tolerance since their order of addition is free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_combo_summary.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_kernel_paths.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;
using tavra::float3;
using tavra::float4;
using tavra::uint2;
using tavra::uint4;

// Pins the record layout at compile time: a group of four lanes starts at every 16th byte, so a
// field inserted or moved stops the build instead of silently shifting data in a buffer.
static_assert(offsetof(PRPDeviceComboSummary, m0) == 0 && offsetof(PRPDeviceComboSummary, m1) == 16 &&
              offsetof(PRPDeviceComboSummary, m2) == 32 && offsetof(PRPDeviceComboSummary, m3) == 48 &&
              offsetof(PRPDeviceComboSummary, m4) == 64);

namespace {

// Hits of three tasks on a shared scene, with every input of the summary.
struct PrpSummaryLists {
    MeshData<std::vector> mesh;
    uint32_t tasks = 4;
    std::vector<uint2> ids;
    std::vector<float4> attrs;
    std::vector<uint32_t> hit_tasks, flags, hops;
    std::vector<float3> dirs, positions, vert_normals, edge_normals, face_normals;
    std::vector<float> masses;
    std::vector<PRPDeviceComboSummary> summaries;
};

float3 prp_random_unit(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float3 v{u(rng), u(rng), u(rng)};
    // The floor of 1e-3 keeps a draw close to the origin from dividing by zero; such a vector
    // comes out shorter than unit length.
    return v * (1.0f / std::max(tavra::length(v), 1e-3f));
}

PrpSummaryLists prp_summary_lists(uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    PrpSummaryLists l;
    l.mesh = untangling_scenes::box_through_cloth(4);
    const uint32_t V = l.mesh.num_verts, E = l.mesh.num_edges, F = l.mesh.num_faces;
    l.positions = l.mesh.sa_rest_x;
    l.masses = l.mesh.sa_vert_mass;
    // Every seventh vertex, starting with vertex 0, gets no mass, so the lower bound on mass is
    // exercised among ordinary vertices.
    for (uint32_t v = 0; v < V; v += 7) l.masses[v] = 0.0f;  // clamped to 1e8 inverse
    for (uint32_t v = 0; v < V; ++v) l.vert_normals.push_back(prp_random_unit(rng));
    for (uint32_t e = 0; e < E; ++e) l.edge_normals.push_back(prp_random_unit(rng));
    for (uint32_t f = 0; f < F; ++f) l.face_normals.push_back(prp_random_unit(rng));
    // Directions are deliberately not of unit length: the factor lies between 0.5 and 1.5, so a
    // kernel that normalised them would give another volume than the oracle.
    for (uint32_t t = 0; t < l.tasks; ++t) l.dirs.push_back(prp_random_unit(rng) * (0.5f + u01(rng)));
    // The table has two rows of V entries per task, and about a quarter of the entries hold
    // 0xFFFFFFFF, which means that the hop count is unknown.
    for (uint32_t e = 0; e < 2 * l.tasks * V; ++e) l.hops.push_back(rng() % 4u == 0 ? 0xFFFFFFFFu : rng() % 40u);
    // Task 3 keeps nothing.
    for (uint32_t i = 0; i < count; ++i) {
        // Type 3 is mixed in on purpose. It draws a face as source and a vertex as destination,
        // just as type 2 does, and the oracle handles both in its last branch.
        const uint32_t type = rng() % 7u == 0 ? 3u : rng() % 3u;
        const uint32_t s = type == 0 ? rng() % V : type == 1 ? rng() % E : rng() % F;
        const uint32_t d = type == 0 ? rng() % F : type == 1 ? rng() % E : rng() % V;
        // Scaling b by 1 - a keeps a + b at or below 1, so the third barycentric weight 1 - a - b
        // is not negative. For a = 0.6, b stays within 0.4.
        const float a = u01(rng), b = u01(rng) * (1.0f - a);
        // The type sits in the top two bits and the source index in the lower 30, so type 2 with
        // source 5 is stored as 0x80000005.
        l.ids.push_back({type << 30 | s, d});
        l.attrs.push_back({a, b, u01(rng) * 0.2f - 0.05f, 0.0f});
        const uint32_t t = rng() % 3u;
        l.hit_tasks.push_back(t);
        l.flags.push_back(rng() % 5u == 0 ? 0u : 1u);
    }
    // One record more than there are tasks, all filled with 7: a reset that misses a task, or a
    // write past the last one, shows up as a wrong or changed value.
    l.summaries.assign(l.tasks + 1, PRPDeviceComboSummary{{7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7}, {7, 7, 7, 7},
                                                          {7, 7, 7, 7}});
    return l;
}

// Resets the task records and then accumulates the hits into them, both on the binder's own path.
// The view of the summaries covers records 0 to tasks - 1, which leaves the extra last record out
// of reach, and the hit count is taken from the length of ids, so the other hit lists must be as
// long.
template <typename Binder>
void prp_run_summary(PrpKernelDevice& d, Binder& bind, PrpSummaryLists& l) {
    const auto& m = l.mesh;
    const typename Binder::template record<PrpComboSummaryKernelArguments> a{
        bind(std::as_const(l.ids)),          bind(std::as_const(l.attrs)),        bind(std::as_const(l.hit_tasks)),
        bind(std::as_const(l.flags)),        bind(std::as_const(l.dirs)),         bind(std::as_const(l.hops)),
        bind(m.sa_faces),                    bind(m.sa_edges),                    bind(std::as_const(l.positions)),
        bind(m.sa_vert_area),                bind(m.sa_edge_area),                bind(m.sa_face_area),
        bind(std::as_const(l.masses)),       bind(std::as_const(l.vert_normals)), bind(std::as_const(l.edge_normals)),
        bind(std::as_const(l.face_normals)), bind(l.summaries, 0, l.tasks),       m.num_verts,
        uint32_t(l.ids.size())};
    if constexpr (Binder::host)
        host_reset_combo_summary(a.summaries, l.tasks);
    else
        d.stream << d.shaders.shader_reset_combo_summary(a.summaries, l.tasks).dispatch(l.tasks);
    run_prp_kernel(
        d, bind, [](const auto& args) { host_combo_summary(args); }, d.shaders.shader_combo_summary, a, a.count);
}

// The summary of each task by a serial loop in double precision.
struct PrpSummaryOracle {
    // The starting values are the neutral ones: a minimum starts at the largest unsigned value, a
    // maximum at zero. A lane that no known hop reaches therefore keeps them, and max_depth cannot
    // fall below zero.
    uint32_t counts[4] = {};
    double volume = 0, area = 0, depth2 = 0, cost = 0;
    float max_depth = 0.0f;
    uint32_t hop_min[4] = {~0u, ~0u, ~0u, ~0u}, hop_max[4] = {};
};
std::vector<PrpSummaryOracle> prp_summary_oracle(const PrpSummaryLists& l) {
    std::vector<PrpSummaryOracle> out(l.tasks);
    const uint32_t V = l.mesh.num_verts;
    // Inverse mass with the mass held at 1e-8 or more, so a massless vertex weighs 1e8 instead of
    // infinity.
    auto g = [&](uint32_t v) { return 1.0 / std::max(double(l.masses[v]), double(1e-8f)); };
    for (size_t i = 0; i < l.ids.size(); ++i) {
        if (!l.flags[i]) continue;
        const uint32_t type = l.ids[i].x >> 30, s = l.ids[i].x & 0x3FFFFFFFu, d = l.ids[i].y;
        const uint32_t t = l.hit_tasks[i];
        const float4 at = l.attrs[i];
        // The shifted depth dr feeds the squared depth and the cost, while the volume uses the
        // plain depth. At a depth of -0.05, dr is -0.047: the hit lowers the volume but still adds
        // to both squared sums.
        const double depth = at.z, dr = depth + double(0.003f);
        double area, c, w;
        std::vector<uint32_t> src, dst;
        if (type == 0) {
            const auto f = l.mesh.sa_faces[d];
            const double b[3] = {1.0 - at.x - at.y, at.x, at.y};
            area = l.mesh.sa_vert_area[s];
            c = std::abs(double(tavra::dot(l.vert_normals[s], l.dirs[t])));
            // Inverse masses are weighted by the squares of the contact weights: 1 for the single
            // vertex and the barycentric weights for the face corners.
            w = g(s) + b[0] * b[0] * g(f.x) + b[1] * b[1] * g(f.y) + b[2] * b[2] * g(f.z);
            src = {s}, dst = {f.x, f.y, f.z};
        } else if (type == 1) {
            const auto e = l.mesh.sa_edges[s], h = l.mesh.sa_edges[d];
            area = l.mesh.sa_edge_area[s];
            c = std::abs(double(tavra::dot(l.edge_normals[s], l.dirs[t])));
            // Here the two attributes are separate positions, x along the source edge and y along
            // the destination edge, so each edge has its own pair of weights.
            w = (1 - at.x) * (1 - at.x) * g(e.x) + at.x * at.x * g(e.y) + (1 - at.y) * (1 - at.y) * g(h.x) +
                at.y * at.y * g(h.y);
            src = {e.x, e.y}, dst = {h.x, h.y};
        } else {
            const auto f = l.mesh.sa_faces[s];
            const double b[3] = {1.0 - at.x - at.y, at.x, at.y};
            area = l.mesh.sa_face_area[s];
            c = std::abs(double(tavra::dot(l.face_normals[s], l.dirs[t])));
            w = b[0] * b[0] * g(f.x) + b[1] * b[1] * g(f.y) + b[2] * b[2] * g(f.z) + g(d);
            src = {f.x, f.y, f.z}, dst = {d};
        }
        PrpSummaryOracle& o = out[t];
        o.counts[0]++;
        o.counts[type == 0 ? 1 : type == 1 ? 2 : 3]++;
        o.volume += area * c * depth;
        o.max_depth = std::max(o.max_depth, at.z);
        o.area += area;
        o.depth2 += area * dr * dr;
        // The guard keeps a vanishing denominator out of the division; such a hit adds no cost but
        // still counts everywhere else.
        o.cost += w > 1e-8 ? dr * dr / w : 0.0;
        auto hop = [&](uint32_t lane, uint32_t side, uint32_t v) {
            // Each task owns two consecutive rows, one per side, so task 1 on side 1 reads row 3,
            // which begins at entry 3 * V.
            const uint32_t h = l.hops[(2 * t + side) * V + v];
            if (h == 0xFFFFFFFFu) return;
            o.hop_min[lane] = std::min(o.hop_min[lane], h);
            o.hop_max[lane] = std::max(o.hop_max[lane], h);
        };
        // Each vertex is looked up on both sides. Source vertices fill lane 0 from side 0 and lane
        // 2 from side 1; destination vertices fill lane 1 from side 1 and lane 3 from side 0.
        for (uint32_t v : src) hop(0, 0, v), hop(2, 1, v);
        for (uint32_t v : dst) hop(1, 1, v), hop(3, 0, v);
    }
    return out;
}

std::array<uint32_t, 4> lanes(const uint4& v) { return {v.x, v.y, v.z, v.w}; }

void expect_rel_near(float got, double want, const char* what) {
    // The tolerance is relative above magnitude 1 and absolute below it: 2e-3 for an expected 200,
    // but 1e-5 for 0.1.
    EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::abs(want))) << what;
}

}  // namespace

TEST(PrpComboSummary, EachTaskMatchesASerialSumWithExactCountsMinimaAndMaxima) {
    PrpKernelDevice d;
    for_each_prp_path(d, [&](auto& bind) {
        // The lists are rebuilt for each path because the run writes into them; the fixed seed
        // makes the inputs equal.
        PrpSummaryLists l = prp_summary_lists(3000, 3);
        prp_run_summary(d, bind, l);
        const std::vector<PrpSummaryOracle> want = prp_summary_oracle(l);
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        for (uint32_t t = 0; t < l.tasks; ++t) {
            SCOPED_TRACE(testing::Message() << path << " task " << t);
            const PRPDeviceComboSummary& s = l.summaries[t];
            const PrpSummaryOracle& o = want[t];
            EXPECT_EQ(s.m0.x, o.counts[0]);
            EXPECT_EQ(s.m0.y, o.counts[1]);
            EXPECT_EQ(s.m0.z, o.counts[2]);
            EXPECT_EQ(s.m0.w, o.counts[3]);
            expect_rel_near(s.m1.x, o.volume, "volume");
            // A maximum only picks one of the stored depths and rounds nothing, so it can be
            // compared exactly.
            EXPECT_EQ(s.m1.y, o.max_depth);
            expect_rel_near(s.m1.z, o.area, "area");
            expect_rel_near(s.m1.w, o.area, "area copy");
            expect_rel_near(s.m2.x, o.depth2, "area-weighted squared depth");
            expect_rel_near(s.m2.y, o.cost, "cost");
            expect_rel_near(s.m2.z, o.cost, "cost copy");
            EXPECT_EQ(s.m2.w, 0.0f);
            EXPECT_EQ(lanes(s.m3), (std::array<uint32_t, 4>{o.hop_min[0], o.hop_min[1], o.hop_min[2], o.hop_min[3]}));
            EXPECT_EQ(lanes(s.m4), (std::array<uint32_t, 4>{o.hop_max[0], o.hop_max[1], o.hop_max[2], o.hop_max[3]}));
        }
        // Task 3 had no hit: its reset record. The record past the reset
        // range is untouched.
        const PRPDeviceComboSummary reset = prp_combo_summary_reset_value();
        EXPECT_EQ(std::memcmp(&l.summaries[3], &reset, sizeof(reset)), 0) << path;
        EXPECT_EQ(lanes(l.summaries[4].m0), (std::array<uint32_t, 4>{7, 7, 7, 7})) << path;
    });
}

TEST(PrpComboSummary, UnknownHopsZeroMassesNegativeDepthsAndNoHitsLeaveTheirLanesAtReset) {
    PrpKernelDevice d;
    for_each_prp_path(d, [&](auto& bind) {
        // The generated hit is replaced below; the call is there for the mesh, normals, directions
        // and table sizes.
        PrpSummaryLists l = prp_summary_lists(1, 5);
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        // One kept VF hit of task 0 below the surface, every vertex massless
        // and without hops: counted, costs finite, hop lanes untouched.
        l.ids = {{0u << 30 | 0u, 0u}};
        l.attrs = {{0.25f, 0.25f, -0.5f, 0.0f}};
        l.hit_tasks = {0};
        l.flags = {1};
        std::fill(l.masses.begin(), l.masses.end(), 0.0f);
        std::fill(l.hops.begin(), l.hops.end(), 0xFFFFFFFFu);
        prp_run_summary(d, bind, l);
        const PRPDeviceComboSummary& s = l.summaries[0];
        const PRPDeviceComboSummary reset = prp_combo_summary_reset_value();
        EXPECT_EQ(lanes(s.m0), (std::array<uint32_t, 4>{1, 1, 0, 0})) << path;
        EXPECT_EQ(s.m1.y, 0.0f) << path << ": a negative depth lowers no maximum";
        // With all masses zero the denominator is 1e8 * (1 + 0.25 + 0.0625 + 0.0625) = 1.375e8 and
        // dr is -0.497, so the cost is about 1.8e-9: tiny, but neither zero nor infinite.
        EXPECT_TRUE(std::isfinite(s.m2.y) && s.m2.y > 0.0f) << path;
        EXPECT_EQ(lanes(s.m3), lanes(reset.m3)) << path;
        EXPECT_EQ(lanes(s.m4), lanes(reset.m4)) << path;

        // With no hit at all the kernel leaves every record at its reset.
        l.ids.clear(), l.attrs.clear(), l.hit_tasks.clear(), l.flags.clear();
        // Record 0 still holds the result of the first run, so this also shows that the reset
        // overwrites old sums.
        prp_run_summary(d, bind, l);
        for (uint32_t t = 0; t < l.tasks; ++t)
            EXPECT_EQ(std::memcmp(&l.summaries[t], &reset, sizeof(reset)), 0) << path << " task " << t;
    });
}
