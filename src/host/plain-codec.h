// The arithmetic a snapshot file needs, in plain C++ for hosts without zlib
// or libcrypto (the web page): a zlib stream (RFC 1950/1951), CRC-32 and
// SHA-256, giving the same bytes and checks as the libraries would.
//
//     std::string packed = plain_codec::deflate(raw);       // zlib's format, fixed codes
//     std::string out(raw.size(), '\0');
//     plain_codec::Inflated r = plain_codec::inflate(packed, out.data(), out.size());
//     // r.status == plain_codec::InflateStatus::DONE, r.got == raw.size(), r.used == packed.size()
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plain_codec {

std::string deflate(std::string_view raw);

enum class InflateStatus : uint8_t {
  DONE,     // the stream ended and its check matched
  FULL,     // the stream holds more than the output has room for
  DAMAGED,  // not a zlib stream, a bad code, a bad check, or the input ends before the stream does
};
struct Inflated {
  InflateStatus status;
  size_t got;   // bytes written to the output
  size_t used;  // bytes of input the stream took
};
Inflated inflate(std::string_view packed, char *out, size_t size);

uint32_t crc32(std::string_view bytes, uint32_t crc = 0);

class Sha256 {
 public:
  Sha256();
  void update(const void *data, size_t n);
  std::array<uint8_t, 32> finish();

 private:
  void block(const uint8_t *p);
  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buf_{};
  size_t fill_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace plain_codec
