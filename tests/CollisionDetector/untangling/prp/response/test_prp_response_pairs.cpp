// PRP response pairs: the pair and index records of each hit kind (indices,
// type bits, weights, normal, target, stiffness, z encoding), the direction
// classes, the area floor, finiteness of every kind, the order of a pass's
// pairs on any task count, and the upload behind the contact pairs with and
// without device regrowth.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <optional>

#include "Solver/CollisionDetector/untangling/prp/response/prp_response_pairs.h"
#include "tavra/fiber/parallel.h"
#include "tests/CollisionDetector/untangling/untangling_rig.h"
#include "tests/CollisionDetector/untangling/untangling_scenes.h"

namespace qlt {
namespace {

using CollisionPair::CollisionPairTemplate;
using RayCasting::HitInfo;
using tavra::float3;

// A mesh with every normal set to (0, 1, 0), so that the direction class of a hit depends on its
// ray alone. The reference m points into rig and the normals are sized through m, so the members
// have to stay in this order.
struct ResponseWorld {
    untangling_test::Rig rig{untangling_scenes::crossing_squares(4)};
    const MeshData<std::vector>& m = rig.host_mesh;
    std::vector<float3> fn, en, vn;
    ResponseWorld() : fn(m.num_faces, float3{0, 1, 0}), en(m.num_edges, float3{0, 1, 0}), vn(m.num_verts, float3{0, 1, 0}) {}

