/*
 * Defines vectors of two, three and four lanes with componentwise operators that follow kernel
 * syntax. Arithmetic, bitwise and comparison operators pass a per-lane lambda to detail::generate,
 * which builds the result in one constructor call. Comparisons yield bool vectors, which all(),
 * any() and none() reduce to a single bool. The macros stamp out the operator families and the
 * make_ functions and are undefined right after use. Static assertions pin the sizes and
 * alignments that the device layout depends on.
 */
#pragma once
// Value types shared by kernels and host code. Layouts match the device:
// 3-vectors occupy four lanes (16 bytes for 32-bit lanes) and their padding lane
// is always zero, so records hash and upload byte for byte.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace tavra {

using uint = uint32_t;
using ushort = uint16_t;
using ulong = uint64_t;

// Declared without a body, so a lane count other than the 2, 3 and 4 specialised below does not
// compile when a vector of it is created.
template <typename T, size_t N>
struct Vector;

// Aligned to its full size, two lanes, which is stricter than the alignment of T alone: a float2
// sits on 8-byte boundaries.
template <typename T>
struct alignas(sizeof(T) * 2) Vector<T, 2> {
    T x{}, y{};
    constexpr Vector() = default;
    constexpr Vector(T x_, T y_) : x(x_), y(y_) {}
    // Explicit, so a scalar does not turn into a vector unnoticed in an assignment or a call;
    // broadcasting has to be spelled out, as in float2{1.0f} or make_float2(1.0f).
    constexpr explicit Vector(T s) : x(s), y(s) {}
    // Counts lanes from x, so i must be below the lane count. There is no range check.
    constexpr T& operator[](size_t i) { return (&x)[i]; }
    constexpr const T& operator[](size_t i) const { return (&x)[i]; }
};

// Aligned to four lanes although three are used, so elements of a float3 array are 16 bytes apart.
// The fourth lane is a named member rather than compiler padding, which gives it a defined value.
template <typename T>
struct alignas(sizeof(T) * 4) Vector<T, 3> {
    T x{}, y{}, z{};
    constexpr Vector() = default;
    // Does not mention padding, which therefore takes its own initializer, zero. Results of
    // detail::generate come through here and so keep the zero lane.
    constexpr Vector(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    constexpr explicit Vector(T s) : x(s), y(s), z(s) {}
    constexpr T& operator[](size_t i) { return (&x)[i]; }
    constexpr const T& operator[](size_t i) const { return (&x)[i]; }
    constexpr Vector<T, 2> xy() const { return {x, y}; }

    // The fourth lane of the 16-byte storage. Public so that the type is
    // standard-layout (arrays of it can be viewed in place as N x 4 lanes);
    // it stays zero: copies carry it, no operation writes it.
    T padding{};
};

template <typename T>
struct alignas(sizeof(T) * 4) Vector<T, 4> {
    T x{}, y{}, z{}, w{};
    constexpr Vector() = default;
    constexpr Vector(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}
    constexpr explicit Vector(T s) : x(s), y(s), z(s), w(s) {}
    constexpr T& operator[](size_t i) { return (&x)[i]; }
    constexpr const T& operator[](size_t i) const { return (&x)[i]; }
    constexpr Vector<T, 2> xy() const { return {x, y}; }
    // Drops w. The result is built from three values, so its padding is zero and does not inherit
    // w.
    constexpr Vector<T, 3> xyz() const { return {x, y, z}; }
};

using float2 = Vector<float, 2>;
using float3 = Vector<float, 3>;
using float4 = Vector<float, 4>;
using int2 = Vector<int, 2>;
using int3 = Vector<int, 3>;
using int4 = Vector<int, 4>;
using uint2 = Vector<uint, 2>;
using uint3 = Vector<uint, 3>;
using uint4 = Vector<uint, 4>;
using bool2 = Vector<bool, 2>;
using bool3 = Vector<bool, 3>;
using bool4 = Vector<bool, 4>;

static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(float3) == 16 && alignof(float3) == 16);
static_assert(sizeof(uint3) == 16 && alignof(uint3) == 16);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
// Standard layout and trivial copying are what allow these vectors to be copied as raw bytes.
// Adding a private lane or a user-written copy constructor would break one of the two.
static_assert(std::is_standard_layout_v<float3> && std::is_standard_layout_v<uint3> &&
              std::is_trivially_copyable_v<float3>);

