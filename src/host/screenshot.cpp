/*
 * Turns a picture in memory, the guest's one-bit framebuffer or an ARGB array, into a PBM or PNG
 * file, and picks an unused name for one. Both public writers check the size first, since the
 * allocations and loops after it rely on those limits. The data then goes through a stdio stream
 * laid over an OutputFile, and finish closes that stream before it commits, so the target is
 * replaced only once the buffered bytes have been written out. Failures come back as false with
 * one line naming the path and the reason.
 */
#include "screenshot.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "output-file.h"

namespace {

// Pictures larger than this are refused before anything is allocated.
constexpr int MAX_SIDE = 65536;

// Always returns false, so a caller can set the message and leave in one statement; a null error
// drops the message.
bool fail(std::string *error, const std::string &message) {
  if (error) *error = message;
  return false;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the tail. Case counts: "a.PBM" doesn't end with ".pbm".
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string cant_write(const std::string &path, const std::string &reason) {
  return "can't write " + path + ": " + reason;
}

// Flushes and closes f, then puts the file in place; reports why writing
// failed, leaving the target as it was.
bool finish(FILE *f, OutputFile &out, const std::string &path, bool ok, std::string reason,
            std::string *error) {
  // The text is taken before fclose, which may change errno. EIO stands in when the failed call
  // left errno at 0.
  if (!ok && reason.empty()) reason = strerror(errno ? errno : EIO);
  // The stream is closed after a failure too, but its error counts only when nothing failed
  // earlier, so the first reason is the one reported. A full disk may show up only here, when the
  // last buffered bytes are written.
  if (fclose(f) != 0 && ok) {
    ok = false;
    reason = strerror(errno);
  }
  if (ok && !out.commit(&reason)) ok = false;
  if (ok) return true;
  return fail(error, cant_write(path, reason));
}

// multiple is 32 for the framebuffer, whose lines are whole words, and 1 for ARGB pixels. A
// framebuffer 1000 pixels wide is refused, as 1000 % 32 is 8.
bool check_size(const std::string &path, int width, int height, int multiple, std::string *error) {
  if (width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE && width % multiple == 0)
    return true;
  return fail(error,
              cant_write(path, "bad picture size " + std::to_string(width) + "x" + std::to_string(height)));
}

// The stream returned belongs to the caller, who hands it to finish together with the same out. On
// null the error is already set.
FILE *open_for_writing(OutputFile &out, const std::string &path, const KeptFiles *kept, std::string *error) {
  std::string why;
  if (!out.open(path, kept, OutputUse::WHOLE, &why)) {
    fail(error, cant_write(path, why));
    return nullptr;
  }
  // The stream gets a descriptor of its own: fclose closes the duplicate, and the one in out stays
  // open for the commit.
  int fd = dup(out.fd());
  FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    fail(error, cant_write(path, strerror(errno)));
    // A failed fdopen doesn't take over the descriptor. It is closed only after the message is
    // built, since close may change errno.
    if (fd >= 0) close(fd);
  }
  return f;
}

bool write_pbm(const std::string &path, const uint32_t *framebuffer, int width, int height,
               const KeptFiles *kept, std::string *error) {
  OutputFile file;
  FILE *f = open_for_writing(file, path, kept, error);
  if (!f) return false;
  // Cleared so that finish can't report an errno left over from an earlier call.
  errno = 0;
  bool ok = fprintf(f, "P4\n%d %d\n", width, height) > 0;
  const int words = width / 32;
  std::vector<uint8_t> row(size_t(width / 8));
  for (int y = height - 1; ok && y >= 0; y--) {
    const uint32_t *line = framebuffer + size_t(y) * words;
    // The loop below only sets bits, so the row before must be wiped. Pixel 35 is bit 3 of word 1
    // and becomes mask 0x10 in byte 4.
    std::fill(row.begin(), row.end(), 0);
    // PBM puts the leftmost pixel in a byte's top bit, the guest in a word's bottom bit.
    for (int x = 0; x < width; x++)
      if (line[x / 32] >> (x % 32) & 1) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    ok = fwrite(row.data(), 1, row.size(), f) == row.size();
  }
  return finish(f, file, path, ok, "", error);
}

bool write_png_image(const std::string &path, png_image &image, const void *buffer, const void *colormap,
                     const KeptFiles *kept, std::string *error) {
  OutputFile file;
  FILE *f = open_for_writing(file, path, kept, error);
  if (!f) return false;
  errno = 0;
  // The row stride of 0 lets libpng work it out from the width and the format, so the rows must be
  // packed without gaps.
  bool ok = png_image_write_to_stdio(&image, f, 0, buffer, 0, colormap) != 0;
  std::string reason;
  // libpng's own message is used only when errno tells nothing; otherwise reason stays empty and
  // finish fills it in from errno.
  if (!ok && !errno) reason = image.message;
  png_image_free(&image);
  return finish(f, file, path, ok, reason, error);
}

// libpng's simplified API wants the structure zeroed, its opaque pointer null, and the version set
// before any call.
png_image new_image(int width, int height, png_uint_32 format) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = format;
  return image;
}

}  // namespace

