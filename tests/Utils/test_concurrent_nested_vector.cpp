#include "Solver/Utils/concurrent_nested_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Solver/Utils/cpu_parallel.h"

namespace qlt {
namespace {

// Many tasks append to few buckets (heavy lock contention) and to many
// buckets; every bucket ends up with exactly its values, in some order.
TEST(ConcurrentNestedVector, ConcurrentAppendsKeepEveryValueInItsBucket) {
    constexpr uint32_t n = 200000;
    for (uint32_t buckets : {1u, 3u, 1000u}) {
        SCOPED_TRACE(buckets);
        ConcurrentNestedVector<uint32_t> v(buckets);
        CpuParallel::parallel_for(0, n, [&](uint32_t i) {
            v.push_back(i % buckets, i);
            v.push_back((i * 7 + 1) % buckets, ~i);
        }, 64);
        std::vector<std::vector<uint32_t>> expect(buckets);
        for (uint32_t i = 0; i < n; ++i) {
            expect[i % buckets].push_back(i);
            expect[(i * 7 + 1) % buckets].push_back(~i);
        }
        auto got = v.take_buckets();
        ASSERT_EQ(got.size(), buckets);
        for (uint32_t b = 0; b < buckets; ++b) {
            std::sort(got[b].begin(), got[b].end());
            std::sort(expect[b].begin(), expect[b].end());
            ASSERT_EQ(got[b], expect[b]) << "bucket " << b;
        }
    }
}

TEST(ConcurrentNestedVector, BucketsCanBeReadAndRewrittenByIndex) {
    ConcurrentNestedVector<int> v(2);
    v.push_back(1, 4);
    v.push_back(1, 2);
    v[1].push_back(9);
    std::sort(v[1].begin(), v[1].end());
    EXPECT_EQ(v[1], (std::vector<int>{2, 4, 9}));
    EXPECT_TRUE(v[0].empty());
    EXPECT_EQ(v.size(), 2u);
}

TEST(ConcurrentNestedVectorDeathTest, IndexOutOfRangeIsFatal) {
    ConcurrentNestedVector<int> none(0);
    EXPECT_DEATH(none.push_back(0, 1), "ConcurrentNestedVector index 0 out of range 0\\.");
    ConcurrentNestedVector<int> four(4);
    EXPECT_DEATH(four.push_back(4, 1), "ConcurrentNestedVector index 4 out of range 4\\.");
    EXPECT_DEATH(four[7], "ConcurrentNestedVector index 7 out of range 4\\.");
    four.push_back(3, 1);
    EXPECT_EQ(four.take_buckets().size(), 4u);
    // Once the buckets are moved out, appends are refused instead of writing
    // into a moved-from list.
    EXPECT_DEATH(four.push_back(3, 1), "ConcurrentNestedVector index 3 out of range 0\\.");
}

}  // namespace
}  // namespace qlt
