#include "Solver/CollisionDetector/narrow_phase/object_residual.h"

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace qlt {
namespace {

namespace res = object_residual;
using tavra::float3;

// Two objects, the second one that cannot move; one unit of force is 2 N,
// one of torque 2 N m about the centre (1, 0, 0).
std::vector<res::ObjectScale> two_objects() { return {{float3{1, 0, 0}, 0.5f, 0.5f}, {float3{}, 0.0f, 0.0f}}; }

// The sums are the same bits in any order of the contacts, and balanced up
// to one unit of force and of torque.
TEST(ObjectResidual, SumsDoNotDependOnTheOrderOfTheContacts) {
    const auto scales = two_objects();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::array<float3, 2>> misses(500);
    for (auto& m : misses) m = {float3{u(rng), u(rng), u(rng)}, float3{1e-3f * u(rng), 1e-3f * u(rng), 0.0f}};
    const auto sums = [&] {
        std::vector<uint64_t> s(2 * res::sums_per_object, 0u);
        for (const auto& m : misses) res::add_miss(s, scales, 0, m[0], m[1]);
        return s;
    };
    const std::vector<uint64_t> forward = sums();
    std::reverse(misses.begin(), misses.end());
    EXPECT_EQ(sums(), forward);
    std::shuffle(misses.begin(), misses.end(), rng);
    EXPECT_EQ(sums(), forward);
}

TEST(ObjectResidual, BalancedWithinOneUnitOfForceAndOfTorque) {
    const auto scales = two_objects();
    struct Case {
        const char* name;
        float3 at, force;
        bool balanced;
    };
    const Case cases[] = {
        {"a force of 1.9 N at the centre", {1, 0, 0}, {0, 1.9f, 0}, true},
        {"a force of 2.1 N at the centre", {1, 0, 0}, {0, 2.1f, 0}, false},
        {"1.2 N at 2 m from the centre: 2.4 N m", {1, 0, 2}, {0, 1.2f, 0}, false},
        {"a saturated force", {1, 0, 0}, {0, 1e30f, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> s(2 * res::sums_per_object, 0u);
        res::add_miss(s, scales, 0, c.at, c.force);
        EXPECT_EQ(res::balanced(s.data()), c.balanced);
        // An object that cannot move keeps its sums at zero.
        res::add_miss(s, scales, 1, c.at, c.force);
        EXPECT_TRUE(res::balanced(s.data() + res::sums_per_object));
    }
    // One unit of force moves an object of mass m a hundredth of h over a step of h.
    EXPECT_NEAR(res::force_unit(0.5f, 0.01f), 0.5f, 1e-7f);
    // Misses of opposite sign cancel.
    std::vector<uint64_t> s(2 * res::sums_per_object, 0u);
    res::add_miss(s, scales, 0, float3{1, 0, 0}, float3{0, 5.0f, 0});
    res::add_miss(s, scales, 0, float3{1, 0, 0}, float3{0, -4.5f, 0});
    EXPECT_TRUE(res::balanced(s.data()));
}

}  // namespace
}  // namespace qlt
