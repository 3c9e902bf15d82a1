// Hostname normalization over arbitrary text. What it accepts is what the
// daemon stores and keys its registry by, so an accepted hostname must be a
// fixed point: normalizing it again gives it back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/hostname.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "hostname_fuzzer: %s\ntext (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brenvo::proxy::ShortHostname(text);

  auto normalized = brenvo::proxy::NormalizeHostname(text);
  if (!normalized.ok()) {
    if (normalized.error().message().empty()) fail("a refusal without a message", text);
    return 0;
  }
  const std::string& stored = *normalized;
  if (!endsWith(stored, "." + std::string(brenvo::proxy::TCPSuffix))) fail("accepted without the TCP suffix", text);
  auto again = brenvo::proxy::NormalizeHostname(stored);
  if (!again.ok() || *again != stored) fail("an accepted hostname does not normalize to itself", text);
  (void)brenvo::proxy::ShortHostname(stored);
  return 0;
}
