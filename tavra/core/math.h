/*
 * Two macros generate scalar and vector pairs of the standard functions and are undefined after
 * use; handwritten templates add clamping, interpolation, selection, products and reductions.
 * Vector forms mostly go through detail::generate, which is given a function of the lane index.
 * The later functions build on the earlier ones: clamp on min and max, length on dot, normalize on
 * length. A change to how a lower one treats NaN or overflow therefore shows in those above it.
 */
#pragma once
// Math for kernels and host code alike: every function has a scalar form and a
// componentwise vector form built from it, so the two never disagree.
#include <cmath>

#include "tavra/core/matrix.h"

namespace tavra {

// The arithmetic constraint keeps the scalar form from accepting a Vector. The vector form takes
// its lane type from the scalar result, not from T, so isnan on a float vector gives a bool
// vector.
#define TAVRA_UNARY_FN(name, expr)                                                                 \
    template <typename T>                                                                          \
        requires std::is_arithmetic_v<T>                                                           \
    inline auto name(T x) { return expr; }                                                         \
    template <typename T, size_t N>                                                                \
    inline auto name(const Vector<T, N>& v) {                                                      \
        using R = decltype(name(v[0]));                                                            \
        return detail::generate<R, N>([&](size_t i) { return name(v[i]); });                       \
    }
// For integers the std overloads compute in double, so sqrt of an int vector has double lanes.
TAVRA_UNARY_FN(sqrt, std::sqrt(x))
TAVRA_UNARY_FN(rsqrt, static_cast<T>(1) / std::sqrt(x))
TAVRA_UNARY_FN(abs, std::abs(x))
TAVRA_UNARY_FN(floor, std::floor(x))
TAVRA_UNARY_FN(ceil, std::ceil(x))
TAVRA_UNARY_FN(round, std::round(x))
TAVRA_UNARY_FN(exp, std::exp(x))
TAVRA_UNARY_FN(log, std::log(x))
TAVRA_UNARY_FN(sin, std::sin(x))
TAVRA_UNARY_FN(cos, std::cos(x))
TAVRA_UNARY_FN(tan, std::tan(x))
TAVRA_UNARY_FN(asin, std::asin(x))
TAVRA_UNARY_FN(acos, std::acos(x))
TAVRA_UNARY_FN(atan, std::atan(x))
TAVRA_UNARY_FN(isnan, std::isnan(x))
TAVRA_UNARY_FN(isinf, std::isinf(x))
TAVRA_UNARY_FN(isfinite, std::isfinite(x))
TAVRA_UNARY_FN(sign, static_cast<T>((x > T(0)) - (x < T(0))))
#undef TAVRA_UNARY_FN

#define TAVRA_BINARY_FN(name, expr)                                                                \
    template <typename T>                                                                          \
        requires std::is_arithmetic_v<T>                                                           \
    inline T name(T x, std::type_identity_t<T> y) { return expr; }                                 \
    template <typename T, size_t N>                                                                \
    inline Vector<T, N> name(const Vector<T, N>& a, const Vector<T, N>& b) {                       \
        return detail::generate<T, N>([&](size_t i) { return name(a[i], b[i]); });                 \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    inline Vector<T, N> name(const Vector<T, N>& a, std::type_identity_t<T> s) {                   \
        return detail::generate<T, N>([&](size_t i) { return name(a[i], s); });                    \
    }
// min/max as selects with strict comparisons, as kernels compute them: a NaN
// second argument is not propagated by min(x, NaN) (returns x).
TAVRA_BINARY_FN(min, y < x ? y : x)
TAVRA_BINARY_FN(max, y > x ? y : x)
TAVRA_BINARY_FN(pow, std::pow(x, y))
TAVRA_BINARY_FN(atan2, std::atan2(x, y))
TAVRA_BINARY_FN(fmod, std::fmod(x, y))
#undef TAVRA_BINARY_FN

template <typename T>
    requires std::is_arithmetic_v<T>
inline T clamp(T x, std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
    // The upper bound is applied last, so it wins when lo > hi: clamp(5, 3, 1) gives max(5, 3) =
    // 5, then min(5, 1) = 1. Through the strict comparisons a NaN x stays NaN, while a NaN bound
    // is ignored.
    return min(max(x, lo), hi);
}
template <typename T, size_t N>
inline Vector<T, N> clamp(const Vector<T, N>& x, const Vector<T, N>& lo, const Vector<T, N>& hi) {
    return min(max(x, lo), hi);
}
// type_identity_t keeps the bounds out of deduction, so integer literals can bound a float vector.
template <typename T, size_t N>
inline Vector<T, N> clamp(const Vector<T, N>& x, std::type_identity_t<T> lo,
                          std::type_identity_t<T> hi) {
    return min(max(x, lo), hi);
}

// For floating-point types the product is not rounded before the addition, so the last bits can
// differ from a * b + c.
template <typename T>
    requires std::is_arithmetic_v<T>
inline T fma(T a, std::type_identity_t<T> b, std::type_identity_t<T> c) { return std::fma(a, b, c); }
template <typename T, size_t N>
inline Vector<T, N> fma(const Vector<T, N>& a, const Vector<T, N>& b, const Vector<T, N>& c) {
    return detail::generate<T, N>([&](size_t i) { return std::fma(a[i], b[i], c[i]); });
}
// t is not limited to [0, 1]; values outside it extrapolate. lerp(2.0f, 6.0f, 0.25f) is 2 + 4 *
// 0.25 = 3. At t = 1 rounding can miss b: from 1e8f to 1.0f the difference rounds to -1e8, and the
// result is 0.
template <typename T>
inline T lerp(T a, T b, float t) { return a + (b - a) * t; }

// select(f, t, cond) = cond ? t : f, componentwise for vectors.
template <typename T>
constexpr T select(const T& f, const T& t, bool cond) { return cond ? t : f; }
// Each lane chooses by its own condition; a single bool picks one whole vector through the form
// above. Both candidates are computed before the call, so select does not guard an operation that
// must not run.
template <typename T, size_t N>
constexpr Vector<T, N> select(const Vector<T, N>& f, const Vector<T, N>& t, const Vector<bool, N>& c) {
    return detail::generate<T, N>([&](size_t i) { return c[i] ? t[i] : f[i]; });
}

template <typename T, size_t N>
constexpr T dot(const Vector<T, N>& a, const Vector<T, N>& b) {
    // Seeding with lane 0 means N must be at least 1. The sum is kept in T, so integer lanes can
    // overflow.
    T s = a[0] * b[0];
    for (size_t i = 1; i < N; i++) s += a[i] * b[i];
    return s;
}
// Order matters, since swapping the arguments flips the sign: (1, 0, 0) with (0, 1, 0) gives (0,
// 0, 1).
template <typename T>
constexpr Vector<T, 3> cross(const Vector<T, 3>& a, const Vector<T, 3>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Enough for comparing distances without a square root, as long as the other side is squared too.
template <size_t N>
constexpr float length_squared(const Vector<float, N>& v) { return dot(v, v); }
// The squares are formed in float, so a component above about 1.8e19 makes the length infinite
// even though the true length would fit.
template <size_t N>
inline float length(const Vector<float, N>& v) { return std::sqrt(dot(v, v)); }
template <size_t N>
inline float distance(const Vector<float, N>& a, const Vector<float, N>& b) { return length(a - b); }
// The vector must not be zero: its length 0 gives a factor of infinity, and 0 * infinity makes
// each lane NaN.
template <size_t N>
inline Vector<float, N> normalize(const Vector<float, N>& v) { return v * (1.0f / length(v)); }

template <typename T, size_t N>
constexpr T reduce_sum(const Vector<T, N>& v) {
    T s = v[0];
    for (size_t i = 1; i < N; i++) s += v[i];
    return s;
}
template <typename T, size_t N>
constexpr T reduce_min(const Vector<T, N>& v) {
    T s = v[0];
    // A NaN in a later lane loses the comparison and is skipped, but one in lane 0 stays: (3, NaN,
    // 1) gives 1 and (NaN, 1, 2) gives NaN. reduce_max follows the same rule.
    for (size_t i = 1; i < N; i++) s = v[i] < s ? v[i] : s;
    return s;
}
template <typename T, size_t N>
constexpr T reduce_max(const Vector<T, N>& v) {
    T s = v[0];
    for (size_t i = 1; i < N; i++) s = v[i] > s ? v[i] : s;
    return s;
}

}  // namespace tavra
