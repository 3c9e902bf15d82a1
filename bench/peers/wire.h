// What the load generator and the backend agree on.
//
// A connection whose first byte is kBulkMagic asks the backend for one-way
// bulk transfer: 0x01, 'U' or 'D', then the byte count as 8 bytes little
// endian. 'U' (upload): the backend swallows that many bytes, checks them
// against the pattern and answers one byte, 'K' or 'X'. 'D' (download): the
// backend sends that many pattern bytes. Any other first byte makes the
// connection an echo; the echo payloads never start with 0x01.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace peers {

inline constexpr unsigned char kBulkMagic = 0x01;
inline constexpr std::size_t kBulkHeader = 10;
inline constexpr char kUpload = 'U';
inline constexpr char kDownload = 'D';
inline constexpr char kBulkOk = 'K';
inline constexpr char kBulkBad = 'X';

// Bulk data is the byte stream kPattern[offset % kPatternSize]; the period is
// a power of two so that chunks can be compared with one memcmp.
inline constexpr std::size_t kPatternSize = 1 << 16;

class Pattern {
 public:
  Pattern() {
    for (std::size_t i = 0; i < kPatternSize; ++i) bytes_[i] = static_cast<unsigned char>((i * 131 + 7) >> 3);
    std::memcpy(bytes_ + kPatternSize, bytes_, kPatternSize);
  }
  /// Up to kPatternSize contiguous pattern bytes starting at stream offset `at`.
  const unsigned char* At(std::uint64_t at) const { return bytes_ + (at & (kPatternSize - 1)); }
  /// Whether `n` received bytes (n <= kPatternSize) match the stream at `at`.
  bool Matches(std::uint64_t at, const void* data, std::size_t n) const { return std::memcmp(At(at), data, n) == 0; }

 private:
  unsigned char bytes_[kPatternSize * 2];  // doubled so At() never wraps
};

inline void EncodeBulkHeader(char mode, std::uint64_t bytes, unsigned char out[kBulkHeader]) {
  out[0] = kBulkMagic;
  out[1] = static_cast<unsigned char>(mode);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(bytes >> (8 * i));
}

inline std::uint64_t DecodeBulkLength(const unsigned char header[kBulkHeader]) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | header[2 + i];
  return n;
}

inline void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/// Thousands of held connections need thousands of descriptors.
inline void RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace peers
