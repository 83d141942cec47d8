// The detector's own protocol: large dispatches, count downloads, the
// friction head across growth, growth limits, the triplet layout on small and
// very long rows, friction data and the contact energy.
#include <cmath>
#include <map>
#include <set>

#include "Solver/CollisionDetector/narrow_phase/barrier_kernel.h"
#include "Solver/CollisionDetector/narrow_phase/contact_pair_math.h"
#include "tests/CollisionDetector/narrow_phase/contact_test_support.h"

namespace qlt::contact_test {
namespace {

using CollisionPair::CollisionPairTemplate;

TEST(NarrowPhaseLargeDispatch, ChunksOfFFFF00) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    auto record = [&](uint32_t n, uint32_t first) { calls.push_back({n, first}); };
    NarrowPhasesDetector::dispatch_large_thread_template(record, 0);
    EXPECT_TRUE(calls.empty());
    NarrowPhasesDetector::dispatch_large_thread_template(record, 16776960u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::pair<uint32_t, uint32_t>{16776960u, 0u}));
    calls.clear();
    NarrowPhasesDetector::dispatch_large_thread_template(record, 16776961u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::pair<uint32_t, uint32_t>{1u, 16776960u}));
    calls.clear();
    NarrowPhasesDetector::dispatch_large_thread_template(record, 0xFFFFFFFFu);  // no 32-bit wrap
    ASSERT_EQ(calls.size(), 257u);
    EXPECT_EQ(uint64_t(calls.back().second) + calls.back().first, 0xFFFFFFFFull);
}

// The pass blocks cover every row once, each a run of consecutive
// rows of one group of 256 whose entries stay within an eighth of the
// group's and its heaviest row; a row heavier than that ends its block. The
// groups' runs lie in any order, as the adjacency lays them out.
TEST(NarrowPhaseRowPasses, EveryRowOnceInShortRuns) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;
    };
    std::vector<Case> cases = {
        {"no rows", {}},
        {"one row", {7}},
        {"uniform", std::vector<uint32_t>(1000, 20)},
        {"empty rows", std::vector<uint32_t>(700, 0)},
    };
    std::vector<uint32_t> heavy(3000, 12);
    for (uint32_t r = 2996; r < 3000; ++r) heavy[r] = 40000;  // a body's rows, last
    cases.push_back({"heavy rows at the end", heavy});
    std::vector<uint32_t> spike(2000, 3);
    spike[700] = 100000;
    spike[701] = 0;
    cases.push_back({"one heavy row inside", spike});
    std::vector<uint32_t> tail(600, 5);
    for (uint32_t r = 550; r < 600; ++r) tail[r] = 0;
    cases.push_back({"empty rows after the last entry", tail});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t rows = uint32_t(c.counts.size()), groups = (rows + 255u) / 256u;
        // Each group's run at its place in a reversed group order.
        std::vector<uint32_t> offsets(rows, 0u), group_total(groups, 0u);
        for (uint32_t r = 0; r < rows; ++r) group_total[r / 256u] += c.counts[r];
        uint32_t base = 0;
        for (uint32_t g = groups; g-- > 0;) {
            for (uint32_t r = 256u * g, local = 0; r < std::min(rows, 256u * g + 256u); ++r) {
                offsets[r] = base + local;
                local += c.counts[r];
            }
            base += group_total[g];
        }
        const narrow_detail::RowPasses p = narrow_detail::row_passes(rows);
        ASSERT_EQ(p.threads % 256u, 0u);
        std::vector<uint32_t> seen(rows, 0u), block_of(rows, 0u);
        for (uint32_t b = 0; b < p.threads / 256u; ++b) {
            const narrow_detail::RowRun run = narrow_detail::pass_rows(b, p, c.counts, offsets);
            if (run.first >= run.end) continue;
            ASSERT_LE(run.end, rows);
            EXPECT_EQ(run.first / 256u, (run.end - 1) / 256u) << "block " << b;
            uint64_t entries = 0, heaviest = 0;
            for (uint32_t row = run.first; row < run.end; ++row) {
                ++seen[row];
                block_of[row] = b;
                entries += c.counts[row];
                heaviest = std::max<uint64_t>(heaviest, c.counts[row]);
            }
            EXPECT_LE(entries, group_total[run.first / 256u] / narrow_detail::row_pass_splits + heaviest + 1)
                << "block " << b;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            ASSERT_EQ(seen[r], 1u) << "row " << r;
            if (c.counts[r] > group_total[r / 256u] / narrow_detail::row_pass_splits && (r + 1) % 256u != 0 &&
                r + 1 < rows)
                EXPECT_NE(block_of[r], block_of[r + 1]) << "row " << r;
        }
    }
}

