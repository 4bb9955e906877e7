// How a snapshot compresses its RAM, checks its body and hashes the disk
// image. The desktop build takes these from zlib and libcrypto
// (snapshot-codec-zlib.cpp). The web page (src/web/snapshot-codec-web.cpp)
// takes the CRC-32 from plain-codec and compresses and hashes with the
// browser, whose answers come later: its script hands them to the snapshot
// code (snapshot_encode's packed RAM, snapshot_decode's inflater, the image's
// digest) and the three here are not reached. Both write and read the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A zlib stream (RFC 1950) of the bytes.
std::string codec_compress(std::string_view raw);

enum class CodecInflate : uint8_t { DONE, FULL, DAMAGED };
struct CodecInflated {
  CodecInflate status;
  size_t got;   // bytes written to out
  size_t used;  // bytes of the stream taken
};
// Unpacks a zlib stream into out[0 .. size).
CodecInflated codec_uncompress(std::string_view packed, char *out, size_t size);

uint32_t codec_crc32(std::string_view bytes);

class CodecSha256 {
 public:
  virtual ~CodecSha256() = default;
  virtual void update(const void *data, size_t n) = 0;
  virtual std::array<uint8_t, 32> finish() = 0;
};
// None when the hash can't be had.
std::unique_ptr<CodecSha256> codec_sha256();
