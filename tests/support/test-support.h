// What the tests share: hex words in messages, a seeded generator, an LED
// recorder, scratch directories and whole-file reads and writes.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake-devices.h"
#include "risc-io.h"

namespace support {

inline std::string hex(uint32_t w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", w);
  return buf;
}

// splitmix64, so every seed gives the same values on every host.
struct Rng {
  uint64_t state;
  uint32_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  bool one_in(uint32_t n) { return below(n) == 0; }
};

// A directory under /tmp with the given permissions, removed with its contents at the end.
struct TempDir {
  std::string path;
  explicit TempDir(mode_t mode = 0700) {
    char templ[] = "/tmp/risc_test.XXXXXX";
    path = mkdtemp(templ);
    chmod(path.c_str(), mode);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The descriptor this process has open on path, found by the file's identity.
inline int descriptor_of(const std::string &path) {
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return -1;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return fd;
  }
  return -1;
}

// A file-size limit for this process, with SIGXFSZ ignored so that a write
// beyond it fails with EFBIG; both put back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  void set(rlim_t bytes) {
    rlimit l = old_;
    l.rlim_cur = std::min(bytes, old_.rlim_max);
    setrlimit(RLIMIT_FSIZE, &l);
  }
  void lift() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace support
