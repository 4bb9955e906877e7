/*
 * Queues dropped files by name and feeds them to the guest through the ZURide job file. add checks
 * a path, then queues a name already usable in the current directory or copies the file there
 * under a name that copy_name builds and job_name accepts. poll later writes the front name into
 * the job file, whose presence serves as the busy flag. The queue holds bare names, so the current
 * directory must stay the same between add and poll. Failures come back as text for the caller to
 * print.
 */
#include "file-drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "zuride.h"

namespace {

constexpr const char *REC_NAME = "ZURide.REC";
constexpr const char *SND_NAME = "ZURide.SND";
// 16777215 in decimal, the number spelled out in add's refusal text: change both together.
constexpr off_t MAX_SIZE = 0xFFFFFF;  // the largest file a receiving job takes
constexpr size_t MAX_NAME = 31;       // a job file's name is read as "%31s"
// Also bounds the suffix: "-1000" is 5 characters and an extension at most 10, so copy_name has at
// least 16 left for the stem.
constexpr int MAX_COPIES = 1000;

std::string shown(const std::string &path) { return printable(path.c_str()); }

std::string refused(const std::string &path, const std::string &why) {
  return "risc: " + why + ", not sent to the guest: " + shown(path);
}

// Trailing slashes are ignored: "/a/b//" gives "b", and a path of slashes alone gives "".
std::string base_name(const std::string &path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string dir_name(const std::string &path) {
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads up to n bytes, retrying short reads; -1 on an error.
ssize_t read_full(int fd, char *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool write_full(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Whether the regular file name holds exactly what the open file src does.
bool same_contents(int src, const struct stat &src_stat, const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != src_stat.st_size) return false;
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<char> a(65536), b(65536);
  // Earlier candidates have moved the offset of src, so each comparison starts by rewinding it.
  bool same = lseek(src, 0, SEEK_SET) == 0;
  while (same) {
    ssize_t n = read_full(src, a.data(), a.size());
    ssize_t m = read_full(fd, b.data(), b.size());
    // Both reads fill their buffers unless the file ends, so differing counts mean differing
    // contents. Two zero counts at the end leave same true.
    if (n < 0 || n != m || std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) same = false;
    if (n <= 0) break;
  }
  close(fd);
  return same;
}

// Copies the open file src into the new file name, which must not exist.
// Returns 0, or the errno of the failure, which leaves nothing behind.
int copy_into(int src, const std::string &name) {
  // O_EXCL makes the existence check and the creation one step. On EEXIST the function returns
  // before the unlink below, which would otherwise delete someone else's file.
  int dst = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (dst < 0) return errno;
  std::vector<char> buf(65536);
  int error = lseek(src, 0, SEEK_SET) == 0 ? 0 : errno;
  while (error == 0) {
    ssize_t n = read_full(src, buf.data(), buf.size());
    // A write that returns 0 sets no errno, hence the fallback to EIO.
    if (n < 0 || !write_full(dst, buf.data(), static_cast<size_t>(n))) error = errno != 0 ? errno : EIO;
    if (n <= 0) break;
  }
  if (close(dst) != 0 && error == 0) error = errno;
  if (error != 0) unlink(name.c_str());
  return error;
}

}  // namespace

bool FileDrops::job_name(const std::string &name) {
  if (name.empty() || name.size() > MAX_NAME || name == REC_NAME || name == SND_NAME) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    // Bytes above 0x7E fail one of the two tests whether char is signed or not.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string FileDrops::copy_name(const std::string &base, int n) {
  std::string clean;
  for (char c : base) clean += c > ' ' && c <= '~' && c != '/' ? c : '_';
  if (clean.empty() || clean == "." || clean == "..") clean = "dropped";
  // A short extension after the last dot, not a leading one, stays whole.
  size_t dot = clean.find_last_of('.');
  std::string ext = dot != std::string::npos && dot > 0 && clean.size() - dot <= 10 ? clean.substr(dot) : "";
  std::string stem = clean.substr(0, clean.size() - ext.size());
  std::string suffix;
  if (n > 1) suffix.append("-").append(std::to_string(n));
  // The suffix takes its room from the stem: with ".txt" the stem may have 27 characters, with
  // "-2" before it 25. "my notes.txt" with n = 2 becomes "my_notes-2.txt".
  size_t room = MAX_NAME - ext.size() - suffix.size();
  if (stem.size() > room) stem.resize(room);
  return stem + suffix + ext;
}

std::string FileDrops::add(const std::string &path) {
  if (!zuride_) return refused(path, "the serial line is not ZURide");
  // stat follows a link, so a link to a regular file passes here; the lstat below then sends it to
  // the copying branch.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return refused(path, strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, "not a regular file");
  if (st.st_size > MAX_SIZE) return refused(path, "larger than 16777215 bytes");

  // Named as it is: a file (not a link) right in this directory, with a name a job can hold.
  const std::string base = base_name(path);
  struct stat link, dir, here;
  if (lstat(path.c_str(), &link) == 0 && S_ISREG(link.st_mode) && job_name(base) &&
      stat(dir_name(path).c_str(), &dir) == 0 && stat(".", &here) == 0 && same_file(dir, here)) {
    names_.push_back(base);
    return "risc: " + base + " queued for the guest";
  }

  int src = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return refused(path, strerror(errno));
  // The path may name another file by now, so type and size are checked again on the descriptor
  // that is copied from.
  struct stat opened;
  if (fstat(src, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size > MAX_SIZE) {
    close(src);
    return refused(path, "it changed while being dropped");
  }
  std::string line;
  for (int n = 1; n <= MAX_COPIES && line.empty(); n++) {
    std::string name = copy_name(base, n);
    if (!job_name(name)) continue;  // a copy named ZURide.REC or ZURide.SND would be a job file
    // Tested before the name counts as taken, so dropping the same file again reuses its earlier
    // copy instead of making "-2".
    if (same_contents(src, opened, name)) {
      names_.push_back(name);
      line = "risc: " + shown(path) + " is here as " + name + ", queued for the guest";
      break;
    }
    struct stat taken;
    // lstat also finds a dangling link, which occupies the name. Errors other than ENOENT don't
    // prove the name free, so they skip it too.
    if (lstat(name.c_str(), &taken) == 0 || errno != ENOENT) continue;
    int error = copy_into(src, name);
    if (error == EEXIST) continue;  // made by someone else meanwhile
    if (error != 0) {
      line = "risc: can't copy " + shown(path) + " to " + name + ": " + strerror(error);
      break;
    }
    names_.push_back(name);
    line = "risc: " + shown(path) + " copied to " + name + ", queued for the guest";
  }
  close(src);
  return line.empty() ? refused(path, "no free name for a copy") : line;
}

std::string FileDrops::poll() {
  if (names_.empty()) return "";
  struct stat st;
  if (lstat(REC_NAME, &st) == 0 || lstat(SND_NAME, &st) == 0) return "";
  // A copy, since pop_front destroys the string while the messages below still need it.
  const std::string name = names_.front();
  int fd = open(REC_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return "";  // a job file written meanwhile: wait for that job
  // Popped before the other errors are reported, so a name that fails is not tried again on each
  // poll.
  names_.pop_front();
  if (fd < 0) return std::string("risc: can't write ") + REC_NAME + " for " + name + ": " + strerror(errno);
  // The newline marks the job file complete; without it the device would wait until the file had
  // been unchanged for 100 ms.
  const std::string text = name + "\n";
  bool ok = write_full(fd, text.data(), text.size());
  std::string error = ok ? "" : strerror(errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    error = strerror(errno);
  }
  if (ok) return "";
  // A job file left behind could hold a cut name, and would keep later polls from starting a job.
  unlink(REC_NAME);
  return std::string("risc: can't write ") + REC_NAME + " for " + name + ": " + error;
}
