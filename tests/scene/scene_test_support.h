#pragma once
// Shared by the scene tests: the message of the error a call raises.
#include <functional>
#include <stdexcept>
#include <string>

namespace qlt::scene_test {

// The message of the std::runtime_error that call raises; "no error" when it
// returns.
inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace qlt::scene_test
