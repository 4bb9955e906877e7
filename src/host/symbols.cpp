/*
 * Turns symbol-file text into Symbol records and back. read_symbol_file loads a whole file within
 * the size limit and hands it to parse_symbols, which cuts it into lines and fields as views.
 * Records collect in a local vector and reach the caller's only once the last line has parsed.
 * format_symbols goes the other way.
 */
#include "symbols.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// '\r' counts as a space, so a CRLF line leaves no stray character on its name.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts the next field off the front of *s, which keeps what follows; an empty result means the
// line is used up.
std::string_view next_field(std::string_view* s) {
  size_t i = 0;
  while (i < s->size() && is_space((*s)[i])) i++;
  size_t j = i;
  while (j < s->size() && !is_space((*s)[j])) j++;
  std::string_view field = s->substr(i, j - i);
  s->remove_prefix(j);
  return field;
}

bool parse_hex(std::string_view s, uint32_t* out) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  // Eight digits fill the 32 bits, so the shift below loses none. "0x40" gives 64; a bare "0x"
  // keeps its x and fails as a digit.
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool parse_symbols(std::string_view text, std::string_view name, std::vector<Symbol>* out,
                   std::string* error) {
  std::vector<Symbol> found;
  int line_no = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline: end is then npos, and end + 1 would wrap to 0 and loop
    // for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line_no++;
    auto fail = [&](const std::string& why) {
      if (error) *error = std::string(name) + ":" + std::to_string(line_no) + ": " + why;
      return false;
    };
    std::string_view rest = line;
    std::string_view address = next_field(&rest);
    if (address.empty() || address[0] == '#') continue;
    std::string_view symbol = next_field(&rest);
    std::string_view third = next_field(&rest);
    // In "00000040 T done" the third field is the name; in "00000040 T" the name is T itself.
    if (symbol.size() == 1 && !third.empty()) symbol = third, third = next_field(&rest);
    Symbol s;
    if (!parse_hex(address, &s.address))
      return fail("bad address " + std::string(address) + " (8 hex digits)");
    if (symbol.empty()) return fail("no name after the address " + std::string(address));
    if (!third.empty()) return fail("expected ADDRESS NAME, found more after " + std::string(symbol));
    s.name = std::string(symbol);
    found.push_back(std::move(s));
  }
  out->insert(out->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return true;
}

bool read_symbol_file(const std::string& path, std::vector<Symbol>* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot read symbol file " + path + ": " + why;
    return false;
  };
  // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  std::string text;
  struct stat st;
  // Set before close, which may change errno.
  const char* why = nullptr;
  if (fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > MAX_SYMBOL_FILE)
    why = "larger than 64 MiB";
  if (!why) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = strerror(errno);
        break;
      }
      if (n == 0) break;
      // A file can grow after fstat, so the limit is checked again on the bytes read.
      if (text.size() + static_cast<size_t>(n) > MAX_SYMBOL_FILE) {
        why = "larger than 64 MiB";
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (why) return fail(why);
  return parse_symbols(text, path, out, error);
}

std::string format_symbols(std::vector<Symbol> symbols) {
  std::sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) {
    return a.address != b.address ? a.address < b.address : a.name < b.name;
  });
  std::string text;
  for (const Symbol& s : symbols) {
    // Eight digits, a space and the null take 10 of the 16 bytes.
    char address[16];
    snprintf(address, sizeof address, "%08x ", s.address);
    text += address + s.name + "\n";
  }
  return text;
}
