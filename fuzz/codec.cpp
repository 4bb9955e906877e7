// The plain codec against zlib: the input is a room size and a zlib stream,
// which both unpack alike (the plain codec takes what zlib takes, to the same
// bytes); the same input as raw bytes packs with the plain codec into a
// stream zlib unpacks to them, and both agree on its CRC-32.
#include <zlib.h>

#include <string>
#include <string_view>

#include "fuzz-input.h"
#include "plain-codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const size_t room = in.u16();
  const std::vector<uint8_t> rest = in.bytes(in.left());
  const std::string_view stream(reinterpret_cast<const char *>(rest.data()), rest.size());

  std::string mine(room, '\0'), theirs(room + 1, '\0');  // zlib wants a byte even for no room
  const plain_codec::Inflated r = plain_codec::inflate(stream, mine.data(), room);
  fuzz_check(r.got <= room && r.used <= stream.size(), "the plain codec stays in its buffers");
  uLongf got = room;
  uLong used = stream.size();
  const int z = uncompress2(reinterpret_cast<Bytef *>(theirs.data()), &got,
                            reinterpret_cast<const Bytef *>(stream.data()), &used);
  fuzz_check((r.status == plain_codec::InflateStatus::DONE) == (z == Z_OK),
             "both take the stream, or neither");
  if (z == Z_OK) {
    fuzz_check(r.got == got && r.used == used, "both unpack as many bytes from as many");
    fuzz_check(mine.compare(0, got, theirs, 0, got) == 0, "both unpack the same bytes");
  }

  const std::string packed = plain_codec::deflate(stream);
  std::string back(stream.size() + 1, '\0');
  uLongf back_len = stream.size();
  uLong packed_len = packed.size();
  fuzz_check(uncompress2(reinterpret_cast<Bytef *>(back.data()), &back_len,
                         reinterpret_cast<const Bytef *>(packed.data()), &packed_len) == Z_OK &&
                 back_len == stream.size() && back.compare(0, back_len, stream) == 0,
             "zlib unpacks the plain codec's stream to its bytes");
  fuzz_check(
      plain_codec::crc32(stream) == crc32_z(0, reinterpret_cast<const Bytef *>(stream.data()), stream.size()),
      "both give the same CRC-32");
  return 0;
}