class Detector : public ContactRig {
protected:
    void set_narrow_counts(std::vector<uint32_t> counts) {
        counts.resize(12, 0u);
        host.narrow_phase_collision_count = counts;
        stream << record.narrow_phase_collision_count.copy_from(counts);
    }
    // A soft point-triangle pair with the given vertices and weights (a, b).
    static CollisionPairTemplate pt_pair(tavra::uint4 v, float a = 0.2f, float b = 0.3f) {
        CollisionPairTemplate p{};
        p.indices = v;
        p.normal = {0, 1, 0, 1};
        p.coeffs = {-1.0f, 2.0f, a, b};
        p.set_collision_type(CollisionPair::PT);
        return p;
    }
    void set_pairs(const std::vector<CollisionPairTemplate>& pairs) {
        if (record.narrow_phase_list.size() < pairs.size()) {
            record.narrow_phase_list = device.create_buffer<CollisionPairTemplate>(pairs.size());
            record.narrow_phase_list_indices = device.create_buffer<uint2>(pairs.size());
            record.narrow_phase_list_anchor = device.create_buffer<float3>(pairs.size());
        }
        stream << record.narrow_phase_list.view(0, pairs.size()).copy_from(pairs);
        set_narrow_counts({uint32_t(pairs.size())});
        host.friction_pair_count = {uint32_t(pairs.size())};
        stream << record.friction_pair_count.copy_from(host.friction_pair_count);
    }
    // Adjacency and layout of the current pairs on soft DOFs, then the
    // per-pair pass and the assembly that writes the triplets.
    void layout(uint32_t num_soft) {
        soft_body = upload(std::vector<uint32_t>(record.pervert_collision_count.size(), 0xFFFFFFFFu));
        detector.prescan_pervert_adj_list(stream, soft_body, num_soft);
        detector.download_narrowphase_collision_count(stream);
        detector.resize_buffers(device, stream);
        detector.construct_pervert_adj_list(stream, soft_body, num_soft);
        detector.device_sort_contact_triplet(stream);
        detector.resize_buffers(device, stream);
        assemble(num_soft);
    }
    // The per-pair pass and the assembly on zero right-hand side and
    // diagonal, which it returns.
    std::pair<std::vector<float3>, std::vector<float3x3>> assemble(uint32_t num_soft) {
        const size_t dofs = record.pervert_collision_count.size();
        soft_body = upload(std::vector<uint32_t>(dofs, 0xFFFFFFFFu));
        rest = upload(std::vector<float3>(dofs));
        auto zeros = upload(std::vector<float>(dofs, 0.0f));
        auto rhs = upload(std::vector<float3>(dofs));
        auto diag = upload(std::vector<float3x3>(dofs));
        detector.device_perPair_evaluate_gradient_hessian(stream, rest, rest, zeros, zeros, zeros);
        detector.device_assemble_contact_triplet(stream, rest, num_soft, rhs, diag);
        return {download(rhs), download(diag)};
    }
    // Checks the finished layout: rows contiguous at their offsets, columns
    // strictly ascending inside a row (one triplet per key), exactly the keys
    // of the adjacency entries, padding to the block end. Returns the number
    // of triplets.
    uint32_t check_layout() {
        const auto& t = record.contact_triplet_data;
        const uint32_t entries = host.narrow_phase_collision_count[contact::count_slot_adjacency];
        const uint32_t triplets = host.narrow_phase_collision_count[contact::count_slot_triplets];
        const auto idx = download(t.sa_cgA_contact_offdiag_triplet_indices);
        const auto trip = download(t.sa_cgA_contact_offdiag_triplet);
        const auto count = download(record.pervert_collision_count2);
        const auto offset = download(record.pervert_adj_offset2);
        std::set<std::pair<uint32_t, uint32_t>> entry_keys, triplet_keys;
        for (uint32_t e = 0; e < entries; ++e) entry_keys.insert({idx[e].x & 0x0FFFFFFFu, idx[e].y & 0x0FFFFFFFu});
        uint32_t covered = 0;
        for (uint32_t r = 0; r < count.size(); ++r) {
            for (uint32_t k = 0; k < count[r]; ++k) {
                const MatrixTriplet3x3& m = trip[offset[r] + k];
                EXPECT_EQ(m.get_row_idx(), r);
                if (k > 0) EXPECT_LT(trip[offset[r] + k - 1].get_col_idx(), m.get_col_idx()) << "row " << r;
                EXPECT_EQ(m.info[2], MatrixTriplet::make_triplet_property_in_block(offset[r] + k, offset[r],
                                                                                   offset[r] + count[r] - 1));
                triplet_keys.insert({m.get_row_idx(), m.get_col_idx()});
            }
            covered += count[r];
        }
        EXPECT_EQ(covered, triplets);
        EXPECT_EQ(triplet_keys, entry_keys);
        for (uint32_t i = triplets; i % 256 != 0; ++i) EXPECT_EQ(trip[i].get_row_idx(), 0xFFFFFFFFu) << "padding";
        return triplets;
    }
    Buffer<uint32_t> soft_body;
    Buffer<float3> rest;
};

