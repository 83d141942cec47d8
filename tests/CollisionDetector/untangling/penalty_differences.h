#pragma once
// The untangling penalties' assembled terms against finite differences of the
// penalty itself, in double: the right-hand side against minus the central
// difference of the gradient at dx = 0, and a^T H b for random a, b against
// the mixed central difference, with H b from the host and the device product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tavra/core/vector.h"

namespace qlt::untangling_test {

// penalty(dx): the energy at a per-vertex displacement of 3 V doubles;
// apply(b, device): the assembled diagonal plus off-diagonal product H b.
template <typename Penalty, typename Apply>
void expect_terms_match_penalty_differences(const std::vector<tavra::float3>& rhs, Penalty&& penalty,
                                            Apply&& apply, unsigned seed, int trials) {
    const uint32_t V = uint32_t(rhs.size());
    const double h = 1e-4;
    std::vector<double> dx(3 * V, 0.0);
    double scale = 0.0;
    for (const tavra::float3& b : rhs) scale = std::max(scale, double(tavra::length(b)));
    ASSERT_GT(scale, 0.0);
    for (uint32_t k = 0; k < 3 * V; k++) {
        dx[k] = h;
        const double ep = penalty(dx);
        dx[k] = -h;
        const double em = penalty(dx);
        dx[k] = 0.0;
        EXPECT_NEAR(rhs[k / 3][k % 3], -(ep - em) / (2 * h), 1e-4 * scale)
            << "dof " << k / 3 << " component " << k % 3;
    }

    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> r(-1.0f, 1.0f);
    for (int trial = 0; trial < trials; trial++) {
        std::vector<tavra::float3> a(V), b(V);
        for (uint32_t v = 0; v < V; v++) a[v] = {r(rng), r(rng), r(rng)}, b[v] = {r(rng), r(rng), r(rng)};
        auto at = [&](double sa, double sb) {
            std::vector<double> s(3 * V);
            for (uint32_t k = 0; k < 3 * V; k++) s[k] = sa * a[k / 3][k % 3] + sb * b[k / 3][k % 3];
            return penalty(s);
        };
        const double hh = 1e-3;
        const double fd = (at(hh, hh) - at(hh, -hh) - at(-hh, hh) + at(-hh, -hh)) / (4 * hh * hh);
        for (bool device : {false, true}) {
            const std::vector<tavra::float3> hb = apply(b, device);
            double prod = 0.0;
            for (uint32_t v = 0; v < V; v++) prod += double(tavra::dot(a[v], hb[v]));
            EXPECT_NEAR(prod, fd, 1e-4 * std::abs(fd) + 1e-6) << "trial " << trial << (device ? " device" : " host");
        }
    }
}

}  // namespace qlt::untangling_test
