#include "host-output.h"

#include <stdio_ext.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool output_failed = false;

// Length of the UTF-8 sequence of a printable character at s, 0 if there is none.
size_t printable_sequence(std::string_view s) {
  auto c = static_cast<uint8_t>(s[0]);
  if (c >= 0x20 && c < 0x7F) return 1;
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || s.size() < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<uint8_t>(s[1]);
  // Overlong forms, surrogates, code points beyond U+10FFFF and the C1 controls.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90) || (c == 0xC2 && c1 < 0xA0)) {
    return 0;
  }
  return len;
}

}  // namespace

void host_printf(const char *format, ...) {
  if (output_failed) return;
  va_list ap;
  va_start(ap, format);
  errno = 0;
  int printed = vfprintf(stdout, format, ap);
  va_end(ap);
  // Kept before fflush can overwrite it; when vfprintf left 0, the flush's own errno is taken
  // instead.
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
    size_t len = printable_sequence(name);
    if (len > 0) {
      out.append(name.substr(0, len));
      name.remove_prefix(len);
      continue;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02X", static_cast<uint8_t>(name[0]));
    out += hex;
    name.remove_prefix(1);
  }
  return out;
}
