// The end-to-end tests' entry point: one private X display for the run.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

class Display : public ::testing::Environment {
  public:
    void SetUp() override { start_display(); }
    void TearDown() override { stop_display(); }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Display);
    return RUN_ALL_TESTS();
}
