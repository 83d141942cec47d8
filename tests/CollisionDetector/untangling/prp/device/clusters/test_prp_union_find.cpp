/*
 * Checks the connected-component kernels against small hand-written tables: parent initialisation,
 * the parent pass, the convergence check and the union of two hits. The first three run on the
 * paths that for_each_prp_path offers, where Binder::host picks the host twin or the shader
 * dispatch, and results are compared only after bind.sync(). The union is called directly on host
 * vectors, so that test needs no device.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Solver/CollisionDetector/untangling/prp/device/clusters/prp_union_find.h"
#include "tests/CollisionDetector/untangling/prp/device/prp_kernel_paths.h"

using namespace qlt;
using namespace qlt::prp_kernel_test;

namespace {

template <typename Binder>
void prp_parent_pass(PrpKernelDevice& d, Binder& bind, std::vector<uint32_t>& parent,
                     const std::vector<uint32_t>& converged, uint32_t count) {
    const auto p = bind(parent);
    const auto c = bind(converged);
    if constexpr (Binder::host)
        host_cc_parent_pass(p, c, count);
    else
        d.stream << d.shaders.shader_cc_parent_pass(p, c, count).dispatch(count);
    // The test passes converged as a temporary vector, so the work on it must be finished before
    // this returns and parent is compared.
    bind.sync();
}

}  // namespace

TEST(PrpUnionFind, InitPointsEveryHitAtItselfAndThePassAtItsRootUnlessConverged) {
    PrpKernelDevice d;
    struct Case {
        const char* name;
        std::vector<uint32_t> parent;
        uint32_t converged;
        std::vector<uint32_t> expected;
    };
    // In "two trees" entry 6 walks 5, 4, 2 and stops at 2, which is its own parent. In "broken
    // parent" entry 2 walks 1, then 9, which is past the 4 entries, so 9 is stored.
    const std::vector<Case> cases{
        {"chain", {0, 0, 1, 2}, 0, {0, 0, 0, 0}},
        {"converged leaves it", {0, 0, 1, 2}, 1, {0, 0, 1, 2}},
        {"two trees", {0, 0, 2, 1, 2, 4, 5}, 0, {0, 0, 2, 0, 2, 2, 2}},
        // A parent outside the hits ends the walk there: the root statistics
        // report it.
        {"broken parent", {0, 9, 1, 3}, 0, {0, 9, 9, 3}},
    };
    for_each_prp_path(d, [&](auto& bind) {
        const char* path = std::remove_reference_t<decltype(bind)>::name;
        for (const Case& c : cases) {
            std::vector<uint32_t> parent = c.parent;
            prp_parent_pass(d, bind, parent, {c.converged}, uint32_t(parent.size()));
            EXPECT_EQ(parent, c.expected) << path << " " << c.name;
        }
        // Init over the first 700 of 800 entries.
        std::vector<uint32_t> parent(800, 5u), expected(800, 5u);
        // The last 100 entries must keep their 5, which shows that init writes nothing past its
        // count.
        std::iota(expected.begin(), expected.begin() + 700, 0u);
        const auto p = bind(parent);
        if constexpr (std::remove_reference_t<decltype(bind)>::host)
            host_cc_parent_init(p, 700);
        else
            d.stream << d.shaders.shader_cc_parent_init(p, 700).dispatch(700);
        bind.sync();
        EXPECT_EQ(parent, expected) << path;
    });
}

TEST(PrpUnionFind, TheConvergenceCheckTurnsAnIterationWithoutChangeIntoConvergedAndClearsChanged) {
    PrpKernelDevice d;
    struct Case {
        uint32_t changed, converged, changed_after, converged_after;
    };
    // Any nonzero changed, such as 5, leaves converged at 0. Once set, converged stays 1 even if
    // changed is set again.
    const Case cases[] = {{5, 0, 0, 0}, {1, 1, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}};
    for_each_prp_path(d, [&](auto& bind) {
        for (const Case& c : cases) {
            std::vector<uint32_t> changed{c.changed}, converged{c.converged};
            const auto a = bind(changed);
            const auto b = bind(converged);
            if constexpr (std::remove_reference_t<decltype(bind)>::host)
                host_cc_convergence_check(a, b);
            else
                d.stream << d.shaders.shader_cc_convergence_check(a, b).dispatch(1);
            bind.sync();
            EXPECT_EQ(changed[0], c.changed_after) << c.changed << " " << c.converged;
            EXPECT_EQ(converged[0], c.converged_after) << c.changed << " " << c.converged;
        }
    });
}

TEST(PrpUnionFind, UnionsHookTheLargerRootUnderTheSmallerAndReportOnlyALoweredParent) {
    struct Case {
        const char* name;
        std::vector<uint32_t> parent;
        uint32_t a, b;
        std::vector<uint32_t> expected;
        uint32_t changed;
    };
    // For hits 1 and 3 of {0, 0, 2, 2} the roots are 0 and 2, so parent[2] becomes 0 while entry 3
    // still points at 2: the union hooks roots and compresses no path. Parent 7 lies outside the
    // three entries, so nothing is hooked or reported.
    const std::vector<Case> cases{
        {"two roots", {0, 1, 2, 3}, 3, 1, {0, 1, 2, 1}, 1},
        {"through chains", {0, 0, 2, 2}, 1, 3, {0, 0, 0, 2}, 1},
        {"one tree already", {0, 0, 1, 2}, 3, 2, {0, 0, 1, 2}, 0},
        {"invalid root", {0, 7, 2}, 1, 2, {0, 7, 2}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> parent = c.parent, changed{0};
        cc_union_hits(std::span<uint32_t>(parent), std::span<uint32_t>(changed), c.a, c.b, uint32_t(parent.size()));
        EXPECT_EQ(parent, c.expected) << c.name;
        EXPECT_EQ(changed[0], c.changed) << c.name;
    }
}
