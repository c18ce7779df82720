#include <gtest/gtest.h>

#include <QCoreApplication>

// The engine's tests: an event loop for posted calls and timers, and no window system at all.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
