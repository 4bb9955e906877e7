/*
 * Writes formatted text to standard output, flushing after each call, and turns control characters
 * in names into visible hex escapes. The first failed write sets a flag that nothing here clears,
 * so later prints return at once. The name conversion shares no state with the printing.
 */
#include "host-output.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool output_failed = false;

// Length of the UTF-8 sequence that starts name, 0 if there is none.
size_t utf8_length(std::string_view name) {
  // The name must not be empty; C0, C1 and F5 upward never start a valid sequence.
  auto c = static_cast<uint8_t>(name[0]);
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || name.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((static_cast<uint8_t>(name[i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

void escape(std::string &out, uint8_t c) {
  // Backslash, x, two digits and the terminating zero fill all five bytes.
  char hex[5];
  snprintf(hex, sizeof hex, "\\x%02X", c);
  out += hex;
}

}  // namespace

void host_printf(const char *format, ...) {
  if (output_failed) return;
  va_list ap;
  va_start(ap, format);
  errno = 0;
  int printed = vfprintf(stdout, format, ap);
  va_end(ap);
  // Saved before the flush below can overwrite it; if still 0, the flush's errno is used.
  int err = errno;
  if (printed >= 0 && fflush(stdout) == 0 && !ferror(stdout)) return;
  if (err == 0) err = errno;
  output_failed = true;
  // What could not be written is dropped, also at exit.
  __fpurge(stdout);
  fprintf(stderr, "Standard output can't be written (%s): no more LED or ZURide lines are printed\n",
          strerror(err != 0 ? err : EIO));
}

bool host_output_failed() { return output_failed; }

std::string printable_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto c = static_cast<uint8_t>(name[0]);
    size_t len = c < 0x80 ? 1 : utf8_length(name);
    // The 8-bit controls, raw or as characters, are obeyed by some terminals too.
    bool control = c < 0x20 || c == 0x7F || (len == 0 && c <= 0x9F) ||
                   (len == 2 && c == 0xC2 && static_cast<uint8_t>(name[1]) <= 0x9F);
    // A malformed byte counts as one, so the loop always advances: a lone 0x9B becomes \x9B, while
    // C2 9B becomes \xC2\x9B.
    len = std::max<size_t>(len, 1);
    for (size_t i = 0; i < len; i++) {
      if (control) {
        escape(out, static_cast<uint8_t>(name[i]));
      } else {
        out += name[i];
      }
    }
    name.remove_prefix(len);
  }
  return out;
}
