// Test main that runs every test with the floating-point traps the host enables
// while a step runs: invalid operation, division by zero and overflow.
#include <fenv.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  return RUN_ALL_TESTS();
}
