// What the fuzz targets share: reading an input from the front, a scratch
// directory, and counting this process's open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Takes fields from the front of an input, little-endian; past the end every field is zero.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | uint32_t{u16()} << 16;
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

[[noreturn]] inline void fuzz_fail(const char *what) {
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

inline void fuzz_check(bool ok, const char *what) {
  if (!ok) fuzz_fail(what);
}

// A directory of our own under TMPDIR, made once per process.
inline std::string scratch_dir(const char *name) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fuzz_fail("no scratch directory");
  return buf.data();
}

// Makes a scratch directory and works inside it, for targets whose devices use relative paths.
inline void enter_scratch_dir(const char *name) {
  std::string dir = scratch_dir(name);
  if (chdir(dir.c_str()) != 0) fuzz_fail("chdir");
}

// Empties a scratch directory; it holds only plain entries and at most one level of directories.
inline void clear_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (unlink(path.c_str()) != 0) {
      clear_dir(path);
      rmdir(path.c_str());
    }
  }
  closedir(d);
}

inline int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory being read
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// A job file may name only files inside the scratch directory.
inline std::vector<uint8_t> confined_name(std::vector<uint8_t> text) {
  for (uint8_t &c : text) {
    if (c == '/') c = '_';
  }
  return text;
}
