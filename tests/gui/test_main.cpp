// The window tests' main: each test names itself as what brings this program
// back to its child calls (see child_process.hpp). A child run prints nothing
// of the test framework's own: its parent reports the test.
#include <gtest/gtest.h>

#include "gui/child_process.hpp"

namespace {

class NamesTheTestForItsChildren : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        tw::test::begin_child_calls(
            {std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()});
    }
};

}  // namespace

int main(int argc, char** argv) {
    tw::test::take_child_role();
    ::testing::InitGoogleTest(&argc, argv);
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    if (tw::test::in_child_role()) delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new NamesTheTestForItsChildren);
    const int status = RUN_ALL_TESTS();
    // A child whose call was never made (the test stopped before it) says so.
    if (tw::test::in_child_role()) {
        tw::test::report("exception: the child's call was never made");
        return 1;
    }
    return status;
}
