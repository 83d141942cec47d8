/*
 * Throws the text that the throw_error template has formatted as std::runtime_error.
 */
#include "Solver/Core/errors.h"

namespace qlt {
void throw_error_text(const std::string& text) { throw std::runtime_error(text); }
}  // namespace qlt
