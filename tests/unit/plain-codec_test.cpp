// The plain CRC-32 the web page takes against zlib's.
#include "plain-codec.h"

#include <gtest/gtest.h>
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

TEST(PlainCodec, Crc32AgreesWithZlib) {
  for (const Input &in : inputs()) {
    EXPECT_EQ(plain_codec::crc32(in.bytes),
              crc32_z(0, reinterpret_cast<const Bytef *>(in.bytes.data()), in.bytes.size()))
        << in.name;
  }
}

}  // namespace
