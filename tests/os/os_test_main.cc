#include <gtest/gtest.h>

#include "child_mode.h"

int main(int argc, char** argv) {
  ostest::RunChildModeIfAny(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
