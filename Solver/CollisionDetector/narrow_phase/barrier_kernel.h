#pragma once
// The IPC log barrier on a gap distance and its derivatives, shared by the
// ground contact term and the narrow phase. Value, first and second derivative
// take the same arguments: d is the gap (the distance minus the contact offset,
// NOT squared) and d_hat the activation distance in the same unit. They are
// meant for 0 < d < d_hat and test nothing: d <= 0 gives non-finite results,
// which each caller guards against in its own way.
#include <cmath>

namespace qlt::ipc {

// b(d) = -(d - d_hat)^2 ln(d / d_hat).
template <typename T>
inline T barrier(T d, T d_hat) {
    using std::log;
    return -(d - d_hat) * (d - d_hat) * log(d / d_hat);
}

// b'(d) = (d_hat - d) (2 ln(d / d_hat) - d_hat / d + 1); negative inside the
// activation distance, 0 at d_hat.
template <typename T>
inline T barrier_first_derivative(T d, T d_hat) {
    using std::log;
    const T r = d_hat / d;
    const T l = log(d / d_hat);
    return (d_hat - d) * (((T(2) * l) - r) + T(1));
}

// b''(d) = (d_hat / d)(2 + d_hat / d) - 2 ln(d / d_hat) - 3; positive inside
// the activation distance, 0 at d_hat. Invariant under scaling of d and d_hat.
template <typename T>
inline T barrier_second_derivative(T d, T d_hat) {
    using std::log;
    const T r = d_hat / d;
    const T l = log(d / d_hat);
    return ((r + T(2)) * r - T(2) * l) - T(3);
}

// By how much a barrier gradient f_end at the step's end misses the
// linearisation f_start + k_start * gap_change of the step's start. The log
// barrier stiffens as 1/d^2: a full step from a gap deep in it stops short of
// where the force balances (a box corner at 0.58 mm was left at 0.75 mm,
// pushing with 80 times its share of the weight), and a contact the step was
// taken without has no linearisation at all.
inline float barrier_model_miss(float f_start, float k_start, float gap_change, float f_end) {
    return f_end - (f_start + k_start * gap_change);
}

}  // namespace qlt::ipc
