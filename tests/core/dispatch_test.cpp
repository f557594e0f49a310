// Start-up with an empty argument vector: nothing past its terminator may be
// taken for an argument (a set-uid copy would otherwise run what the
// environment names).

#include "core/dispatch.h"

#include <gtest/gtest.h>

#include "tests/lib/forked_child.h"

namespace {

TEST(program_main, an_empty_vector_runs_the_product_command_alone) {
    // What follows the terminator of an empty vector: the environment.
    char nosuch[] = "nosuch";
    char* vector[] = {nullptr, nosuch, nullptr};
    const child_result result = run_in_child([&] {
        program_main(0, vector);
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Korvane v", 0), 0u);
    EXPECT_EQ(result.err, "");
}

} // namespace
