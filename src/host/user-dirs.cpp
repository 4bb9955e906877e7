/*
 * Finds a user's directories from the environment and gives the user a private copy of the demo
 * image. user_demo_image ties the rest together: it returns an existing copy at once, and
 * otherwise makes the data directory and copies the installed image in. make_dirs and
 * copy_new_file give a bare reason, which it passes on with "risc: " in front. The path lookups
 * signal failure with an empty string instead.
 */
#include "user-dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The largest demo image copied; the one we build is a few kilobytes.
constexpr long long MAX_DEMO_BYTES = 1LL << 30;

std::string quoted(const std::string &path) { return "\"" + path + "\""; }

// stat follows symbolic links, so a link to a regular file counts.
bool regular_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string xdg_dir(const char *var, const char *below_home) {
  const char *value = getenv(var);
  // An empty value fails this test too and falls back to HOME.
  if (value != nullptr && value[0] == '/') return value;
  const char *home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/" + below_home;
}

std::string risc_data_dir() {
  std::string dir = xdg_dir("XDG_DATA_HOME", ".local/share");
  // An empty base stays empty; with the suffix it would become "/risc" at the root.
  return dir.empty() ? dir : dir + "/risc";
}
std::string risc_config_dir() {
  std::string dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  return dir.empty() ? dir : dir + "/risc";
}
std::string risc_state_dir() {
  std::string dir = xdg_dir("XDG_STATE_HOME", ".local/state");
  return dir.empty() ? dir : dir + "/risc";
}

bool make_dirs(const std::string &path, std::string *error) {
  // Starts at 1 to pass over the root's slash: "/home/u/x" gives "/home", "/home/u" and, with
  // slash at npos, the whole path.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    // EEXIST also covers another process making it first. It doesn't prove a directory, hence the
    // stat after the loop.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "Can't make the directory " + quoted(part) + ": " + strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = quoted(path) + " is not a directory";
    return false;
  }
  return true;
}

std::string program_path() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink adds no terminating null, so the length comes from its result.
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string installed_demo_image(const std::string &program) {
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  // Keeps the slash: "/usr/bin/risc" gives "/usr/bin/../share/risc/demo.img".
  const std::string dir = program.substr(0, slash + 1);
  for (const std::string &candidate : {dir + "../share/risc/demo.img", dir + "demo.img"}) {
    if (regular_file(candidate)) return candidate;
  }
  return {};
}

bool copy_new_file(const std::string &from, const std::string &to, long long max_bytes, std::string *error) {
  // O_NONBLOCK: a FIFO put in the file's place is refused, not waited on.
  int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    *error = "Can't open " + quoted(from) + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // Checked on the open descriptor, so the file tested is the one read.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_bytes) {
    *error = quoted(from) + " is not a regular file of at most " + std::to_string(max_bytes) + " bytes";
    close(in);
    return false;
  }
  // Beside the target, because a hard link can't cross file systems; the pid keeps concurrent
  // processes on separate names.
  const std::string temp = to + ".part-" + std::to_string(getpid());
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = "Can't create " + quoted(temp) + ": " + strerror(errno);
    close(in);
    return false;
  }
  char buf[65536];
  long long total = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "Can't read " + quoted(from) + ": " + strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    total += n;
    if (total > max_bytes) {
      *error = quoted(from) + " grew past " + std::to_string(max_bytes) + " bytes while it was copied";
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      // write may take fewer bytes than asked; the loop sends the rest.
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        *error = "Can't write " + quoted(temp) + ": " + strerror(errno);
        ok = false;
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop.
    if (!ok) break;
  }
  close(in);
  // Flushed before the link, so the final name doesn't appear ahead of its data.
  if (ok && fsync(out) != 0) {
    *error = "Can't write " + quoted(temp) + ": " + strerror(errno);
    ok = false;
  }
  // close runs in either case, but an earlier error keeps its message.
  if (close(out) != 0 && ok) {
    *error = "Can't write " + quoted(temp) + ": " + strerror(errno);
    ok = false;
  }
  // link() never replaces: a copy another risc made meanwhile stays.
  if (ok && link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST) {
    *error = "Can't create " + quoted(to) + ": " + strerror(errno);
    ok = false;
  }
  // After a link both names share one inode, so the copy stays; after a failure this drops the
  // partial file.
  unlink(temp.c_str());
  return ok;
}

std::optional<std::string> user_demo_image(const std::string &program, std::string *error) {
  const std::string installed = installed_demo_image(program);
  const std::string dir = risc_data_dir();
  if (dir.empty()) {
    *error = "risc: no place for the demo image: set HOME or XDG_DATA_HOME";
    return std::nullopt;
  }
  const std::string copy = dir + "/demo.img";
  struct stat st;
  // An existing copy is enough, even with no image installed.
  if (stat(copy.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return copy;
    *error = "risc: " + quoted(copy) + " is not a regular file";
    return std::nullopt;
  }
  if (installed.empty()) {
    *error =
        "risc: no demo image installed beside " + quoted(program) + " (looked for ../share/risc/demo.img)";
    return std::nullopt;
  }
  std::string why;
  if (!make_dirs(dir, &why) || !copy_new_file(installed, copy, MAX_DEMO_BYTES, &why)) {
    *error = "risc: " + why;
    return std::nullopt;
  }
  return copy;
}
