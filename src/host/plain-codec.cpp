#include "plain-codec.h"

#include <cstring>
#include <vector>

namespace plain_codec {

namespace {

constexpr std::array<uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> DIST_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> DIST_EXTRA = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

uint32_t adler32(std::string_view bytes) {
  uint32_t a = 1, b = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = std::min(bytes.size(), i + 5552);  // the most bytes before b can overflow
    for (; i < end; i++) {
      a += static_cast<uint8_t>(bytes[i]);
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

// ---------------------------------------------------------------------------
// Deflate: greedy matches over hash chains, one block in the fixed codes

class BitWriter {
 public:
  explicit BitWriter(std::string &out) : out_(out) {}
  void bits(uint32_t value, int n) {
    acc_ |= uint64_t{value} << count_;
    count_ += n;
    while (count_ >= 8) {
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  // Huffman codes go out from their top bit.
  void code(uint32_t code, int n) {
    uint32_t reversed = 0;
    for (int i = 0; i < n; i++) reversed |= ((code >> i) & 1) << (n - 1 - i);
    bits(reversed, n);
  }
  void flush() {
    if (count_ > 0) bits(0, 8 - count_);
  }

 private:
  std::string &out_;
  uint64_t acc_ = 0;
  int count_ = 0;
};

void fixed_literal(BitWriter &w, unsigned sym) {
  if (sym < 144) {
    w.code(0x30 + sym, 8);
  } else if (sym < 256) {
    w.code(0x190 + sym - 144, 9);
  } else if (sym < 280) {
    w.code(sym - 256, 7);
  } else {
    w.code(0xC0 + sym - 280, 8);
  }
}

void fixed_match(BitWriter &w, unsigned length, unsigned distance) {
  unsigned l = 0;
  while (l + 1 < LENGTH_BASE.size() && LENGTH_BASE[l + 1] <= length) l++;
  fixed_literal(w, 257 + l);
  w.bits(length - LENGTH_BASE[l], LENGTH_EXTRA[l]);
  unsigned d = 0;
  while (d + 1 < DIST_BASE.size() && DIST_BASE[d + 1] <= distance) d++;
  w.code(d, 5);
  w.bits(distance - DIST_BASE[d], DIST_EXTRA[d]);
}

constexpr size_t WINDOW = 32768;
constexpr int HASH_BITS = 15;
constexpr int CHAIN = 32;  // positions tried per match
constexpr size_t MIN_MATCH = 3, MAX_MATCH = 258;

// ---------------------------------------------------------------------------
// Inflate: the canonical codes as counts per length and symbols in order

struct Huffman {
  std::array<uint16_t, 16> count{};
  std::array<uint16_t, 288> symbol{};
};

// Which codes may be incomplete: the fixed codes' distances leave two unused;
// in a dynamic block zlib takes only a single code of one bit, and no
// incomplete code for the code lengths.
enum class Incomplete : uint8_t { ANY, ONE_BIT, NONE };

// False when the lengths over-subscribe the code, or leave it incomplete where that is not allowed.
bool build(Huffman &h, const uint8_t *lengths, int n, Incomplete incomplete) {
  h.count.fill(0);
  for (int i = 0; i < n; i++) h.count[lengths[i]]++;
  if (h.count[0] == n) return true;  // no symbol at all: any use of the code is damage
  int left = 1, longest = 0;
  for (int len = 1; len < 16; len++) {
    left = left * 2 - h.count[len];
    if (left < 0) return false;
    if (h.count[len] != 0) longest = len;
  }
  if (left > 0 && (incomplete == Incomplete::NONE || (incomplete == Incomplete::ONE_BIT && longest != 1))) {
    return false;
  }
  std::array<uint16_t, 16> offs{};
  for (int len = 1; len < 15; len++) offs[len + 1] = offs[len] + h.count[len];
  for (int i = 0; i < n; i++) {
    if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  return true;
}

class Inflater {
 public:
  Inflater(std::string_view in, char *out, size_t size) : in_(in), out_(out), size_(size) {}

  InflateStatus run() {
    if (in_.size() < 2) return InflateStatus::DAMAGED;
    const uint8_t cmf = byte(0), flg = byte(1);
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
      return InflateStatus::DAMAGED;
    }
    pos_ = 2;
    for (bool last = false; !last;) {
      last = bits(1) == 1;
      const uint32_t type = bits(2);
      InflateStatus s = type == 0   ? stored()
                        : type == 1 ? fixed()
                        : type == 2 ? dynamic()
                                    : InflateStatus::DAMAGED;
      if (bad_) return InflateStatus::DAMAGED;
      if (s != InflateStatus::DONE) return s;
    }
    bit_count_ = 0;  // the check starts at the next whole byte
    if (pos_ + 4 > in_.size()) return InflateStatus::DAMAGED;
    const uint32_t check = uint32_t{byte(pos_)} << 24 | uint32_t{byte(pos_ + 1)} << 16 |
                           uint32_t{byte(pos_ + 2)} << 8 | byte(pos_ + 3);
    pos_ += 4;
    if (check != adler32(std::string_view(out_, got_))) return InflateStatus::DAMAGED;
    return InflateStatus::DONE;
  }
  size_t got() const { return got_; }
  size_t used() const { return pos_; }

 private:
  uint8_t byte(size_t i) const { return static_cast<uint8_t>(in_[i]); }

  uint32_t bits(int n) {
    uint32_t v = bit_buf_;
    while (bit_count_ < n) {
      if (pos_ >= in_.size()) {
        bad_ = true;
        return 0;
      }
      v |= uint32_t{byte(pos_++)} << bit_count_;
      bit_count_ += 8;
    }
    bit_buf_ = v >> n;
    bit_count_ -= n;
    return v & ((1u << n) - 1);
  }

  int decode(const Huffman &h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; len++) {
      code |= static_cast<int>(bits(1));
      if (bad_) return -1;
      int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    bad_ = true;
    return -1;
  }

  InflateStatus stored() {
    bit_buf_ = 0;
    bit_count_ = 0;
    if (pos_ + 4 > in_.size()) return InflateStatus::DAMAGED;
    const unsigned len = byte(pos_) | byte(pos_ + 1) << 8;
    const unsigned nlen = byte(pos_ + 2) | byte(pos_ + 3) << 8;
    pos_ += 4;
    if (len != (~nlen & 0xFFFF) || pos_ + len > in_.size()) return InflateStatus::DAMAGED;
    if (got_ + len > size_) return InflateStatus::FULL;
    memcpy(out_ + got_, in_.data() + pos_, len);
    got_ += len;
    pos_ += len;
    return InflateStatus::DONE;
  }

  InflateStatus codes(const Huffman &lit, const Huffman &dist) {
    for (;;) {
      int sym = decode(lit);
      if (sym < 0) return InflateStatus::DAMAGED;
      if (sym < 256) {
        if (got_ == size_) return InflateStatus::FULL;
        out_[got_++] = static_cast<char>(sym);
      } else if (sym == 256) {
        return InflateStatus::DONE;
      } else {
        sym -= 257;
        if (sym >= 29) return InflateStatus::DAMAGED;
        const size_t len = LENGTH_BASE[sym] + bits(LENGTH_EXTRA[sym]);
        const int d = decode(dist);
        if (d < 0 || d >= 30) return InflateStatus::DAMAGED;
        const size_t distance = DIST_BASE[d] + bits(DIST_EXTRA[d]);
        if (bad_ || distance > got_) return InflateStatus::DAMAGED;
        if (got_ + len > size_) return InflateStatus::FULL;
        for (size_t i = 0; i < len; i++, got_++) out_[got_] = out_[got_ - distance];
      }
    }
  }

  InflateStatus fixed() {
    std::array<uint8_t, 320> lengths{};
    for (int i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 288; i < 318; i++) lengths[i] = 5;
    Huffman lit, dist;
    build(lit, lengths.data(), 288, Incomplete::ANY);
    build(dist, lengths.data() + 288, 30, Incomplete::ANY);
    return codes(lit, dist);
  }

  InflateStatus dynamic() {
    constexpr std::array<uint8_t, 19> ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
    const int nlen = static_cast<int>(bits(5)) + 257;
    const int ndist = static_cast<int>(bits(5)) + 1;
    const int ncode = static_cast<int>(bits(4)) + 4;
    if (bad_ || nlen > 286 || ndist > 30) return InflateStatus::DAMAGED;
    std::array<uint8_t, 320> lengths{};
    for (int i = 0; i < ncode; i++) lengths[ORDER[i]] = static_cast<uint8_t>(bits(3));
    Huffman lencode;
    if (bad_ || !build(lencode, lengths.data(), 19, Incomplete::NONE)) return InflateStatus::DAMAGED;
    lengths.fill(0);
    for (int i = 0; i < nlen + ndist;) {
      int sym = decode(lencode);
      if (sym < 0) return InflateStatus::DAMAGED;
      if (sym < 16) {
        lengths[i++] = static_cast<uint8_t>(sym);
        continue;
      }
      uint8_t repeat_of = 0;
      int times = 0;
      if (sym == 16) {
        if (i == 0) return InflateStatus::DAMAGED;
        repeat_of = lengths[i - 1];
        times = 3 + static_cast<int>(bits(2));
      } else if (sym == 17) {
        times = 3 + static_cast<int>(bits(3));
      } else {
        times = 11 + static_cast<int>(bits(7));
      }
      if (bad_ || i + times > nlen + ndist) return InflateStatus::DAMAGED;
      while (times-- > 0) lengths[i++] = repeat_of;
    }
    if (lengths[256] == 0) return InflateStatus::DAMAGED;  // no end of block
    Huffman lit, dist;
    if (!build(lit, lengths.data(), nlen, Incomplete::ONE_BIT) ||
        !build(dist, lengths.data() + nlen, ndist, Incomplete::ONE_BIT)) {
      return InflateStatus::DAMAGED;
    }
    return codes(lit, dist);
  }

  std::string_view in_;
  char *out_;
  size_t size_;
  size_t pos_ = 0, got_ = 0;
  uint32_t bit_buf_ = 0;
  int bit_count_ = 0;
  bool bad_ = false;
};

// ---------------------------------------------------------------------------
// SHA-256

constexpr std::array<uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

}  // namespace

std::string deflate(std::string_view raw) {
  std::string out = {'\x78', '\x01'};
  BitWriter w(out);
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // in the fixed codes
  std::vector<int32_t> head(size_t{1} << HASH_BITS, -1);
  std::vector<int32_t> prev(WINDOW, -1);
  auto hash = [&](size_t i) {
    uint32_t v = static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8 |
                 static_cast<uint8_t>(raw[i + 2]) << 16;
    return (v * 2654435761u) >> (32 - HASH_BITS);
  };
  auto insert = [&](size_t i) {
    if (i + MIN_MATCH > raw.size()) return;
    uint32_t h = hash(i);
    prev[i % WINDOW] = head[h];
    head[h] = static_cast<int32_t>(i);
  };
  size_t i = 0;
  while (i < raw.size()) {
    size_t best_len = 0, best_dist = 0;
    if (i + MIN_MATCH <= raw.size()) {
      const size_t max = std::min(MAX_MATCH, raw.size() - i);
      int32_t cand = head[hash(i)];
      for (int tries = 0; cand >= 0 && tries < CHAIN && i - static_cast<size_t>(cand) <= WINDOW - 1;
           tries++) {
        const size_t c = static_cast<size_t>(cand);
        size_t len = 0;
        while (len < max && raw[c + len] == raw[i + len]) len++;
        if (len > best_len) {
          best_len = len;
          best_dist = i - c;
          if (len == max) break;
        }
        const int32_t next = prev[c % WINDOW];
        if (next >= cand) break;  // the slot was reused by a later position
        cand = next;
      }
    }
    if (best_len >= MIN_MATCH) {
      fixed_match(w, static_cast<unsigned>(best_len), static_cast<unsigned>(best_dist));
      for (size_t k = 0; k < best_len; k++) insert(i + k);
      i += best_len;
    } else {
      fixed_literal(w, static_cast<uint8_t>(raw[i]));
      insert(i);
      i++;
    }
  }
  fixed_literal(w, 256);
  w.flush();
  const uint32_t check = adler32(raw);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(check >> s));
  return out;
}

Inflated inflate(std::string_view packed, char *out, size_t size) {
  Inflater inflater(packed, out, size);
  InflateStatus status = inflater.run();
  return {status, inflater.got(), inflater.used()};
}

uint32_t crc32(std::string_view bytes, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (char ch : bytes) crc = table[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const uint8_t *p) {
  std::array<uint32_t, 64> w;
  for (int i = 0; i < 16; i++) {
    w[i] =
        uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
  }
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
  h_[5] += f;
  h_[6] += g;
  h_[7] += h;
}

void Sha256::update(const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  bytes_ += n;
  while (n > 0) {
    if (fill_ == 0 && n >= 64) {
      block(p);
      p += 64;
      n -= 64;
      continue;
    }
    size_t take = std::min(n, 64 - fill_);
    memcpy(buf_.data() + fill_, p, take);
    fill_ += take;
    p += take;
    n -= take;
    if (fill_ == 64) {
      block(buf_.data());
      fill_ = 0;
    }
  }
}

std::array<uint8_t, 32> Sha256::finish() {
  const uint64_t bits = bytes_ * 8;
  const uint8_t one = 0x80;
  update(&one, 1);
  const uint8_t zero = 0;
  while (fill_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(len, 8);
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 8; i++) {
    for (int b = 0; b < 4; b++) digest[4 * i + b] = static_cast<uint8_t>(h_[i] >> (24 - 8 * b));
  }
  return digest;
}

}  // namespace plain_codec