    // A hit of the given kind on real elements: vertex 0 / face 20, edges 0 and 30, face 1 / vertex 17.
    HitInfo hit(int32_t type, float b0 = 0.25f, float b1 = 0.5f, float3 dir = float3{0, 1, 0}, int32_t side = 0) const {
        HitInfo h;
        // Each kind fills only some of the vertex slots; the others stay 0.
        std::memset(&h, 0, sizeof(h));
        h.type = type;
        h.side = side;
        const auto face = [&](uint32_t f, uint32_t* out) { out[0] = m.sa_faces[f].x, out[1] = m.sa_faces[f].y, out[2] = m.sa_faces[f].z; };
        if (type == 0) h.src_id = 0, h.dst_id = 20, h.src_verts[0] = 0, face(20, h.dst_verts);
        if (type == 1) {
            h.src_id = 0, h.dst_id = 30;
            h.src_verts[0] = m.sa_edges[0].x, h.src_verts[1] = m.sa_edges[0].y;
            h.dst_verts[0] = m.sa_edges[30].x, h.dst_verts[1] = m.sa_edges[30].y;
        }
        // For type 2 the source is the face and the target the vertex, the reverse of type 0.
        if (type == 2) h.src_id = 1, h.dst_id = 17, face(1, h.src_verts), h.dst_verts[0] = 17;
        h.weights[0] = b0, h.weights[1] = b1;
        h.dir[0] = dir.x, h.dir[1] = dir.y, h.dir[2] = dir.z;
        h.dist = 0.01f;
        return h;
    }
    // Builds the record of a single hit. Settings left out take their defaults, which the expected
    // values below require to be 0.003 and 1e8.
    std::pair<CollisionPairTemplate, tavra::uint4> make(const HitInfo& h, uint32_t contour, float depth,
                                                         PrpResponseSettings s = {}) const {
        CollisionPairTemplate p;
        tavra::uint4 i;
        make_response_pair_from_hit(h, contour, depth, s, &m, fn, en, vn, p, i);
        return {p, i};
    }
};

TEST(PrpResponsePairs, RecordsOfEachHitKind) {
    ResponseWorld w;
    const auto& m = w.m;
    struct Case {
        int32_t type;
        tavra::uint4 ids;      // vertex ids of the pair, type bits cleared
        uint32_t type_bits;    // the record's collision type
        tavra::uint2 prims;    // index record x, y
        uint32_t kind;
        float area, normal_sign;
    };
    const tavra::uint3 f20 = m.sa_faces[20], f1 = m.sa_faces[1];
    // The record numbers the kinds differently from the hit: hit type 1 (edge-edge) becomes kind
    // 2, and hit type 2 (face-vertex) becomes kind 1. A face-vertex pair is stored with its vertex
    // first, in the ids as well as in the index record, and its normal is therefore the reversed
    // ray. The area is the mean over the two elements.
    const std::vector<Case> cases{
        {0, {0, f20.x, f20.y, f20.z}, 4, {0, 20}, 0, 0.5f * (m.sa_vert_area[0] + m.sa_face_area[20]), 1.0f},
        {1, {m.sa_edges[0].x, m.sa_edges[0].y, m.sa_edges[30].x, m.sa_edges[30].y}, 8, {0, 30}, 2,
         0.5f * (m.sa_edge_area[0] + m.sa_edge_area[30]), 1.0f},
        {2, {17, f1.x, f1.y, f1.z}, 4, {17, 1}, 1, 0.5f * (m.sa_face_area[1] + m.sa_vert_area[17]), -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto [p, i] = w.make(w.hit(c.type, 0.25f, 0.5f, float3{0, 0.6f, 0.8f}, 1), 3, 0.1f);
        EXPECT_TRUE(all((p.indices & CollisionPairTemplate::mask_vertex_index) == c.ids));
        EXPECT_EQ(p.get_collision_type(), c.type_bits);
        EXPECT_EQ(p.normal.x, 0.0f);
        EXPECT_EQ(p.normal.y, 0.6f * c.normal_sign);
        EXPECT_EQ(p.normal.z, 0.8f * c.normal_sign);
        EXPECT_EQ(p.normal.w, c.area);
        // The stiffness is scaled by the area. At a depth of 0.1 the minimum of 0.003 and 0.103 is
        // 0.003, and coeffs.x holds C already multiplied by the stiffness.
        const float k = 1e8f * c.area;
        EXPECT_EQ(p.coeffs.y, k);
        EXPECT_EQ(p.coeffs.x, -0.003f * k) << "C = -min(0.003, depth + 0.003)";
        EXPECT_EQ(p.coeffs.z, 0.25f);
        EXPECT_EQ(p.coeffs.w, 0.5f);
        EXPECT_TRUE(all(p.friction == tavra::float4{0, 0, 0, 0}));
        EXPECT_EQ(i.x, c.prims.x);
        EXPECT_EQ(i.y, c.prims.y);
        EXPECT_EQ(i.w, c.kind);
        // Normals (0, 1, 0) everywhere against the ray (0, 0.6, 0.8): both signs +1, class 8.
        EXPECT_EQ(i.z, 1553u) << "contour 3, class 8, side 1";
        // 1553 is 3 * 512 + 8 * 2 + 1. The region code takes the contour and the side and drops
        // the class: 2 * 3 + 1 = 7.
        EXPECT_EQ(2 * (i.z >> 9) + (i.z & 1), 7u) << "its region code";
        // The weight rule of the record: vertex against the face point, edge point against edge point.
        const tavra::float4 wts = p.get_weight();
        // The weights of the face corners are 0.25, 0.5 and the rest, 1 - 0.25 - 0.5 = 0.25; on
        // edges 0.25 leaves 0.75 for the second end. The two elements have opposite signs, so the
        // four weights sum to 0.
        const tavra::float4 expected = c.type_bits == 4 ? tavra::float4{1.0f, -0.25f, -0.5f, -0.25f}
                                                        : tavra::float4{0.25f, 0.75f, -0.5f, -0.5f};
        EXPECT_TRUE(all(wts == expected));
    }
    // A deeper setting: C follows the depth.
    const CollisionPairTemplate deeper = w.make(w.hit(0), 0, 0.002f, {0.01f, 1e8f}).first;
    // The minimum of 0.01 and 0.002 + 0.003 is 0.005: the 0.003 added to the depth does not follow
    // the setting. Dividing by coeffs.y takes the stiffness out again.
    EXPECT_FLOAT_EQ(deeper.coeffs.x / deeper.coeffs.y, -0.005f);
}

TEST(PrpResponsePairs, DirectionClassesAndTheAreaFloor) {
    const float3 up{0, 1, 0}, down{0, -1, 0}, side{1, 0, 0};
    // The signs -1, 0 and +1 count as 0, 1 and 2, and the class is three times the source's value
    // plus the target's: down with up gives 3 * 0 + 2 = 2.
    const float3 normals[3] = {down, side, up};  // signs -1, 0, +1 against up
    for (int s = 0; s < 3; s++)
        for (int d = 0; d < 3; d++) EXPECT_EQ(prp_direction_class(up, normals[s], normals[d]), uint32_t(3 * s + d));
    // A zero direction gives neither normal a sign, hence 3 * 1 + 1 = 4.
    EXPECT_EQ(prp_direction_class(float3{0, 0, 0}, up, up), 4u);
    EXPECT_EQ(prp_direction_class(up, float3{0, 1e-13f, 0}, up), 5u) << "a vanishing normal has no sign";
    // The cosine between this normal and the ray is about 0.095, which still counts as sign 0: 3 *
    // 1 + 2 = 5.
    EXPECT_EQ(prp_direction_class(up, float3{0, 0.095f, 1}, up), 5u) << "within 0.1";
    // A NaN normal has sign 0 as well, and the target facing down adds 0: 3 * 1 + 0 = 3.
    EXPECT_EQ(prp_direction_class(up, float3{NAN, 1, 0}, down), 3u);

    ResponseWorld w;
    MeshData<std::vector>& m = w.rig.host_mesh;
    // With both areas at 0 their mean falls under the floor of 3e-6. The stiffness has to use the
    // raised area too, or the pair would have no effect.
    std::fill(m.sa_vert_area.begin(), m.sa_vert_area.end(), 0.0f);
    std::fill(m.sa_face_area.begin(), m.sa_face_area.end(), 0.0f);
    const auto [p, i] = w.make(w.hit(0, 0.25f, 0.5f, float3{0, 0, 0}), 0, 0.0f);
    EXPECT_EQ(p.normal.w, 3e-6f);
    EXPECT_EQ(p.coeffs.y, 3e-6f * 1e8f);
    // The shift binds before the mask: it drops the side bit, and four bits are enough for the
    // classes 0 to 8.
    EXPECT_EQ(i.z >> 1 & 15u, 4u) << "zero direction: class 4";
    EXPECT_TRUE(p.normal.x == 0 && p.normal.y == 0 && p.normal.z == 0) << "the zero direction as normal";
}

TEST(PrpResponsePairs, APassAppendsEveryHitInContourOrderOnAnyTaskCount) {
    ResponseWorld w;
    // Contours 0 and 2 have no hits and add nothing, the second of them being terminal; contours 1
    // and 3 add 50 and 2 pairs, 52 in all.
    std::vector<PRPMinContourHitInfo> selected(4);
    // The kinds alternate and the first weight grows with k, so a pair written to the wrong slot
    // differs from the expected one.
    for (int k = 0; k < 50; k++) selected[1].hits.push_back(w.hit(k % 3, 0.01f * float(k), 0.2f));
    selected[3].hits = {w.hit(2), w.hit(0)};
    selected[3].depth = 0.5f;
    selected[2].terminal = true;
    std::vector<std::vector<CollisionPairTemplate>> runs;
    std::vector<std::vector<tavra::uint4>> index_runs;
    for (const size_t tasks : {size_t(1), size_t(0)}) {
        std::optional<tavra::fiber::TaskLimit> limit;
        if (tasks) limit.emplace(tasks);
        std::vector<CollisionPairTemplate> pairs;
        std::vector<tavra::uint4> indices;
        make_response_from_min_hitinfo(pairs, indices, &w.m, w.fn, w.en, w.vn, selected);
        ASSERT_EQ(pairs.size(), 52u);
        ASSERT_EQ(indices.size(), 52u);
        // Each slot is compared with a record made on its own from the hit that belongs there:
        // slots 0 to 49 come from contour 1, and slot 50 is the first hit of contour 3.
        for (size_t k = 0; k < 52; k++) {
            const uint32_t contour = k < 50 ? 1 : 3;
            const HitInfo& h = contour == 1 ? selected[1].hits[k] : selected[3].hits[k - 50];
            const auto [p, i] = w.make(h, contour, selected[contour].depth);
            // A comparison of bytes, so even a difference in the last bit of a float fails.
            EXPECT_EQ(std::memcmp(&pairs[k], &p, sizeof(p)), 0) << k;
            EXPECT_TRUE(all(indices[k] == i)) << k;
        }
        runs.push_back(pairs);
    }
    EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * sizeof(CollisionPairTemplate)), 0);
}

TEST(PrpResponsePairsDeathTest, NonFiniteTermsAndBrokenHitsAreFatal) {
    ResponseWorld w;
    const PrpResponseSettings huge{0.003f, FLT_MAX};
    // The mesh's areas exceed 1 nowhere: FLT_MAX x a stays finite; scale them up.
    MeshData<std::vector>& m = w.rig.host_mesh;
    for (auto* areas : {&m.sa_vert_area, &m.sa_edge_area, &m.sa_face_area}) std::fill(areas->begin(), areas->end(), 4.0f);
    // The mean area is 4, and FLT_MAX * 4 overflows to infinity; multiplied by C = -0.003 it
    // becomes minus infinity. Each kind has its own message, so each is tried.
    EXPECT_DEATH(w.make(w.hit(0), 0, 0.0f, huge), "Invalid stiffness computed for VF pair: vid 0, fid 20, area 4, C -0.003, k1 -?inf, k2 inf");
    EXPECT_DEATH(w.make(w.hit(1), 0, 0.0f, huge), "Invalid stiffness computed for EE pair: eid 0, eid 30, area 4");
    EXPECT_DEATH(w.make(w.hit(2), 0, 0.0f, huge), "Invalid stiffness computed for FV pair: fid 1, vid 17, area 4");
    // The default settings are back from here on, so the stiffness is finite and the hit type
    // alone is at fault.
    EXPECT_DEATH(w.make(w.hit(5), 0, 0.0f), "Unknown PRP hit type while classifying RayCasting Solution\\.");
    // The contour starts at bit 9 of a 32-bit word, which leaves 23 bits: 8388607 is the largest
    // that fits, and 1 << 23 is the first to be refused.
    EXPECT_DEATH(w.make(w.hit(0), 1u << 23, 0.0f),
                 "PRP response contour 8388608 does not fit the 23 bits of its index record\\.");
}

// Pair k of a list of n marker pairs: index word 0 = base + k.
std::vector<CollisionPairTemplate> marker_pairs(uint32_t n, uint32_t base) {
    std::vector<CollisionPairTemplate> out(n);
    for (uint32_t k = 0; k < n; k++) out[k].indices = {base + k, 0, 0, 0}, out[k].coeffs.x = float(k);
    return out;
}

TEST(PrpResponsePairs, UploadAppendsBehindTheContactPairs) {
    struct Case {
        const char* what;
        uint32_t contacts, responses;
        bool regrows;
    };
    // The regrowth flags rely on the rig's pair list having room for 12 pairs but not for 20.
    for (const Case& c : {Case{"no responses", 4, 0, false}, Case{"fits", 3, 9, false},
                          Case{"regrown without contacts", 0, 20, true}, Case{"regrown keeping the contacts", 5, 30, true}}) {
        SCOPED_TRACE(c.what);
        untangling_test::Rig rig(untangling_scenes::crossing_squares(4));
        auto& dev = rig.collision;
        auto& host = rig.host_collision;
        // The contact pairs are on the device; the host copy is stale.
        const auto contacts = marker_pairs(c.contacts, 1000);
        std::vector<tavra::uint2> contact_ids(c.contacts, tavra::uint2{7, 7});
        if (c.contacts)
            rig.stream << dev.narrow_phase_list.view(0, c.contacts).copy_from(contacts)
                       << dev.narrow_phase_list_indices.view(0, c.contacts).copy_from(contact_ids);
        // The number of contacts is set on the host and on the device alike, since it marks where
        // the responses begin.
        host.narrow_phase_collision_count[0] = c.contacts;
        std::vector<uint32_t> counts = host.narrow_phase_collision_count;
        rig.stream << dev.narrow_phase_collision_count.copy_from(counts);
        // The bases tell the origins apart: 1000 for contacts on the device, 5000 for the stale
        // host copy, 2000 for responses. If the upload or a regrowth took the contacts from the
        // host, 5000 + k would turn up on the device.
        host.narrow_phase_list = marker_pairs(c.contacts, 5000);
        auto& u = rig.host_untangling;
        u.target_point_template_pairs = marker_pairs(c.responses, 2000);
        u.target_point_template_pairs_indices.resize(c.responses);
        // The device's index list holds two words per pair, so only k and 3 * k arrive there; 99
        // and 2 are dropped.
        for (uint32_t k = 0; k < c.responses; k++) u.target_point_template_pairs_indices[k] = {k, 3 * k, 99, 2};
        // Has to be read before the upload, which may replace the list with a larger one.
        const size_t capacity = dev.narrow_phase_list.size();
        upload_response_pairs_to_gpu(rig.device, rig.stream, &u, &host, &dev);
        const uint32_t t = c.contacts + c.responses;
        EXPECT_EQ(dev.narrow_phase_list.size() > capacity, c.regrows);
        EXPECT_EQ(host.narrow_phase_collision_count[0], t);
        EXPECT_EQ(rig.download(dev.narrow_phase_collision_count, 1)[0], t);
        const auto pairs = rig.download(dev.narrow_phase_list, t);
        const auto ids = rig.download(dev.narrow_phase_list_indices, t);
        for (uint32_t k = 0; k < t; k++) {
            const bool contact = k < c.contacts;
            // In the last case slot 4 still holds contact 1004, and slot 5 holds the first
            // response, 2000.
            EXPECT_EQ(pairs[k].indices.x, contact ? 1000 + k : 2000 + (k - c.contacts)) << k;
            EXPECT_EQ(ids[k].x, contact ? 7 : k - c.contacts) << k;
            EXPECT_EQ(ids[k].y, contact ? 7 : 3 * (k - c.contacts)) << k;
            // On the host only the responses are checked, at the same slots as on the device; its
            // contact slots were stale from the start.
            if (!contact) {
                EXPECT_EQ(host.narrow_phase_list[k].indices.x, 2000 + (k - c.contacts));
            }
        }
    }
}

// Pair k and index record k belong together, so lists of unequal length must stop the upload.
TEST(PrpResponsePairsDeathTest, UploadRefusesUnpairedIndexRecords) {
    untangling_test::Rig rig(untangling_scenes::crossing_squares(4));
    rig.host_untangling.target_point_template_pairs = marker_pairs(3, 0);
    rig.host_untangling.target_point_template_pairs_indices.resize(2);
    EXPECT_DEATH(upload_response_pairs_to_gpu(rig.device, rig.stream, &rig.host_untangling, &rig.host_collision,
                                              &rig.collision),
                 "PRP response pair/index count mismatch: 3 pairs vs 2 indices\\.");
}

}  // namespace
}  // namespace qlt