TEST_F(Detector, BroadPhaseFitUsesHalfTheListCapacity) {
    record.broad_phase_list_vf = device.create_buffer<uint32_t>(10);
    std::vector<uint32_t> counts(8, 0);
    counts[2] = 5;
    stream << record.broad_phase_collision_count.copy_from(counts);
    EXPECT_TRUE(detector.download_broadphase_collision_count(stream));
    counts[2] = 6;
    stream << record.broad_phase_collision_count.copy_from(counts);
    EXPECT_FALSE(detector.download_broadphase_collision_count(stream));
}

// The EF pairs and their keys are one list: a count fits only when both hold
// it, and growth brings the shorter one up too.
TEST_F(Detector, EdgeFacePairsFitOnlyWhenPairsAndKeysHoldTheCount) {
    allocate(16, 100);
    record.narrow_phase_list_ef = device.create_buffer<CollisionPair::EfPair>(8);
    record.narrow_phase_list_ef_indices = device.create_buffer<uint2>(4);
    set_narrow_counts({0, 4});
    EXPECT_TRUE(detector.download_narrowphase_collision_count(stream));
    set_narrow_counts({0, 5});
    EXPECT_FALSE(detector.download_narrowphase_collision_count(stream));
    testing::internal::CaptureStderr();
    detector.resize_buffers(device, stream);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(record.narrow_phase_list_ef.size(), 8u);
    EXPECT_EQ(record.narrow_phase_list_ef_indices.size(), 10u);
    EXPECT_TRUE(detector.download_narrowphase_collision_count(stream));
}

// Whole blocks of 256 come down: a count of 1 brings 256 triplets, 257 brings 512.
TEST_F(Detector, ContactTripletDownloadRoundsToBlocks) {
    record.contact_triplet_data.sa_cgA_contact_offdiag_triplet = device.create_buffer<MatrixTriplet3x3>(1024);
    std::vector<MatrixTriplet3x3> marked(1024, make_matrix_triplet(7, 7, 8, float3x3{}));
    stream << record.contact_triplet_data.sa_cgA_contact_offdiag_triplet.copy_from(marked);
    for (auto [count, expected] : {std::pair{1u, 256u}, {256u, 256u}, {257u, 512u}}) {
        host.contact_triplet_data.sa_cgA_contact_offdiag_triplet.clear();
        set_narrow_counts({0, 0, 0, 0, 0, count});
        detector.download_contact_triplet(stream);
        const auto& h = host.contact_triplet_data.sa_cgA_contact_offdiag_triplet;
        ASSERT_EQ(h.size(), 1024u);
        EXPECT_EQ(h[expected - 1].get_row_idx(), 7u);
        EXPECT_EQ(h[expected].get_row_idx(), 0u) << count;
    }
}

