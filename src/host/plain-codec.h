// The checksum a snapshot file and a recording need, in plain C++ for hosts
// without zlib (the web page): zlib's CRC-32, the same value for the same bytes.
//
//     uint32_t crc = plain_codec::crc32(body);
#pragma once

#include <cstdint>
#include <string_view>

namespace plain_codec {

uint32_t crc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace plain_codec
