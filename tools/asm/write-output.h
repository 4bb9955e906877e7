// The way both assembler tools write what they make.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "output-file.h"

// Writes bytes to path as every output of the project is written: a regular
// file under a temporary name renamed over it when complete, a FIFO or a
// character device (such as /dev/stdout) directly.
inline bool write_output(const std::string& path, const std::string& bytes, std::string* why) {
  OutputFile out;
  if (!out.open(path, nullptr, OutputUse::WHOLE, why)) return false;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(out.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = strerror(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return out.commit(why);
}
