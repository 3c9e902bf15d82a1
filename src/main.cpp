#include <cstdio>

int main() {
  std::puts("brenvo-proxy version v2.0.0");
  return 0;
}
