/*
 * Runs the clear, fill, copy and block-scan kernels over uint lists on the host twin and on the
 * device shader, and holds both to the same expected values. On the device path a host vector is
 * uploaded, a kernel is dispatched on the stream, and the whole buffer is downloaded, so stray
 * writes outside the target range show up too. Scans with several blocks are checked by
 * properties, because the order in which blocks reserve their ranges is not fixed on the device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/prp_buffer_utils.h"
#include "Solver/CollisionDetector/untangling/prp/device/prp_device_shaders.h"
#include "tavra/fiber/parallel.h"

using tavra::compute::Buffer;

namespace {

struct PrpUtilsDevice {
    // The order of these members matters: the device is created from the context and the stream
    // from the device, as their initialisers run.
    tavra::compute::Context context;
    tavra::compute::Device device = context.create_device("cpu");
    tavra::compute::Stream stream = device.create_stream();
    qlt::DevicePRPPrecomputeShaders shaders;
    PrpUtilsDevice() {
        qlt::AsyncCompiler compiler{device};
        shaders.compile(compiler, nullptr);
    }
    Buffer<uint32_t> upload(const std::vector<uint32_t>& v) {
        // An empty list still gets a buffer of one element, whose content is left unset;
        // downloading it gives one element, not none.
        Buffer<uint32_t> b = device.create_buffer<uint32_t>(std::max<size_t>(v.size(), 1));
        if (!v.empty()) stream << b.copy_from(v);
        return b;
    }
    std::vector<uint32_t> download(const Buffer<uint32_t>& b) {
        std::vector<uint32_t> v(b.size());
        stream << b.copy_to(v);
        return v;
    }
};

enum class PrpPath { host, device };

// Counts, offsets and the counter after one scan on the given path.
struct PrpScanResult {
    // The whole counter list is kept, not just the scanned slot, so a test can see that the other
    // slots did not change.
    std::vector<uint32_t> offsets, counter;
};
// The counter is taken by value because the host twin advances it in place; the caller's list
// keeps its starting value for the next path.
PrpScanResult prp_scan(PrpPath path, PrpUtilsDevice& d, const std::vector<uint32_t>& counts,
                       std::vector<uint32_t> counter, uint32_t slot) {
    // The offsets start from a marker value, so an element the scan fails to write differs from
    // the small offsets expected.
    std::vector<uint32_t> offsets(counts.size(), 0xDEADBEEFu);
    if (path == PrpPath::host) {
        qlt::host_block_exclusive_scan_uint(counts, offsets, counter, slot);
        return {offsets, counter};
    }
    Buffer<uint32_t> c = d.upload(counts), o = d.upload(offsets), t = d.upload(counter);
    d.stream << d.shaders.shader_block_exclusive_scan_uint(c.view(), o.view(), t.view(), slot).dispatch(counts.size());
    return {d.download(o), d.download(t)};
}

}  // namespace

TEST(PrpBufferUtils, ClearFillAndCopyWriteExactlyTheirElements) {
    PrpUtilsDevice d;
    const std::vector<uint32_t> start{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    struct Case {
        const char* name;
        uint32_t first, count, value;  // view [first, first + count); value 0 clears
    };
    // For example, "fill middle" covers elements 2 to 6 and must give 9, 8, 42, 42, 42, 42, 42, 2,
    // 1, 0.
    const Case cases[] = {{"clear all", 0, 10, 0}, {"clear one of a larger buffer", 3, 1, 0},
                          {"fill all", 0, 10, 0xFFFFFFFFu}, {"fill middle", 2, 5, 42}};
    for (const Case& c : cases)
        for (PrpPath path : {PrpPath::host, PrpPath::device}) {
            std::vector<uint32_t> expected = start;
            std::fill(expected.begin() + c.first, expected.begin() + c.first + c.count, c.value);
            std::vector<uint32_t> got = start;
            if (path == PrpPath::host) {
                const std::span<uint32_t> view(got.data() + c.first, c.count);
                c.value == 0 ? qlt::host_clear_uint(view) : qlt::host_fill_uint(view, c.value);
            } else {
                Buffer<uint32_t> b = d.upload(start);
                // The kernel sees only this view and is dispatched over its count, so a nonzero
                // first checks that indices are relative to the view.
                const auto view = b.view(c.first, c.count);
                if (c.value == 0)
                    d.stream << d.shaders.shader_clear_uint(view).dispatch(c.count);
                else
                    d.stream << d.shaders.shader_fill_uint(view, c.value).dispatch(c.count);
                got = d.download(b);
            }
            EXPECT_EQ(got, expected) << c.name << (path == PrpPath::host ? " host" : " device");
        }

    // Copy: only the first count elements, whatever the thread count.
    std::vector<uint32_t> source(600);
    // The product wraps modulo 2^32, and since the multiplier is odd all 600 values differ; a
    // shifted copy cannot pass.
    for (uint32_t i = 0; i < source.size(); ++i) source[i] = i * 2654435761u;
    // The counts cover none, one, all, and both sides of 256.
    for (uint32_t count : {0u, 1u, 255u, 256u, 257u, 600u})
        for (PrpPath path : {PrpPath::host, PrpPath::device}) {
            std::vector<uint32_t> expected(600, 7u);
            std::copy_n(source.begin(), count, expected.begin());
            std::vector<uint32_t> got(600, 7u);
            if (path == PrpPath::host) {
                qlt::host_copy_uint(source, got, count);
            } else {
                Buffer<uint32_t> s = d.upload(source), t = d.upload(got);
                // The dispatch stays at 600 threads, so the count argument alone must stop the
                // rest: at count 1, elements 1 to 599 must remain 7.
                d.stream << d.shaders.shader_copy_uint(s.view(), t.view(), count).dispatch(600);
                got = d.download(t);
            }
            EXPECT_EQ(got, expected) << "count " << count << (path == PrpPath::host ? " host" : " device");
        }
}

TEST(PrpBufferUtils, BlockScanGivesInBlockPrefixesAndReservesOneRangePerBlock) {
    PrpUtilsDevice d;
    struct Case {
        const char* name;
        std::vector<uint32_t> counts, counter;
        uint32_t slot;
        std::vector<uint32_t> offsets, counter_after;
    };
    // In the second case slot 1 starts at 20, so counts 3, 0, 2, 5 give offsets 20, 23, 23, 25 and
    // leave 30 there, while 4 and 6 stay.
    const std::vector<Case> cases{
        {"one block", {3, 0, 2, 5}, {0}, 0, {0, 3, 3, 5}, {10}},
        {"other slot kept apart", {3, 0, 2, 5}, {4, 20, 6}, 1, {20, 23, 23, 25}, {4, 30, 6}},
        {"zero total still reserves", {0, 0, 0}, {5}, 0, {5, 5, 5}, {5}},
    };
    for (const Case& c : cases)
        for (PrpPath path : {PrpPath::host, PrpPath::device}) {
            const PrpScanResult r = prp_scan(path, d, c.counts, c.counter, c.slot);
            EXPECT_EQ(r.offsets, c.offsets) << c.name;
            EXPECT_EQ(r.counter, c.counter_after) << c.name;
        }

    // Two blocks with totals 4 and 6 from 100: either order of reservation,
    // contiguous within each block.
    std::vector<uint32_t> counts(300, 0);
    // Blocks hold 256 elements, so indices 0 and 10 fall in the first block and 256 and 299 in the
    // shorter second one.
    counts[0] = 1, counts[10] = 3, counts[256] = 2, counts[299] = 4;
    for (PrpPath path : {PrpPath::host, PrpPath::device}) {
        const PrpScanResult r = prp_scan(path, d, counts, {100}, 0);
        EXPECT_EQ(r.counter[0], 110u);
        const uint32_t a = r.offsets[0], b = r.offsets[256];
        EXPECT_TRUE((a == 100 && b == 104) || (a == 106 && b == 100)) << a << " " << b;
        if (path == PrpPath::host) EXPECT_EQ(b, 104u) << "the host takes blocks in order";
        for (uint32_t i = 0; i < 300; ++i) {
            const uint32_t base = i < 256 ? a : b;
            // The comparisons act as 0 or 1: at i = 11 the prefix is 1 + 3 = 4. The 4 at index 299
            // enters no prefix, being the last element, and shows only in the counter.
            const uint32_t prefix = i < 256 ? (i > 0) * 1 + (i > 10) * 3 : (i > 256) * 2;
            EXPECT_EQ(r.offsets[i], base + prefix) << i;
        }
    }
}

TEST(PrpBufferUtils, BlockScanRangesAreDisjointAndCoverTheSumWhateverTheTaskCount) {
    PrpUtilsDevice d;
    std::vector<uint32_t> counts(5000);
    // Counts run from 0 to 4 with a pattern that shifts every 300 elements; 5000 elements make 19
    // full blocks and one of 136.
    for (uint32_t i = 0; i < counts.size(); ++i) counts[i] = (i * 7u + i / 300u) % 5u;
    uint32_t sum = 0;
    for (uint32_t c : counts) sum += c;
    const PrpScanResult host = prp_scan(PrpPath::host, d, counts, {0}, 0);
    {
        // One task takes the blocks in order, as the host twin does.
        tavra::fiber::TaskLimit one_task(1);
        const PrpScanResult serial = prp_scan(PrpPath::device, d, counts, {0}, 0);
        EXPECT_EQ(serial.offsets, host.offsets);
        EXPECT_EQ(serial.counter, host.counter);
    }
    // With several tasks the blocks may reserve in any order, so the offsets are not compared with
    // the host's, only the ranges they form.
    for (size_t tasks : {2, 8}) {
        tavra::fiber::TaskLimit limit(tasks);
        const PrpScanResult r = prp_scan(PrpPath::device, d, counts, {0}, 0);
        EXPECT_EQ(r.counter[0], sum);
        // Every element's range [offset, offset + count) is disjoint from the
        // others and together they tile [0, sum).
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        // Elements with a zero count occupy nothing and may share an offset with a neighbour, so
        // they are left out of the tiling.
        for (uint32_t i = 0; i < counts.size(); ++i)
            if (counts[i] != 0) ranges.emplace_back(r.offsets[i], counts[i]);
        std::sort(ranges.begin(), ranges.end());
        uint32_t next = 0;
        for (auto [offset, count] : ranges) {
            // Equality catches both a gap and an overlap. The test stops at the first mismatch,
            // since later offsets would be compared with a wrong position.
            ASSERT_EQ(offset, next) << tasks << " tasks";
            next += count;
        }
        EXPECT_EQ(next, sum);
    }
}

TEST(PrpBufferUtilsDeathTest, ACopyCountBeyondTheSourceOrTheDestinationIsFatal) {
    PrpUtilsDevice d;
    std::vector<uint32_t> source(8, 1u), destination(8, 0u);
    // Each host case makes just one side too short, so the source and destination bounds are
    // tested separately.
    EXPECT_DEATH(qlt::host_copy_uint(std::span<const uint32_t>(source).first(4), destination, 5),
                 "PRP host copy of 5 elements from a source of 4 into a destination of 8");
    EXPECT_DEATH(qlt::host_copy_uint(source, std::span<uint32_t>(destination).first(3), 4),
                 "PRP host copy of 4 elements from a source of 8 into a destination of 3");
    // The buffer holds 8 elements but the source view only 4, so the count must be checked against
    // the view.
    Buffer<uint32_t> s = d.upload(source), t = d.upload(destination);
    EXPECT_DEATH(d.stream << d.shaders.shader_copy_uint(s.view(0, 4), t.view(), 5).dispatch(8),
                 "PRP copy count exceeds its source or destination");
}