// In iteration 0 the count restarts at 0 and the snapshot fixes the head;
// later iterations append behind it, and growing the list keeps the head
// records at their positions.
TEST_F(Detector, FrictionHeadSurvivesResetAndGrowth) {
    allocate(16, 4);
    std::vector<CollisionPairTemplate> head = {pt_pair({0, 1, 2, 3}), pt_pair({4, 1, 2, 3}, 0.1f, 0.1f),
                                               pt_pair({5, 1, 2, 3}, 0.4f, 0.4f)};
    stream << record.narrow_phase_list.view(0, 3).copy_from(head);
    set_narrow_counts({3});
    params->current_nonlinear_iter = 0;
    detector.snapshot_friction_pair_count(stream);
    detector.download_narrowphase_collision_count(stream);
    EXPECT_EQ(host.friction_pair_count[0], 3u);
    params->current_nonlinear_iter = 2;
    detector.reset_narrowphase_count(stream);
    detector.download_narrowphase_collision_count(stream);
    EXPECT_EQ(host.narrow_phase_collision_count[0], 3u);
    set_narrow_counts({9});
    detector.resize_buffers(device, stream);
    EXPECT_EQ(record.narrow_phase_list.size(), 18u);
    EXPECT_EQ(record.narrow_phase_list_indices.size(), 18u);
    const auto kept = download(record.narrow_phase_list);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&kept[i], &head[i], sizeof(CollisionPairTemplate)), 0) << i;
    params->current_nonlinear_iter = 0;
    detector.reset_narrowphase_count(stream);
    detector.download_narrowphase_collision_count(stream);
    EXPECT_EQ(host.narrow_phase_collision_count[0], 0u);
}

TEST_F(Detector, GrowthRequestsAndSpareTriplets) {
    allocate(16, 100);
    std::vector<uint32_t> b(8, 0);
    b[2] = 100;
    host.broad_phase_collision_count = b;
    set_narrow_counts({});
    record.broad_phase_list_vf = device.create_buffer<uint32_t>(200);
    detector.resize_buffers(device, stream);
    EXPECT_EQ(record.broad_phase_list_vf.size(), 200u);  // holds 100 candidates
    EXPECT_EQ(record.contact_triplet_data.sa_cgA_contact_offdiag_triplet.size(), 512u);  // 0 + 256 spare, doubled
    record.broad_phase_list_vf = device.create_buffer<uint32_t>(150);
    testing::internal::CaptureStderr();
    detector.resize_buffers(device, stream);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(record.broad_phase_list_vf.size(), 400u);
    EXPECT_NE(log.find("Resize buffer broad_phase_list_vf : from 150 (< 2*CurrMax = 400) to 400 (0 MB)\n"),
              std::string::npos)
        << log;
}

TEST_F(Detector, GrowthBeyondTwoGibibytesIsFatal) {
    EXPECT_DEATH(
        {
            set_narrow_counts({0x1000001u});
            detector.resize_buffers(device, stream);
        },
        "Buffer narrow_phase_list requests 33554434 elements \\(2147483776 bytes\\), exceeding the 2 GiB per-buffer "
        "limit before allocation\\.");
    EXPECT_DEATH(
        {
            host.broad_phase_collision_count[2] = 0x10000001u;
            detector.resize_buffers(device, stream);
        },
        "Buffer broad_phase_list_vf requests 1073741828 elements \\(4294967312 bytes\\), exceeding the 2 GiB");
}

