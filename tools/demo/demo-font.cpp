// Turns an 8x16 console font (PSF 1 or 2, gzipped or not) into the demo
// guest's glyph table: characters 32 to 126 and a replacement glyph.
//
//     demo-font FONT.psf.gz font.s glyphs.bin
//
// font.s defines the label `font`: 96 glyphs of 16 bytes, top row first,
// bit 0 the leftmost pixel, as the framebuffer wants them. glyphs.bin holds
// the same rows with bit 7 leftmost, for tests that read the screen.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int GLYPH_HEIGHT = 16;
constexpr int FIRST_CHAR = 32;
constexpr int GLYPHS = 96;  // 32 ... 126, then the replacement glyph

struct Font {
  std::vector<std::array<uint8_t, GLYPH_HEIGHT>> glyphs;
  std::map<uint32_t, size_t> by_code;  // Unicode code point to glyph, when the font says
};

bool read_file(const char *path, std::vector<uint8_t> &out) {
  gzFile f = gzopen(path, "rb");  // reads plain files as they are
  if (!f) return false;
  uint8_t chunk[4096];
  int n;
  while ((n = gzread(f, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

uint32_t le32(const std::vector<uint8_t> &d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}

// One UTF-8 sequence at d[i]; advances i.
uint32_t utf8(const std::vector<uint8_t> &d, size_t &i) {
  uint32_t c = d[i++];
  int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
  while (more-- > 0 && i < d.size()) c = c << 6 | (d[i++] & 0x3F);
  return c;
}

std::string parse(const std::vector<uint8_t> &d, Font &font) {
  size_t count, height, offset, unicode_at = 0;
  bool psf2 = false, has_table;
  if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
    count = d[2] & 1 ? 512 : 256;
    height = d[3];
    offset = 4;
    has_table = d[2] & 6;
  } else if (d.size() >= 32 && le32(d, 0) == 0x864AB572) {
    psf2 = true;
    offset = le32(d, 8);
    has_table = le32(d, 12) & 1;
    count = le32(d, 16);
    height = le32(d, 24);
    if (le32(d, 28) != 8) return "only fonts 8 pixels wide are supported";
    if (le32(d, 20) != height) return "glyph size does not match a width of 8";
  } else {
    return "not a PSF font";
  }
  if (height != GLYPH_HEIGHT) return "only fonts 16 lines high are supported";
  if (d.size() < offset + count * height) return "font file is truncated";
  for (size_t g = 0; g < count; g++) {
    std::array<uint8_t, GLYPH_HEIGHT> rows;
    for (size_t r = 0; r < height; r++) rows[r] = d[offset + g * height + r];
    font.glyphs.push_back(rows);
  }
  unicode_at = offset + count * height;
  if (!has_table) {
    for (size_t g = 0; g < count; g++) font.by_code.emplace(uint32_t(g), g);
    return "";
  }
  // Each glyph's entry lists the code points it shows; the first mention wins.
  size_t i = unicode_at;
  for (size_t g = 0; g < count && i < d.size(); g++) {
    bool in_sequence = false;
    for (;;) {
      if (psf2) {
        if (i >= d.size() || d[i] == 0xFF) {
          i++;
          break;
        }
        if (d[i] == 0xFE) {
          in_sequence = true;
          i++;
          continue;
        }
        uint32_t c = utf8(d, i);
        if (!in_sequence) font.by_code.emplace(c, g);
      } else {
        if (i + 1 >= d.size()) {
          i = d.size();
          break;
        }
        uint32_t c = d[i] | d[i + 1] << 8;
        i += 2;
        if (c == 0xFFFF) break;
        if (c == 0xFFFE) {
          in_sequence = true;
          continue;
        }
        if (!in_sequence) font.by_code.emplace(c, g);
      }
    }
  }
  return "";
}

uint8_t reverse_bits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; i++) r |= ((b >> i) & 1) << (7 - i);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: demo-font FONT.psf[.gz] OUT.s OUT-glyphs.bin\n");
    return 1;
  }
  std::vector<uint8_t> data;
  if (!read_file(argv[1], data)) {
    fprintf(stderr, "demo-font: can't read %s\n", argv[1]);
    return 1;
  }
  Font font;
  if (std::string error = parse(data, font); !error.empty()) {
    fprintf(stderr, "demo-font: %s: %s\n", argv[1], error.c_str());
    return 1;
  }

  std::vector<std::array<uint8_t, GLYPH_HEIGHT>> table;
  for (int c = FIRST_CHAR; c < FIRST_CHAR + GLYPHS - 1; c++) {
    auto it = font.by_code.find(c);
    if (it == font.by_code.end()) {
      fprintf(stderr, "demo-font: %s has no glyph for character %d\n", argv[1], c);
      return 1;
    }
    table.push_back(font.glyphs[it->second]);
  }
  // The replacement glyph: the font's own if it has one, else a hollow box.
  std::array<uint8_t, GLYPH_HEIGHT> box{};
  for (int r = 2; r < 14; r++) box[r] = r == 2 || r == 13 ? 0x7E : 0x42;
  auto replacement = font.by_code.find(0xFFFD);
  table.push_back(replacement != font.by_code.end() ? font.glyphs[replacement->second] : box);

  FILE *s = fopen(argv[2], "w");
  FILE *bin = fopen(argv[3], "wb");
  if (!s || !bin) {
    fprintf(stderr, "demo-font: can't write the output files\n");
    return 1;
  }
  fprintf(s, "; Made by demo-font from %s.\n", argv[1]);
  fprintf(s, "; Glyphs of characters 32 to 126 and a replacement glyph, 16 bytes each,\n");
  fprintf(s, "; top row first, bit 0 the leftmost pixel.\n");
  fprintf(s, "        .align  4\nfont:\n");
  for (size_t g = 0; g < table.size(); g++) {
    fprintf(s, "        .word   ");
    for (int w = 0; w < 4; w++) {
      uint32_t word = 0;
      for (int b = 0; b < 4; b++) word |= uint32_t(reverse_bits(table[g][w * 4 + b])) << (8 * b);
      fprintf(s, "0x%08X%s", word, w < 3 ? ", " : "");
    }
    int c = FIRST_CHAR + int(g);
    if (c < 127 && c != '\\' && c != '\'')
      fprintf(s, "   ; '%c'\n", c);
    else
      fprintf(s, "   ; %d\n", c);
  }
  for (auto &rows : table) fwrite(rows.data(), 1, rows.size(), bin);
  bool ok = fclose(s) == 0;
  ok = fclose(bin) == 0 && ok;
  return ok ? 0 : 1;
}
