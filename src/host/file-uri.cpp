/*
 * Turns a file: URI into a local path by peeling it from the left: scheme, host, then
 * percent-escapes. Each refusal fills *why and returns none; on success *why is left as it was.
 */
#include "file-uri.h"

#include <strings.h>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> local_path_of_uri(const std::string &uri, std::string *why) {
  if (uri.size() < 5 || strncasecmp(uri.c_str(), "file:", 5) != 0) {
    *why = "not a file: URI";
    return std::nullopt;
  }
  std::string rest = uri.substr(5);
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
      *why = "a file on another machine";
      return std::nullopt;
    }
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  if (!rest.starts_with("/")) {
    *why = "no absolute path";
    return std::nullopt;
  }
  // A path's own ? and # come escaped; bare, they start a query or fragment, which no file has.
  if (rest.find_first_of("?#") != std::string::npos) {
    *why = "a query or fragment, not a path";
    return std::nullopt;
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must lie inside rest. A bad high digit makes low -1 too, so the one test on low
    // covers both.
    const int high = i + 2 < rest.size() ? hex_digit(rest[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(rest[i + 2]) : -1;
    if (low < 0) {
      *why = "a bad percent-escape";
      return std::nullopt;
    }
    // C file calls would end the path at a NUL.
    if (high == 0 && low == 0) {
      *why = "a NUL byte in the path";
      return std::nullopt;
    }
    // %20 gives 2 * 16 + 0 = 32, a space.
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}