template <typename>
struct is_vector : std::false_type {};
template <typename T, size_t N>
struct is_vector<Vector<T, N>> : std::true_type {};
// Strips const, volatile and references first, so is_vector_v<const float3&> is true while the
// bare is_vector<const float3&> is false.
template <typename T>
inline constexpr bool is_vector_v = is_vector<std::remove_cvref_t<T>>::value;

namespace detail {
// Builds a vector from f(i) for every lane; every componentwise operation is this loop.
// Built in one constructor call rather than lane by lane through operator[], so
// that the compiler keeps the lanes in registers.
template <typename T, size_t N, typename F>
constexpr Vector<T, N> generate(F&& f) {
    // Expands f(0), f(1) and so on into the constructor's braces, which evaluates them from left
    // to right. The cast is needed because small integer types are promoted to int and braces
    // refuse the narrowing back. It also fixes the wrap-around: for ushort lanes, 65535 + 1 is
    // 65536 as int and becomes 0.
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return Vector<T, N>{static_cast<T>(f(I))...};
    }(std::make_index_sequence<N>{});
}
}  // namespace detail

// Arithmetic: vector-vector, vector-scalar and scalar-vector, componentwise.
#define TAVRA_VECTOR_BINARY_OP(op)                                                                 \
    template <typename T, size_t N>                                                                \
    constexpr Vector<T, N> operator op(const Vector<T, N>& a, const Vector<T, N>& b) {             \
        return detail::generate<T, N>([&](size_t i) { return a[i] op b[i]; });                     \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    constexpr Vector<T, N> operator op(const Vector<T, N>& a, std::type_identity_t<T> s) {         \
        return detail::generate<T, N>([&](size_t i) { return a[i] op s; });                        \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    constexpr Vector<T, N> operator op(std::type_identity_t<T> s, const Vector<T, N>& a) {         \
        return detail::generate<T, N>([&](size_t i) { return s op a[i]; });                        \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    constexpr Vector<T, N>& operator op##=(Vector<T, N>& a, const Vector<T, N>& b) {               \
        return a = a op b;                                                                         \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    constexpr Vector<T, N>& operator op##=(Vector<T, N>& a, std::type_identity_t<T> s) {           \
        return a = a op s;                                                                         \
    }
// Each use creates three binary forms and two compound ones. The scalar parameter is a
// std::type_identity_t, so T is deduced from the vector alone and the scalar is converted to it:
// float3 * 2 works, while int3 * 1.5f multiplies by 1. The compound forms compute the whole result
// before assigning, so v += v is well defined. Bodies are instantiated on use, so operators such
// as % on float lanes fail to compile when called, not here.
TAVRA_VECTOR_BINARY_OP(+)
TAVRA_VECTOR_BINARY_OP(-)
TAVRA_VECTOR_BINARY_OP(*)
TAVRA_VECTOR_BINARY_OP(/)
TAVRA_VECTOR_BINARY_OP(%)
TAVRA_VECTOR_BINARY_OP(&)
TAVRA_VECTOR_BINARY_OP(|)
TAVRA_VECTOR_BINARY_OP(^)
TAVRA_VECTOR_BINARY_OP(<<)
TAVRA_VECTOR_BINARY_OP(>>)
#undef TAVRA_VECTOR_BINARY_OP

template <typename T, size_t N>
constexpr Vector<T, N> operator-(const Vector<T, N>& a) {
    // Unsigned lanes wrap: negating a uint lane of 1 gives 4294967295.
    return detail::generate<T, N>([&](size_t i) { return -a[i]; });
}
template <typename T, size_t N>
constexpr Vector<T, N> operator+(const Vector<T, N>& a) { return a; }
template <typename T, size_t N>
constexpr Vector<T, N> operator~(const Vector<T, N>& a) {
    // For lanes narrower than int the complement is computed as int and cast back: a ushort 0
    // becomes -1 and then 65535.
    return detail::generate<T, N>([&](size_t i) { return ~a[i]; });
}
// Restricted to bool vectors, the type that the comparisons return, so it negates a mask lane by
// lane.
template <size_t N>
constexpr Vector<bool, N> operator!(const Vector<bool, N>& a) {
    return detail::generate<bool, N>([&](size_t i) { return !a[i]; });
}

// Comparisons are componentwise and give bool vectors, as in kernels; use all()/any().
#define TAVRA_VECTOR_COMPARE_OP(op)                                                                \
    template <typename T, size_t N>                                                                \
    constexpr Vector<bool, N> operator op(const Vector<T, N>& a, const Vector<T, N>& b) {          \
        return detail::generate<bool, N>([&](size_t i) { return a[i] op b[i]; });                  \
    }                                                                                              \
    template <typename T, size_t N>                                                                \
    constexpr Vector<bool, N> operator op(const Vector<T, N>& a, std::type_identity_t<T> s) {      \
        return detail::generate<bool, N>([&](size_t i) { return a[i] op s; });                     \
    }
// A result such as a == b is a vector with no conversion to bool, so it cannot stand in an if
// without all() or any(). The scalar goes on the right, since there is no scalar-first form here.
// As overloaded operators, && and || evaluate both operands: the right side is not skipped when
// the left one already decides.
TAVRA_VECTOR_COMPARE_OP(==)
TAVRA_VECTOR_COMPARE_OP(!=)
TAVRA_VECTOR_COMPARE_OP(<)
TAVRA_VECTOR_COMPARE_OP(<=)
TAVRA_VECTOR_COMPARE_OP(>)
TAVRA_VECTOR_COMPARE_OP(>=)
TAVRA_VECTOR_COMPARE_OP(&&)
TAVRA_VECTOR_COMPARE_OP(||)
#undef TAVRA_VECTOR_COMPARE_OP

template <size_t N>
constexpr bool all(const Vector<bool, N>& v) {
    // Stops at the first false lane.
    for (size_t i = 0; i < N; i++)
        if (!v[i]) return false;
    return true;
}
template <size_t N>
constexpr bool any(const Vector<bool, N>& v) {
    // Stops at the first true lane; none() is the negation of this result.
    for (size_t i = 0; i < N; i++)
        if (v[i]) return true;
    return false;
}
template <size_t N>
constexpr bool none(const Vector<bool, N>& v) { return !any(v); }

// make_<type><N>: from components, a broadcast scalar, another lane type, or a
// shorter vector plus trailing components; make_<type>3 of a 4-vector takes xyz.
#define TAVRA_MAKE_VECTOR(T)                                                                       \
    constexpr Vector<T, 2> make_##T##2(T x, T y) { return {x, y}; }                                \
    constexpr Vector<T, 2> make_##T##2(T s) { return Vector<T, 2>{s}; }                            \
    template <typename U, size_t M>                                                                \
        requires(M >= 2)                                                                           \
    constexpr Vector<T, 2> make_##T##2(const Vector<U, M>& v) {                                    \
        return {static_cast<T>(v.x), static_cast<T>(v.y)};                                         \
    }                                                                                              \
    constexpr Vector<T, 3> make_##T##3(T x, T y, T z) { return {x, y, z}; }                        \
    constexpr Vector<T, 3> make_##T##3(T s) { return Vector<T, 3>{s}; }                            \
    constexpr Vector<T, 3> make_##T##3(const Vector<T, 2>& v, T z) { return {v.x, v.y, z}; }       \
    template <typename U, size_t M>                                                                \
        requires(M >= 3)                                                                           \
    constexpr Vector<T, 3> make_##T##3(const Vector<U, M>& v) {                                    \
        return {static_cast<T>(v.x), static_cast<T>(v.y), static_cast<T>(v.z)};                    \
    }                                                                                              \
    constexpr Vector<T, 4> make_##T##4(T x, T y, T z, T w) { return {x, y, z, w}; }                \
    constexpr Vector<T, 4> make_##T##4(T s) { return Vector<T, 4>{s}; }                            \
    constexpr Vector<T, 4> make_##T##4(const Vector<T, 3>& v, T w) { return {v.x, v.y, v.z, w}; }  \
    constexpr Vector<T, 4> make_##T##4(const Vector<T, 2>& v, T z, T w) { return {v.x, v.y, z, w}; } \
    template <typename U>                                                                          \
    constexpr Vector<T, 4> make_##T##4(const Vector<U, 4>& v) {                                    \
        return {static_cast<T>(v.x), static_cast<T>(v.y), static_cast<T>(v.z), static_cast<T>(v.w)}; \
    }
// Pasting T into the names requires a single-token type, which is why the uint alias is used.
// Conversions cast lane by lane: make_int3 of (1.9, -1.9, 0.5) gives (1, -1, 0), and make_bool
// turns any non-zero lane into true. The two- and three-lane forms accept longer vectors and drop
// the lanes beyond their own count; the four-lane conversion takes four lanes exactly.
TAVRA_MAKE_VECTOR(float)
TAVRA_MAKE_VECTOR(int)
TAVRA_MAKE_VECTOR(uint)
TAVRA_MAKE_VECTOR(bool)
#undef TAVRA_MAKE_VECTOR

}  // namespace tavra