TEST_F(Detector, SmallTimeOfImpactIsFatal) {
    host.ccd_toi_buffer = {1e-7f};
    EXPECT_DEATH(detector.get_global_toi(stream), "  small toi : 1e-07");
    host.ccd_toi_buffer = {0.25f};
    EXPECT_EQ(detector.get_global_toi(stream), 0.25f);
}

// One soft pair: 12 entries, 12 triplets, 3 per row; two pairs sharing the
// triangle: the 6 triangle keys merge, 18 triplets.
TEST_F(Detector, LayoutOfOneAndTwoPointTrianglePairs) {
    allocate(16, 4);
    set_pairs({pt_pair({0, 1, 2, 3})});
    layout(16);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_adjacency], 12u);
    EXPECT_EQ(check_layout(), 12u);
    for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(download(record.pervert_collision_count2)[r], 3u);
    detector.reset_pervert_collision_count(stream);
    set_pairs({pt_pair({0, 1, 2, 3}), pt_pair({4, 1, 2, 3})});
    layout(16);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_adjacency], 24u);
    EXPECT_EQ(check_layout(), 18u);
}

// A row with more than 65536 distinct columns (an affine DOF touching many
// cloth vertices), each met twice in a scrambled order: the row's sort orders
// its keys by column, then entry, merges the pairs of equal keys, and every
// column keeps its own triplet.
TEST_F(Detector, RowsLongerThanSixteenBitSlots) {
    constexpr uint32_t columns = 70000, entry_count = 2 * columns;
    allocate(columns + 1, 1);
    set_pairs({CollisionPairTemplate{}});  // type 0: adds nothing
    std::vector<uint2> entries(entry_count);
    // 7919 is prime to 70000, so both halves run over every column.
    for (uint32_t k = 0; k < entry_count; ++k) entries[k] = {0u, 1u + uint32_t(uint64_t(k) * 7919u % columns)};
    set_narrow_counts({1, 0, 0, 0, entry_count});
    detector.resize_buffers(device, stream);
    auto& t = record.contact_triplet_data;
    stream << t.sa_cgA_contact_offdiag_triplet_indices.view(0, entry_count).copy_from(entries);
    const std::vector<uint32_t> info(entry_count, 0u);
    stream << t.sa_triplet_info.view(0, entry_count).copy_from(info);
    // The adjacency runs: all entries in row 0.
    std::vector<uint32_t> counts(columns + 1, 0u), offsets(columns + 2, entry_count);
    counts[0] = entry_count;
    offsets[0] = 0;
    stream << record.pervert_collision_count.copy_from(counts) << record.pervert_adj_offset.copy_from(offsets);
    detector.device_sort_contact_triplet(stream);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_triplets], columns);
    const auto keys = download(t.sa_cgA_contact_offdiag_triplet_indices2);
    const auto key = [&](uint32_t k) { return uint64_t(keys[k].y) << 32 | keys[k].x; };
    for (uint32_t k = 1; k < entry_count; ++k) ASSERT_LT(key(k - 1), key(k)) << k;
    detector.resize_buffers(device, stream);
    assemble(columns + 1);
    EXPECT_EQ(check_layout(), columns);
}

// The exact host layout: one triplet per key, rows in DOF order.
TEST_F(Detector, HostTripletSortMergesEveryKey) {
    allocate(16, 4);
    set_pairs({pt_pair({0, 1, 2, 3}), pt_pair({4, 1, 2, 3})});
    soft_body = upload(std::vector<uint32_t>(16, 0xFFFFFFFFu));
    detector.prescan_pervert_adj_list(stream, soft_body, 16);
    detector.download_narrowphase_collision_count(stream);
    detector.resize_buffers(device, stream);
    detector.construct_pervert_adj_list(stream, soft_body, 16);
    detector.host_sort_contact_triplet(device, stream);
    EXPECT_EQ(host.narrow_phase_collision_count[contact::count_slot_triplets], 18u);
    assemble(16);
    EXPECT_EQ(check_layout(), 18u);
    const auto offsets = download(record.pervert_adj_offset2);
    for (uint32_t r = 0; r + 1 < 5; ++r) EXPECT_LE(offsets[r], offsets[r + 1]);
}

