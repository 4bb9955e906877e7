// The plain CRC-32 (the web page's) against zlib's, on any bytes.
#include <zlib.h>

#include <string_view>

#include "fuzz-input.h"
#include "plain-codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  fuzz_check(plain_codec::crc32(bytes) == crc32_z(0, data, size), "both give the same CRC-32");
  return 0;
}
