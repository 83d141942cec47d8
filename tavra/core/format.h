/*
 * Teaches fmt to print the vector and matrix types, so they can be passed straight to the logging
 * calls. Both formatters derive from the formatter of their component type and inherit its
 * parsing, so a format spec applies to each component: "{:.1f}" on a float2 of 1 and 2 gives
 * "float2(1.0, 2.0)".
 */
#pragma once
// Text form of vectors and matrices in logs: the type name, then the components
// in parentheses, e.g. "float3(1, 2, 3)".
#include <fmt/format.h>

#include "tavra/core/matrix.h"

namespace tavra::detail {
template <typename T>
constexpr const char* lane_type_name() {
    // A component type outside this list still prints, under the name "T".
    if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_same_v<T, uint>) return "uint";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, ushort>) return "ushort";
    else if constexpr (std::is_same_v<T, ulong>) return "ulong";
    else return "T";
}
}  // namespace tavra::detail

template <typename T, size_t N>
struct fmt::formatter<tavra::Vector<T, N>> : fmt::formatter<T> {
    template <typename Ctx>
    auto format(const tavra::Vector<T, N>& v, Ctx& ctx) const {
        auto out = fmt::format_to(ctx.out(), "{}{}(", tavra::detail::lane_type_name<T>(), N);
        for (size_t i = 0; i < N; i++) {
            if (i) out = fmt::format_to(out, ", ");
            // The base formatter writes at the context's position, so the context must first be
            // moved past the text written directly through out.
            ctx.advance_to(out);
            out = fmt::formatter<T>::format(v[i], ctx);
        }
        return fmt::format_to(out, ")");
    }
};

template <size_t N>
struct fmt::formatter<tavra::Matrix<N>> : fmt::formatter<float> {
    template <typename Ctx>
    auto format(const tavra::Matrix<N>& m, Ctx& ctx) const {
        auto out = fmt::format_to(ctx.out(), "float{}x{}(", N, N);
        // The outer index is printed as the outer group: a 2x2 matrix with m[0] = (1, 2) and m[1]
        // = (3, 4) gives "float2x2((1, 2), (3, 4))".
        for (size_t c = 0; c < N; c++) {
            if (c) out = fmt::format_to(out, ", ");
            out = fmt::format_to(out, "(");
            for (size_t r = 0; r < N; r++) {
                if (r) out = fmt::format_to(out, ", ");
                ctx.advance_to(out);
                out = fmt::formatter<float>::format(m[c][r], ctx);
            }
            out = fmt::format_to(out, ")");
        }
        return fmt::format_to(out, ")");
    }
};