// Every iteration stores the displacement since the step began; iteration 0
// also stores lambda = -mean(mu) k1, a later one clears k1, k2.
TEST_F(Detector, FrictionPassHandValues) {
    allocate(16, 4);
    set_pairs({pt_pair({0, 1, 2, 3}, 0.2f, 0.3f)});
    std::vector<float3> x_t = {{0.3f, 0.01f, 0.3f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    std::vector<float3> x = x_t;
    x[0] = x[0] + float3{0.05f, 0.0f, -0.02f};  // the point slides
    auto xb = upload(x), xtb = upload(x_t);
    auto mu = upload(std::vector<float>{0.2f, 0.4f, 0.0f, 0.0f});
    auto unused = upload(std::vector<float>(4, 0.0f));
    params->current_nonlinear_iter = 0;
    detector.device_process_collision_friction(stream, xb, xtb, mu, unused, unused);
    auto p = download(record.narrow_phase_list)[0];
    EXPECT_FLOAT_EQ(p.friction.w, 0.3f * 1.0f);  // mean of 0.2 and 0.4 times -k1
    // The first iteration already measures the slide since the step start: a
    // body started along its velocity starts sliding.
    EXPECT_NEAR(p.friction.x, 0.05f, 1e-7f);
    EXPECT_NEAR(p.friction.z, -0.02f, 1e-7f);
    EXPECT_EQ(p.coeffs.x, -1.0f);
    params->current_nonlinear_iter = 1;
    detector.device_process_collision_friction(stream, xb, xtb, mu, unused, unused);
    p = download(record.narrow_phase_list)[0];
    EXPECT_NEAR(p.friction.x, 0.05f, 1e-7f);
    EXPECT_NEAR(p.friction.z, -0.02f, 1e-7f);
    EXPECT_EQ(p.friction.w, 0.3f);
    EXPECT_EQ(p.coeffs.x, 0.0f);
    EXPECT_EQ(p.coeffs.y, 0.0f);
    // Friction energy lambda (s - eps/3) for s above eps, the tangential slide.
    detector.reset_energy(stream);
    auto d_hat = upload(std::vector<float>(4, 0.02f));
    auto faces = upload(std::vector<uint3>{{1, 2, 3}});
    detector.compute_contact_energy_from_iter_start_list(stream, xb, xtb, unused, unused, faces, d_hat, unused, mu,
                                                         1.0f);
    const auto [barrier, friction] = detector.download_energy(stream);
    EXPECT_EQ(barrier, 0.0f);  // k1 = 0: friction only
    const double s = std::hypot(0.05, 0.02);
    EXPECT_NEAR(friction, 0.3 * (s - 1e-4 / 3), 1e-6);
}

// A pair carries its slip into the next frame, cut to the sliding threshold,
// keyed by its vertex and the other side's object: found again on another face
// of that object, it keeps it. A pair the last frame did not have (after a
// clear) starts from zero slip, whatever the point did in the last frame.
TEST_F(Detector, PairsCarryTheirSlipIntoTheNextFrame) {
    struct Case {
        const char* name;
        float3 move;      // of the point over the first frame
        uint2 next_pair;  // the pair's primitives in the next frame
        bool clear;  // the next frame's pair is new to it
        float3 carried;
    };
    const float3 stick{3e-5f, 1e-5f, -2e-5f};
    const Case cases[] = {
        {"stuck", stick, {0, 0}, false, {3e-5f, 0.0f, -2e-5f}},  // the normal part is dropped
        {"slid", {2e-4f, 0.0f, 0.0f}, {0, 0}, false, {1e-4f, 0.0f, 0.0f}},
        {"other face", stick, {0, 1}, false, {3e-5f, 0.0f, -2e-5f}},
        {"new, after sticking", stick, {0, 0}, true, {}},
        {"new, after sliding", {2e-4f, 0.0f, 0.0f}, {0, 0}, true, {}},
    };
    // Near the origin, so that the positions resolve the slips to 1e-9 m.
    const std::vector<float3> x_t = {{0.01f, 0.01f, 0.02f}, {0, 0, 0}, {0.02f, 0, 0}, {0, 0, 0.02f}};
    auto mu = upload(std::vector<float>{0.2f, 0.4f, 0.0f, 0.0f});
    auto unused = upload(std::vector<float>(4, 0.0f));
    auto first_frame = [&](const std::vector<float3>& start, const std::vector<float3>& end, uint2 primitives) {
        set_pairs({pt_pair({0, 1, 2, 3}, 0.2f, 0.3f)});
        stream << record.narrow_phase_list_indices.view(0, 1).copy_from(std::vector<uint2>{primitives});
        params->current_nonlinear_iter = 0;
        auto xb = upload(end), xtb = upload(start);
        detector.device_process_collision_friction(stream, xb, xtb, mu, unused, unused);
        return std::pair{std::move(xb), std::move(xtb)};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        allocate(16, 4);
        std::vector<float3> x = x_t;
        x[0] = x[0] + c.move;
        {
            auto [xb, xtb] = first_frame(x_t, x, {0, 0});
            detector.record_friction_anchors(device, stream, xb, xtb);
        }
        if (c.clear) detector.clear_friction_anchors();
        // The next frame starts where the last one ended.
        auto [xb, xtb] = first_frame(x, x, c.next_pair);
        auto p = download(record.narrow_phase_list)[0];
        EXPECT_NEAR(p.friction.x, c.carried.x, 1e-8f);
        EXPECT_NEAR(p.friction.y, c.carried.y, 1e-8f);
        EXPECT_NEAR(p.friction.z, c.carried.z, 1e-8f);
        // Later iterations and the energy measure from the carried slip too.
        std::vector<float3> later = x;
        later[0] = later[0] + float3{1e-5f, 0.0f, 0.0f};
        auto lb = upload(later);
        params->current_nonlinear_iter = 1;
        detector.device_process_collision_friction(stream, lb, xtb, mu, unused, unused);
        p = download(record.narrow_phase_list)[0];
        EXPECT_NEAR(p.friction.x, c.carried.x + 1e-5f, 1e-8f);
        detector.reset_energy(stream);
        auto d_hat = upload(std::vector<float>(4, 0.02f));
        auto faces = upload(std::vector<uint3>{{1, 2, 3}});
        detector.compute_contact_energy_from_iter_start_list(stream, lb, xtb, unused, unused, faces, d_hat, unused,
                                                             mu, 1.0f);
        const double eps = 1e-4, s = std::hypot(double(c.carried.x) + 1e-5, double(c.carried.z));
        const double energy = 0.3 * (s < eps ? s * s / eps - s * s * s / (3 * eps * eps) : s - eps / 3);
        EXPECT_NEAR(detector.download_energy(stream).second, energy, 2e-3 * energy);
    }
    // Each record replaces the last whole: a pair that stuck, then slid,
    // carries the slide's slip (from the stuck slip on) into the frame after.
    allocate(16, 4);
    std::vector<float3> stuck = x_t, slid = x_t;
    stuck[0] = stuck[0] + stick;
    slid[0] = slid[0] + float3{2e-4f, 0.0f, 0.0f};
    for (const auto& end : {stuck, slid}) {
        auto [xb, xtb] = first_frame(x_t, end, {0, 0});
        detector.record_friction_anchors(device, stream, xb, xtb);
    }
    first_frame(x_t, x_t, {0, 0});
    const auto p = download(record.narrow_phase_list)[0];
    const float3 expected = Friction::ipc_barrier::slip_to_carry(float3{3e-5f + 2e-4f, 0.0f, -2e-5f}, 1e-4f);
    EXPECT_NEAR(p.friction.x, expected.x, 1e-8f);
    EXPECT_NEAR(p.friction.z, expected.z, 1e-8f);
}

// Barrier energy kappa A b(d - o, r_d) of a pair inside its range, over more
// than one block of pairs; zero outside the range.
TEST_F(Detector, ContactEnergyOverBlocks) {
    allocate(16, 300);
    std::vector<CollisionPairTemplate> pairs(300, pt_pair({0, 1, 2, 3}, 0.3f, 0.3f));
    set_pairs(pairs);
    std::vector<float3> x = {{0.3f, 0.006f, 0.4f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    auto xb = upload(x);
    auto d_hat = upload(std::vector<float>(4, 0.01f));
    auto offsets = upload(std::vector<float>(4, 0.001f));
    auto unused = upload(std::vector<float>(4, 0.0f));
    auto faces = upload(std::vector<uint3>{{1, 2, 3}});
    detector.reset_energy(stream);
    detector.compute_contact_energy_from_iter_start_list(stream, xb, xb, unused, unused, faces, d_hat, offsets,
                                                         unused, 5.0f);
    const double expected = 300 * 5.0 * ipc::barrier<double>(0.006 - 0.002, 0.01);
    EXPECT_NEAR(detector.download_energy(stream).first, expected, 1e-4 * expected);
    x[0].y = 0.013f;  // beyond o + r_d = 0.012
    xb = upload(x);
    detector.reset_energy(stream);
    detector.compute_contact_energy_from_iter_start_list(stream, xb, xb, unused, unused, faces, d_hat, offsets,
                                                         unused, 5.0f);
    EXPECT_EQ(detector.download_energy(stream).first, 0.0f);
    // Inside the shell the energy stays finite (the barrier's tangent line).
    x[0].y = 0.0015f;
    xb = upload(x);
    detector.reset_energy(stream);
    detector.compute_contact_energy_from_iter_start_list(stream, xb, xb, unused, unused, faces, d_hat, offsets,
                                                         unused, 5.0f);
    EXPECT_TRUE(std::isfinite(detector.download_energy(stream).first));
}

// The barrier energy measures the distance of the pair's primitives where
// they are, not of the points the pair was found with: a vertex that slid
// along the face and closed in on it (and an edge that slid along the other)
// was measured from its old closest point, beyond the contact range.
TEST_F(Detector, ContactEnergyMeasuresThePrimitivesWhereTheyAre) {
    allocate(16, 4);
    auto d_hat = upload(std::vector<float>(4, 0.01f));
    auto zero = upload(std::vector<float>(4, 0.0f));
    auto faces = upload(std::vector<uint3>{{1, 2, 3}});
    const auto energy = [&](const std::vector<float3>& x) {
        auto xb = upload(x);
        detector.reset_energy(stream);
        detector.compute_contact_energy_from_iter_start_list(stream, xb, xb, zero, zero, faces, d_hat, zero, zero, 5.0f);
        return double(detector.download_energy(stream).first);
    };
    // Found over (0.3, 0, 0.4) of the face (weights 0.3, 0.3); now 4 mm over (0.6, 0, 0.1).
    set_pairs({pt_pair({0, 1, 2, 3}, 0.3f, 0.3f)});
    const double pt = energy({{0.6f, 0.004f, 0.1f}, {0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
    EXPECT_NEAR(pt, 5.0 * ipc::barrier<double>(0.004, 0.01), 1e-3 * pt);
    // Edge (0, 1) found 5 mm over the middle of edge (2, 3); now 3 mm over it, 0.3 m along it.
    CollisionPairTemplate ee{};
    ee.indices = {0, 1, 2, 3};
    ee.normal = {0, 1, 0, 1};
    ee.coeffs = {-1.0f, 2.0f, 0.5f, 0.5f};
    ee.set_collision_type(CollisionPair::EE);
    set_pairs({ee});
    const double e = energy({{0.0f, 0.003f, 0.3f}, {1.0f, 0.003f, 0.3f}, {0.5f, 0.0f, -0.5f}, {0.5f, 0.0f, 0.5f}});
    EXPECT_NEAR(e, 5.0 * ipc::barrier<double>(0.003, 0.01), 1e-3 * e);
}

}  // namespace
}  // namespace qlt::contact_test
