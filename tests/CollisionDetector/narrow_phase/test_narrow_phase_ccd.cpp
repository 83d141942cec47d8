// Continuous queries: a pair that starts outside its thickness is bounded
// before its true distance (double precision, dense sampling refined by
// bisection) reaches the thickness, and keeps at least half its time to
// reach it; one that starts inside closes at most half its distance. On a
// table of motions that includes grazing, parallel, nearly touching, slowly
// converging and micrometre-scale pairs, on both query paths.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "Solver/CollisionDetector/narrow_phase/ccd_bound.h"
#include "Solver/CollisionDetector/narrow_phase/touching_pair.h"
#include "tests/CollisionDetector/narrow_phase/contact_test_support.h"
#include "tests/CollisionDetector/geometry/geometry_oracles.h"

namespace qlt::contact_test {
namespace {

struct Motion {
    const char* name;
    bool vf;  // point-triangle (p, t0, t1, t2) or edge-edge (a0, a1, b0, b1)
    std::array<float3, 4> start, end;
    float thickness;  // summed offsets; each vertex carries half
    // contact: the pair reaches its shell within the step; clear: it does
    // not; either: it does not, but tangential motion close to the shell makes
    // the loop run out of passes, and a bound below 1 is the safe answer.
    enum Expect { contact, clear, either } expect;
    bool tight = true;  // a contact's bound lies within a factor 2 of the reference
};

double true_distance(const Motion& m, double t) {
    std::array<test::Vec3d, 4> p;
    for (int i = 0; i < 4; ++i) p[i] = test::to_d(m.start[i]) + t * (test::to_d(m.end[i]) - test::to_d(m.start[i]));
    return std::sqrt(m.vf ? test::point_triangle_dist2(p[0], p[1], p[2], p[3])
                          : test::segment_segment_dist2(p[0], p[1], p[2], p[3]));
}

// First t in [0, 1] with distance <= level (2 if never): dense sampling,
// then bisection inside the first sample interval that reaches the level.
double first_time_at(const Motion& m, double level) {
    constexpr int samples = 200000;
    if (true_distance(m, 0.0) <= level) return 0.0;
    for (int k = 1; k <= samples; ++k) {
        const double t = double(k) / samples;
        if (true_distance(m, t) > level) continue;
        double lo = double(k - 1) / samples, hi = t;
        for (int it = 0; it < 60; ++it) {
            const double mid = 0.5 * (lo + hi);
            (true_distance(m, mid) <= level ? hi : lo) = mid;
        }
        return lo;
    }
    return 2.0;
}

const float3 T0{-1, 0, -1}, T1{2, 0, -1}, T2{-1, 0, 2};
const float3 B0{-100, 0, -100}, B1{200, 0, -100}, B2{-100, 0, 200};
// The triangle of a scene a thousand times smaller.
const float3 M0{-1e-3f, 0, -1e-3f}, M1{2e-3f, 0, -1e-3f}, M2{-1e-3f, 0, 2e-3f};

const Motion motions[] = {
    {"pt_head_on", true, {{{0.2f, 0.1f, 0.2f}, T0, T1, T2}}, {{{0.2f, -0.1f, 0.2f}, T0, T1, T2}}, 0.0f, Motion::contact},
    {"pt_head_on_shell", true, {{{0.2f, 0.1f, 0.2f}, T0, T1, T2}}, {{{0.2f, -0.1f, 0.2f}, T0, T1, T2}}, 0.01f, Motion::contact},
    {"pt_triangle_moves", true, {{{0.2f, 0.1f, 0.2f}, T0, T1, T2}},
     {{{0.2f, 0.1f, 0.2f}, T0 + float3{0, 0.3f, 0}, T1 + float3{0, 0.2f, 0}, T2 + float3{0, 0.25f, 0}}}, 0.002f, Motion::contact},
    {"pt_grazing_plane", true, {{{-0.5f, 0.0011f, 0.2f}, T0, T1, T2}}, {{{0.9f, 0.0011f, 0.3f}, T0, T1, T2}}, 0.001f,
     Motion::either},
    {"pt_grazing_edge", true, {{{0.5f, 0.003f, -1.0019f}, T0, T1, T2}}, {{{1.2f, -0.003f, -1.0019f}, T0, T1, T2}},
     0.002f, Motion::contact},
    {"pt_nearly_touching", true, {{{0.2f, 0.00100001f, 0.2f}, T0, T1, T2}}, {{{0.2f, -0.5f, 0.2f}, T0, T1, T2}},
     0.001f, Motion::contact},
    {"pt_just_outside_shell", true, {{{0.2f, 0.001004f, 0.2f}, T0, T1, T2}}, {{{0.2f, -0.1f, 0.2f}, T0, T1, T2}},
     0.001f, Motion::contact},
    {"pt_micro_head_on", true, {{{2e-4f, 1.2e-5f, 2e-4f}, M0, M1, M2}}, {{{2e-4f, -1e-5f, 2e-4f}, M0, M1, M2}}, 1e-6f,
     Motion::contact},
    {"pt_micro_just_outside_shell", true, {{{2e-4f, 1.004e-6f, 2e-4f}, M0, M1, M2}},
     {{{2e-4f, -1e-4f, 2e-4f}, M0, M1, M2}}, 1e-6f, Motion::contact},
    {"pt_tiny_toi", true, {{{0.2f, 0.0012f, 0.2f}, T0, T1, T2}}, {{{0.2f, -1.0f, 0.2f}, T0, T1, T2}}, 0.001f, Motion::contact},
    {"pt_starts_inside_shell", true, {{{0.2f, 0.0005f, 0.2f}, T0, T1, T2}}, {{{0.2f, -0.1f, 0.2f}, T0, T1, T2}},
     0.001f, Motion::contact},
    {"pt_slow_convergence", true, {{{-50, 0.0011f, 0.2f}, B0, B1, B2}}, {{{50, 0.0009f, 0.2f}, B0, B1, B2}}, 0.001f,
     Motion::contact, false},
    {"pt_rigid_translation", true, {{{0.2f, 0.1f, 0.2f}, T0, T1, T2}},
     {{{0.2f, 1.1f, 0.2f}, T0 + float3{0, 1, 0}, T1 + float3{0, 1, 0}, T2 + float3{0, 1, 0}}}, 0.01f, Motion::clear},
    {"ee_crossing", false, {{{0, 0.1f, -1}, {0, 0.1f, 1}, {-1, 0, 0}, {1, 0, 0}}},
     {{{0, -0.1f, -1}, {0, -0.1f, 1}, {-1, 0, 0}, {1, 0, 0}}}, 0.0f, Motion::contact},
    {"ee_crossing_shell", false, {{{0, 0.1f, -1}, {0, 0.1f, 1}, {-1, 0, 0}, {1, 0, 0}}},
     {{{0.3f, -0.1f, -1}, {0, -0.1f, 1}, {-1, 0, 0}, {1, 0, 0}}}, 0.005f, Motion::contact},
    {"ee_parallel", false, {{{-1, 0.05f, 0}, {1, 0.05f, 0}, {-1, 0, 0}, {1, 0, 0}}},
     {{{-1, -0.05f, 0}, {1, -0.05f, 0}, {-1, 0, 0}, {1, 0, 0}}}, 0.002f, Motion::contact},
    {"ee_parallel_sliding", false, {{{-1, 0.0031f, 0}, {1, 0.0031f, 0}, {-1, 0, 0}, {1, 0, 0}}},
     {{{3, 0.0031f, 0}, {5, 0.0031f, 0}, {-1, 0, 0}, {1, 0, 0}}}, 0.003f, Motion::either},
    {"ee_nearly_touching", false, {{{0, 0.0020001f, -1}, {0, 0.0020001f, 1}, {-1, 0, 0}, {1, 0, 0}}},
     {{{0, -0.001f, -1}, {0, -0.001f, 1}, {-1, 0, 0}, {1, 0, 0}}}, 0.002f, Motion::contact},
    {"ee_micro_crossing", false, {{{0, 2e-5f, -1e-3f}, {0, 2e-5f, 1e-3f}, {-1e-3f, 0, 0}, {1e-3f, 0, 0}}},
     {{{0, -2e-5f, -1e-3f}, {0, -2e-5f, 1e-3f}, {-1e-3f, 0, 0}, {1e-3f, 0, 0}}}, 1e-6f, Motion::contact},
    {"ee_end_to_end", false, {{{1.1f, 0.1f, 0}, {2, 0.1f, 0}, {-1, 0, 0}, {1, 0, 0}}},
     {{{0.9f, -0.1f, 0}, {1.8f, -0.1f, 0}, {-1, 0, 0}, {1, 0, 0}}}, 0.001f, Motion::contact},
};

class CcdBound : public ContactRig, public testing::WithParamInterface<Motion> {
protected:
    float device_toi(const Motion& m) {
        std::vector<float3> start(m.start.begin(), m.start.end()), end(m.end.begin(), m.end.end());
        auto s = upload(start), e = upload(end);
        auto props = upload(std::vector<VertexProperty>(4));
        auto map = upload(std::vector<VertexToDofMap>{{0}, {1}, {2}, {3}});
        auto offsets = upload(std::vector<float>(4, 0.5f * m.thickness));
        auto no_reach = upload(std::vector<float>(4, 0.0f));
        auto faces = upload(std::vector<uint3>{{1, 2, 3}});
        auto edges = upload(std::vector<uint2>{{0, 1}, {2, 3}});
        detector.reset_toi(stream);
        set_candidates(2, m.vf ? std::vector<uint2>{{0, 0}} : std::vector<uint2>{});
        set_candidates(3, m.vf ? std::vector<uint2>{} : std::vector<uint2>{{0, 1}});
        detector.vf_ccd_query(stream, s, e, faces, props, map, no_reach, offsets, true);
        detector.ee_ccd_query(stream, s, e, edges, props, map, no_reach, offsets, true);
        return download(record.ccd_toi_buffer)[0];
    }
    float host_toi(const Motion& m) {
        host.ccd_toi_buffer.assign(1, 1.0f);
        const float half = 0.5f * m.thickness;
        if (m.vf)
            detector.host_vf_ccd_query(stream, {m.start[0]}, {m.start[1], m.start[2], m.start[3]}, {m.end[0]},
                                       {m.end[1], m.end[2], m.end[3]}, {{0, 1, 2}}, half, half);
        else
            detector.host_ee_ccd_query(stream, {m.start[0], m.start[1]}, {m.start[2], m.start[3]},
                                       {m.end[0], m.end[1]}, {m.end[2], m.end[3]}, {{0, 1}}, {{0, 1}}, half, half);
        return host.ccd_toi_buffer[0];
    }
};

TEST_P(CcdBound, NeverIntoTheThickness) {
    const Motion& m = GetParam();
    const double d0 = true_distance(m, 0.0);
    const bool inside = d0 <= double(m.thickness);
    // Inside: at most half its distance. Outside: never within the thickness,
    // and part of its gap kept beyond it.
    const double t_ref = first_time_at(m, inside ? 0.5 * d0 : double(m.thickness));
    const double least = inside ? 0.5 * d0 : double(m.thickness) + 0.005 * (d0 - double(m.thickness));
    const float device = device_toi(m);
    // The bounded pair is marked in the candidate list; a free pair is not.
    const auto list = download(m.vf ? record.broad_phase_list_vf : record.broad_phase_list_ee);
    EXPECT_EQ((list[0] & 0x20000000u) != 0, device < 1.0f);
    for (const auto& [path, toi] : {std::pair{"device", device}, std::pair{"host", host_toi(m)}}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(toi >= 0.0f && toi <= 1.0f) << toi;
        EXPECT_LE(double(toi), t_ref) << "reference " << t_ref;
        EXPECT_GE(true_distance(m, toi), least) << "bound " << toi;
        if (m.expect == Motion::contact) {
            EXPECT_LT(toi, 1.0f) << "a contact within the step must bound it";
            EXPECT_LE(t_ref, 1.0) << "table entry should contact";
        } else {
            EXPECT_GT(t_ref, 1.0) << "table entry should stay clear";
            if (m.expect == Motion::clear) EXPECT_EQ(toi, 1.0f);
        }
        // Not needlessly short where the loop converges normally.
        if (m.tight && m.expect == Motion::contact && !inside && t_ref > 0.01)
            EXPECT_GE(double(toi), 0.5 * t_ref) << "reference " << t_ref;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CcdBound, testing::ValuesIn(motions),
                         [](const testing::TestParamInfo<Motion>& info) { return info.param.name; });

// Per-DOF mode: a soft point-triangle pair lowers its four vertex entries, a
// pair on an affine body lowers that body's one entry; two bounds on one entry
// keep the smaller.
TEST_F(CcdBound, PerDofEntries) {
    allocate(8, 4);
    const std::vector<float3> start = {{0.2f, 0.1f, 0.2f}, T0, T1, T2, {0.2f, 0.3f, 0.2f}};
    std::vector<float3> end = start;
    end[0].y = -0.1f;  // reaches the plane at t = 0.5, a tenth of its gap from it at 0.45
    end[4].y = -0.1f;  // reaches it at t = 0.75, a tenth of its gap from it at 0.675
    auto s = upload(start), e = upload(end);
    auto props = upload(std::vector<VertexProperty>(5));
    // The triangle's vertices belong to an affine body whose first DOF is 6.
    auto map = upload(std::vector<VertexToDofMap>{VertexToDofMap::make_soft(0), VertexToDofMap::make_affine(6),
                                                   VertexToDofMap::make_affine(6), VertexToDofMap::make_affine(6),
                                                   VertexToDofMap::make_soft(4)});
    auto offsets = upload(std::vector<float>(5, 0.0f));
    auto faces = upload(std::vector<uint3>{{1, 2, 3}});
    detector.reset_toi(stream);
    set_candidates(2, {{0, 0}, {4, 0}});
    detector.vf_ccd_query(stream, s, e, faces, props, map, offsets, offsets, false);
    const auto toi = download(record.ccd_toi_buffer);
    EXPECT_NEAR(toi[0], 0.445f, 0.005f);
    EXPECT_LE(toi[0], 0.45f);
    EXPECT_NEAR(toi[4], 0.67f, 0.01f);
    EXPECT_LE(toi[4], 0.675f);
    EXPECT_LE(toi[6], toi[0]);  // the body entry keeps the smaller bound
    for (uint32_t k : {1u, 2u, 3u, 5u, 7u}) EXPECT_EQ(toi[k], 1.0f) << k;
}

// A pair that starts beyond the barrier's reach, or at its edge, enters it a
// tenth of the reach deep; one within goes to twice its depth, or keeps a
// tenth of its gap where that is farther.
TEST(CcdKeptShell, PairsGoNoDeeperIntoTheReachThanTheStepsModel) {
    const float thickness = 1e-3f, reach = 1e-3f;
    EXPECT_FLOAT_EQ(contact::kept_shell(5e-3f, thickness, reach), 1.9e-3f);
    EXPECT_FLOAT_EQ(contact::kept_shell(1.999e-3f, thickness, reach), 1.9e-3f);
    EXPECT_FLOAT_EQ(contact::kept_shell(1.8e-3f, thickness, reach), 1.6e-3f);  // 0.2 deep: to 0.4
    EXPECT_FLOAT_EQ(contact::kept_shell(5e-3f, thickness), 1.4e-3f);          // no reach: a tenth of the gap
    EXPECT_FLOAT_EQ(contact::kept_shell(1.5e-3f, thickness, reach), 1.05e-3f);
    EXPECT_FLOAT_EQ(contact::kept_shell(0.8e-3f, thickness, reach), 0.4e-3f);  // inside: half its distance
}

// Pairs removed by the intersection filter (bits 31, 30) are skipped.
TEST_F(CcdBound, FilteredCandidatesAreSkipped) {
    Motion m = motions[0];
    std::vector<float3> start(m.start.begin(), m.start.end()), end(m.end.begin(), m.end.end());
    auto s = upload(start), e = upload(end);
    auto props = upload(std::vector<VertexProperty>(4));
    auto map = upload(std::vector<VertexToDofMap>{{0}, {1}, {2}, {3}});
    auto zero = upload(std::vector<float>(4, 0.0f));
    auto faces = upload(std::vector<uint3>{{1, 2, 3}});
    detector.reset_toi(stream);
    set_candidates(2, {{0x80000000u, 0}, {0, 0x40000000u}});
    detector.vf_ccd_query(stream, s, e, faces, props, map, zero, zero, true);
    EXPECT_EQ(download(record.ccd_toi_buffer)[0], 1.0f);
}

// The host query tests every combination; equal indices exclude a pair only
// when both sides index one array.
TEST_F(CcdBound, HostQueriesFoldTheMinimumIntoTheHostToi) {
    const auto named = [](std::string_view name) {
        return *std::find_if(std::begin(motions), std::end(motions), [&](const Motion& m) { return m.name == name; });
    };
    const Motion& m = named("pt_head_on");
    std::vector<float3> a_start = {m.start[0]}, a_end = {m.end[0]};
    std::vector<float3> b_start = {m.start[1], m.start[2], m.start[3]}, b_end = {m.end[1], m.end[2], m.end[3]};
    host.ccd_toi_buffer.assign(1, 1.0f);
    detector.host_vf_ccd_query(stream, a_start, b_start, a_end, b_end, {{0, 1, 2}}, 0.0f, 0.0f);
    EXPECT_LE(host.ccd_toi_buffer[0], 0.45f);
    EXPECT_GT(host.ccd_toi_buffer[0], 0.44f);
    const Motion& e = named("ee_crossing");
    std::vector<float3> ea_start = {e.start[0], e.start[1]}, ea_end = {e.end[0], e.end[1]};
    std::vector<float3> eb_start = {e.start[2], e.start[3]}, eb_end = {e.end[2], e.end[3]};
    host.ccd_toi_buffer.assign(1, 1.0f);
    detector.host_ee_ccd_query(stream, ea_start, eb_start, ea_end, eb_end, {{0, 1}}, {{0, 1}}, 0.0f, 0.0f);
    EXPECT_LE(host.ccd_toi_buffer[0], 0.45f);
    EXPECT_GT(host.ccd_toi_buffer[0], 0.44f);
    host.ccd_toi_buffer.assign(1, 0.2f);
    detector.host_ee_ccd_query(stream, ea_start, eb_start, ea_end, eb_end, {}, {{0, 1}}, 0.0f, 0.0f);
    EXPECT_EQ(host.ccd_toi_buffer[0], 0.2f);
}

// The pair behind a bound of 0: two coincident triangles (vertices 0-2 and
// 3-5) whose second one moves. Of several touching entries the smallest is
// named, filtered entries are skipped and the bounded flag is ignored; no
// relative motion, or a gap, touches nothing.
TEST(TouchingPair, NamesTheSmallestPairThatStartsTouching) {
    const std::vector<float3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    std::vector<float3> start = tri;
    start.insert(start.end(), tri.begin(), tri.end());
    std::vector<float3> moved = start, lifted = start;
    for (int v = 3; v < 6; ++v) {
        moved[v] = moved[v] + float3{0.01f, -0.02f, 0.0f};
        lifted[v] = lifted[v] + float3{0.0f, 0.01f, 0.0f};
    }
    const std::vector<uint3> faces = {{0, 1, 2}, {3, 4, 5}};
    const std::vector<uint2> edges = {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}};
    const std::vector<VertexProperty> props(6);
    const std::vector<float> offsets(6, 0.0f);
    // (0, f1) filtered; (4, f0) and (1, f1) marked bounded.
    const std::vector<uint32_t> vf = {0, 0x40000001u, 4, 0x20000000u, 0x20000001u, 1, 3, 0};
    const std::vector<uint32_t> ee = {3, 0};                                         // edges (3, 4) and (0, 1)
    const auto found = [&](const std::vector<float3>& s, const std::vector<float3>& e, uint32_t nvf) {
        return contact::find_touching_pair(vf, nvf, ee, 1, s, e, faces, edges, props, offsets);
    };
    const auto vf_pair = found(start, moved, 4);
    ASSERT_TRUE(vf_pair);
    EXPECT_FALSE(vf_pair->edge_edge);
    EXPECT_EQ(std::pair(vf_pair->a, vf_pair->b), std::pair(1u, 1u));
    const auto ee_pair = found(start, moved, 0);
    ASSERT_TRUE(ee_pair);
    EXPECT_TRUE(ee_pair->edge_edge);
    EXPECT_EQ(std::pair(ee_pair->a, ee_pair->b), std::pair(3u, 0u));
    EXPECT_FALSE(found(start, start, 4));
    EXPECT_FALSE(found(lifted, moved, 4));
}

}  // namespace
}  // namespace qlt::contact_test