bool screenshot_write(const std::string &path, const uint32_t *framebuffer, int width, int height,
                      const ScreenColors &colors, std::string *error, const KeptFiles *kept) {
  if (!check_size(path, width, height, 32, error)) return false;
  if (ends_with(path, ".pbm")) return write_pbm(path, framebuffer, width, height, kept, error);

  // One palette index a pixel; libpng packs them into a 1-bit palette image.
  std::unique_ptr<uint8_t[]> index(new (std::nothrow) uint8_t[size_t(width) * size_t(height)]);
  if (!index) return fail(error, cant_write(path, "out of memory"));
  const int words = width / 32;
  uint8_t *out = index.get();
  // Each pixel takes a whole byte here, top row first: 1024 x 768 needs 786432 bytes.
  for (int y = height - 1; y >= 0; y--) {
    const uint32_t *line = framebuffer + size_t(y) * words;
    for (int x = 0; x < words; x++)
      for (int bit = 0; bit < 32; bit++) *out++ = uint8_t(line[x] >> bit & 1);
  }
  // Three bytes an entry in the order R, G, B. Background must come first, because the index is
  // the framebuffer bit itself: 0x00657B83 gives 65 7B 83 for bit 0.
  const uint8_t palette[6] = {uint8_t(colors.background >> 16), uint8_t(colors.background >> 8),
                              uint8_t(colors.background),       uint8_t(colors.foreground >> 16),
                              uint8_t(colors.foreground >> 8),  uint8_t(colors.foreground)};
  png_image image = new_image(width, height, PNG_FORMAT_RGB_COLORMAP);
  image.colormap_entries = 2;
  return write_png_image(path, image, index.get(), palette, kept, error);
}

bool png_write_argb(const std::string &path, const uint32_t *pixels, int width, int height,
                    std::string *error) {
  if (!check_size(path, width, height, 1, error)) return false;
  std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[size_t(width) * size_t(height) * 4]);
  if (!rgba) return fail(error, cant_write(path, "out of memory"));
  // Moves alpha from the top byte to the end, as PNG_FORMAT_RGBA wants it: 0x80112233 becomes 11
  // 22 33 80.
  for (size_t i = 0; i < size_t(width) * size_t(height); i++) {
    uint32_t p = pixels[i];
    rgba[4 * i] = uint8_t(p >> 16);
    rgba[4 * i + 1] = uint8_t(p >> 8);
    rgba[4 * i + 2] = uint8_t(p);
    rgba[4 * i + 3] = uint8_t(p >> 24);
  }
  png_image image = new_image(width, height, PNG_FORMAT_RGBA);
  return write_png_image(path, image, rgba.get(), nullptr, nullptr, error);
}

std::string screenshot_name(std::time_t when, const std::string &directory) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "risc-%Y-%m-%d-%H%M%S", &local);
  std::string base = directory.empty() ? stamp : directory + "/" + stamp;
  std::string name = base + ".png";
  struct stat st;
  // lstat doesn't follow links, so a dangling symbolic link also counts as a taken name. Any lstat
  // error ends the search, a missing directory included.
  for (int n = 2; lstat(name.c_str(), &st) == 0; n++) name = base + "-" + std::to_string(n) + ".png";
  return name;
}
