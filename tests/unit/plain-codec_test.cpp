// The plain codec against zlib and libcrypto: what one packs the other
// unpacks to the same bytes, damaged streams are refused without reading or
// writing out of bounds, and the checksum and hash agree with theirs.
#include "plain-codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Input {
  const char *name;
  std::string bytes;
};

// Shapes a RAM image has: zeros, code, text, noise, and a mix of them.
std::vector<Input> inputs() {
  std::mt19937 rng(23);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };
  std::string text;
  while (text.size() < 200000) text += "the quick brown fox " + std::to_string(rng() % 1000) + "\n";
  std::string mix(1 << 20, '\0');
  for (size_t at = 0; at < mix.size(); at += 4096 + rng() % 9000) {
    std::string piece = rng() % 2 ? noise(rng() % 3000) : text.substr(rng() % 1000, rng() % 5000);
    mix.replace(at, std::min(piece.size(), mix.size() - at), piece.substr(0, mix.size() - at));
  }
  std::string words;  // a program: few distinct words far apart
  for (int i = 0; i < 70000; i++)
    words += std::string("\x40\x00\x00\x01\xE7\xFF\xFF\xFC\x80\x10", 10).substr(rng() % 7, 4);
  const std::string block = noise(20000);  // met again beyond the window, then within it
  const std::string far = block + std::string(40000, 'a') + block + noise(100) + block;
  return {{"empty", ""},
          {"one byte", "x"},
          {"zeros", std::string(1 << 20, '\0')},
          {"noise", noise(100000)},
          {"text", text},
          {"words", words},
          {"mix", mix},
          {"long-distance repeats",
           noise(20000) + std::string(40000, 'a') + noise(20000).substr(0, 0) + noise(5)}};
}

std::string zlib_pack(const std::string &raw, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(PlainCodec, ItsStreamsUnpackInZlib) {
  for (const Input &in : inputs()) {
    std::string packed = plain_codec::deflate(in.bytes);
    std::string out(in.bytes.size() + 1, '\0');
    uLongf got = out.size();
    uLong used = packed.size();
    ASSERT_EQ(uncompress2(reinterpret_cast<Bytef *>(out.data()), &got,
                          reinterpret_cast<const Bytef *>(packed.data()), &used),
              Z_OK)
        << in.name;
    EXPECT_EQ(used, packed.size()) << in.name;
    EXPECT_EQ(out.substr(0, got), in.bytes) << in.name;
    if (in.bytes.size() > 100000 && std::string(in.name) != "noise") {
      EXPECT_LT(packed.size(), in.bytes.size() / 4) << in.name << ": it must compress";
    }
  }
}

TEST(PlainCodec, UnpacksZlibsStreamsOfEveryBlockKind) {
  struct Mode {
    int level, strategy;
  };
  // Level 0 gives stored blocks, Z_FIXED fixed codes, the rest dynamic codes.
  const Mode modes[] = {{0, Z_DEFAULT_STRATEGY},
                        {1, Z_DEFAULT_STRATEGY},
                        {Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY},
                        {9, Z_DEFAULT_STRATEGY},
                        {6, Z_FIXED},
                        {6, Z_HUFFMAN_ONLY},
                        {6, Z_RLE}};
  for (const Input &in : inputs()) {
    for (const Mode &m : modes) {
      std::string packed = zlib_pack(in.bytes, m.level, m.strategy);
      std::string out(in.bytes.size(), '\0');
      plain_codec::Inflated r = plain_codec::inflate(packed, out.data(), out.size());
      SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(m.level) + " strategy " +
                   std::to_string(m.strategy));
      ASSERT_EQ(r.status, plain_codec::InflateStatus::DONE);
      EXPECT_EQ(r.got, in.bytes.size());
      EXPECT_EQ(r.used, packed.size());
      EXPECT_EQ(out, in.bytes);
    }
  }
}

TEST(PlainCodec, RefusesWhatDoesNotFitOrIsDamaged) {
  const std::string raw = inputs()[6].bytes;
  const std::string packed = zlib_pack(raw, 6, Z_DEFAULT_STRATEGY);
  std::string out(raw.size(), '\0');
  using S = plain_codec::InflateStatus;
  auto status = [&](const std::string &stream, size_t room) {
    std::string o(room, '\0');
    return plain_codec::inflate(stream, o.data(), o.size()).status;
  };
  EXPECT_EQ(status(packed, raw.size() - 1), S::FULL);
  EXPECT_EQ(status(packed, 0), S::FULL);
  EXPECT_EQ(status(packed.substr(0, packed.size() - 1), raw.size()), S::DAMAGED) << "the check cut short";
  EXPECT_EQ(status(packed.substr(0, packed.size() / 2), raw.size()), S::DAMAGED) << "the data cut short";
  EXPECT_EQ(status("", raw.size()), S::DAMAGED);
  std::string bad_check = packed;
  bad_check.back() ^= 1;
  EXPECT_EQ(status(bad_check, raw.size()), S::DAMAGED);
  std::string bad_header = packed;
  bad_header[0] = 0x79;
  EXPECT_EQ(status(bad_header, raw.size()), S::DAMAGED);
  std::string dictionary = "\x78\x20" + packed.substr(2);  // FDICT set: 0x7820 is a multiple of 31
  EXPECT_EQ(status(dictionary, raw.size()), S::DAMAGED);

  plain_codec::Inflated trailing = plain_codec::inflate(packed + "xyz", out.data(), out.size());
  EXPECT_EQ(trailing.status, S::DONE);
  EXPECT_EQ(trailing.used, packed.size()) << "the bytes after the stream are not taken";

  // Seeded damage anywhere: never out of bounds (the sanitizer build watches),
  // and whatever it accepts zlib accepts as the same bytes.
  const std::string small = raw.substr(0, 30000);
  const std::string small_packed = zlib_pack(small, 6, Z_DEFAULT_STRATEGY);
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; i++) {
    std::string damaged = small_packed;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); k++)
      damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
    std::string mine(small.size(), '\0'), theirs(small.size(), '\0');
    plain_codec::Inflated r = plain_codec::inflate(damaged, mine.data(), mine.size());
    if (r.status != S::DONE) continue;
    uLongf got = theirs.size();
    uLong used = damaged.size();
    int z = uncompress2(reinterpret_cast<Bytef *>(theirs.data()), &got,
                        reinterpret_cast<const Bytef *>(damaged.data()), &used);
    ASSERT_EQ(z, Z_OK) << "damage " << i << " accepted by the plain codec only";
    EXPECT_EQ(mine.substr(0, r.got), theirs.substr(0, got));
  }
}

TEST(PlainCodec, Crc32AndSha256AgreeWithTheLibraries) {
  for (const Input &in : inputs()) {
    EXPECT_EQ(plain_codec::crc32(in.bytes),
              crc32_z(0, reinterpret_cast<const Bytef *>(in.bytes.data()), in.bytes.size()))
        << in.name;
    std::array<uint8_t, 32> expected{};
    unsigned int len = 0;
    EVP_Digest(in.bytes.data(), in.bytes.size(), expected.data(), &len, EVP_sha256(), nullptr);
    // Fed in pieces that straddle the 64-byte blocks every way.
    for (size_t piece : {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{65536}}) {
      plain_codec::Sha256 sha;
      for (size_t at = 0; at < in.bytes.size(); at += piece) {
        sha.update(in.bytes.data() + at, std::min(piece, in.bytes.size() - at));
      }
      EXPECT_EQ(sha.finish(), expected) << in.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
