// The main of test executables whose cases bind fixed loopback ports: each
// test process gets a network of its own first, so that nothing else on the
// machine holds those ports.
#include <gtest/gtest.h>

#include "private_network.h"

int main(int argc, char** argv) {
  brenvo::testsupport::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
