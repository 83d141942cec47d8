/*
 * Checks how errors surface: fatal() prints its message with a backtrace and ends the process,
 * while throw_error raises a std::runtime_error with the formatted text.
 */
#include <gtest/gtest.h>

#include "Solver/Core/errors.h"
#include "tavra/core/logging.h"

TEST(Errors, FatalLogsMessageAndBacktraceThenAborts) {
    // The pattern asks for at least two numbered frames, 0 and 1, after the message.
    EXPECT_DEATH(tavra::fatal("broken invariant {} of {}", 3, "mesh"),
                 "broken invariant 3 of mesh\n     0 [^\n]+\n     1 ");
}

TEST(Errors, ScriptErrorsAreRuntimeErrors) {
    try {
        qlt::throw_error("Index {} out of range for object {}", 12, "cloth");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Index 12 out of range for object cloth");
    }
}

TEST(Errors, BacktraceNamesThisTest) {
    const auto frames = tavra::backtrace();
    ASSERT_FALSE(frames.empty());
    bool found = false;
    for (auto& f : frames) found |= f.find("BacktraceNamesThisTest") != std::string::npos;
    EXPECT_TRUE(found);
}
