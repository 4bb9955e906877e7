/*
 * Opens host files for output and input, and refuses a path that leads to a directory, an
 * unsuitable kind of file or a file held in KeptFiles. OutputFile writes a regular file under a
 * temporary name beside its target; commit renames it into place, and the destructor discards what
 * was not committed. FIFOs and character devices are written directly, with no temporary file.
 * open_output_stream instead empties the existing file and writes to it in place, and
 * read_input_file reads a regular file up to a size bound. Failures put a short reason in *why,
 * where the caller passed one.
 */
#include "output-file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

void KeptFiles::add(const struct stat &st, std::string what) {
  files_.push_back({st.st_dev, st.st_ino, std::move(what)});
}

bool KeptFiles::add_fd(int fd, std::string what) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  add(st, std::move(what));
  return true;
}

// Compares device and inode, not paths, so a kept file is also found through a hard link, a
// symbolic link or another spelling of its path. The result points into files_, and is null when
// nothing matches.
const std::string *KeptFiles::find(const struct stat &st) const {
  for (const Kept &k : files_) {
    if (k.dev == st.st_dev && k.ino == st.st_ino) return &k.what;
  }
  return nullptr;
}

namespace {

// Returns false whatever happens, so a bool function can set the reason and fail in one return
// statement.
bool refuse(std::string *why, const std::string &text) {
  if (why != nullptr) *why = text;
  return false;
}

bool refuse_errno(std::string *why, int err) { return refuse(why, strerror(err)); }

// The sense is the reverse of refuse: true means the file is kept and *why is set. A null kept
// list refuses nothing.
bool refuse_kept(const KeptFiles *kept, const struct stat &st, std::string *why) {
  const std::string *what = kept != nullptr ? kept->find(st) : nullptr;
  if (what == nullptr) return false;
  refuse(why, "it is " + *what);
  return true;
}

// Opens a FIFO or a device without waiting for a reader, then makes its writes
// blocking again; -1 with *why when it has no reader or can't be opened.
int open_node(const std::string &path, const KeptFiles *kept, std::string *why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A write-only, non-blocking open of a FIFO that has no reader fails with ENXIO, which gets a
    // clearer text than strerror has.
    refuse(why, errno == ENXIO ? "no process reads the FIFO" : strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || refuse_kept(kept, st, why)) {
    // refuse_kept has already written its reason, so an empty *why here means that fstat failed.
    // This relies on the caller having cleared *why.
    if (why != nullptr && why->empty()) *why = strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(fd);
    refuse(why, "it is not a regular file, a FIFO or a character device");
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The umask can be read only by setting it, so it is set to 0 and put straight back. With a mask
// of 022 the result is 0644.
mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// Judges the path by stat alone, without opening or creating anything, so a later open can still
// fail. FIFOs and character devices pass only for OutputUse::WHOLE.
bool output_allowed(const std::string &path, const KeptFiles *kept, OutputUse use, std::string *why) {
  if (why != nullptr) why->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // a new file, or one the open will explain
  if (S_ISDIR(st.st_mode)) return refuse_errno(why, EISDIR);
  if (refuse_kept(kept, st, why)) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (use == OutputUse::WHOLE && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return true;
  return refuse(why, use == OutputUse::SEEKING ? "it is not a regular file"
                                               : "it is not a regular file, a FIFO or a character device");
}

// A temporary name still set means that no commit finished, so the partial output is removed and
// the target stays as it was.
OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

bool OutputFile::open(const std::string &path, const KeptFiles *kept, OutputUse use, std::string *why) {
  if (why != nullptr) why->clear();
  if (path.empty()) return refuse_errno(why, ENOENT);
  // A symbolic link is followed: the file it points to is replaced, never the link.
  std::string target = path;
  struct stat st;
  bool node = stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  // A link to a FIFO or device is left unresolved, since opening it by its own path reaches the
  // node. For other links realpath needs an existing target, so a dangling link is refused.
  if (!node && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return refuse_errno(why, errno);
    target = resolved;
  }
  mode_t mode = creation_mode();
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return refuse_errno(why, EISDIR);
    if (refuse_kept(kept, st, why)) return false;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      if (use == OutputUse::SEEKING) return refuse(why, "it is not a regular file");
      // temp_ stays empty for a node, which tells commit and the destructor that there is nothing
      // to rename or unlink.
      fd_ = open_node(target, kept, why);
      return fd_ >= 0;
    }
    if (!S_ISREG(st.st_mode)) {
      return refuse(why, use == OutputUse::SEEKING
                             ? "it is not a regular file"
                             : "it is not a regular file, a FIFO or a character device");
    }
    mode = st.st_mode & 07777;  // the file it replaces keeps its permissions
  } else if (errno != ENOENT) {
    // Only ENOENT means a new file, which keeps the mode from creation_mode; other errors, such as
    // an unsearchable directory, end here.
    return refuse_errno(why, errno);
  }
  // The temporary file lies in the target's own directory, so that the rename in commit stays
  // within one file system and replaces the target in one step.
  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return refuse_errno(why, errno);
  // mkostemp creates the file with mode 0600, so the wanted permissions must be set explicitly.
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    return refuse_errno(why, err);
  }
  fd_ = fd;
  temp_ = temp;
  target_ = target;
  return true;
}

// Ends the output whether it succeeds or not: the descriptor is closed, and a second call fails
// with EBADF. On an error the temporary file is removed and the target is left untouched.
bool OutputFile::commit(std::string *why, bool sync) {
  if (fd_ < 0) return refuse_errno(why, EBADF);
  int err = 0;
  // The sync comes before the rename, so that the target's name doesn't pass to data that has not
  // reached the disk. Nodes are skipped, as fsync fails on a pipe.
  if (sync && !temp_.empty() && fsync(fd_) != 0) err = errno;
  // A close can report a delayed write error, so it counts as a failure; an earlier fsync error
  // takes precedence.
  if (close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0 && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    return refuse_errno(why, err);
  }
  temp_.clear();
  return true;
}

bool read_input_file(const std::string &path, uint64_t max_bytes, const char *what, std::string *bytes,
                     std::string *why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the type check below
  // then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse_errno(why, errno);
  struct stat st;
  std::string reason;
  if (fstat(fd, &st) != 0) {
    reason = strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    reason = strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    reason = "it is " + std::to_string(st.st_size) + " bytes, larger than any " + what + " (" +
             std::to_string(max_bytes) + " bytes at most)";
  }
  if (reason.empty()) {
    bytes->clear();
    // A file that grows while read is cut at the bound, and refused.
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) reason = strerror(errno);
      if (n <= 0) break;
      bytes->append(buf, static_cast<size_t>(n));
      // A file of exactly max_bytes passes. The check follows each append, so at most one buffer
      // of 65536 bytes is held beyond the bound.
      if (bytes->size() > max_bytes) {
        reason = std::string("it grew larger than any ") + what + " while read";
        break;
      }
    }
  }
  close(fd);
  // On a failure during the read *bytes keeps the part already read, so callers must go by the
  // result.
  return reason.empty() || refuse(why, reason);
}

int open_output_stream(const std::string &path, const KeptFiles *kept, std::string *why) {
  if (why != nullptr) why->clear();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      refuse_errno(why, EISDIR);
      return -1;
    }
    if (refuse_kept(kept, st, why)) return -1;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return open_node(path, kept, why);
    if (!S_ISREG(st.st_mode)) {
      refuse(why, "it is not a regular file, a FIFO or a character device");
      return -1;
    }
  }
  // Not truncated before it is known to be no kept file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    refuse(why, errno == ENXIO ? "no process reads the FIFO" : strerror(errno));
    return -1;
  }
  // The checks are repeated on the open descriptor, because the path may have come to name another
  // file since the stat. ftruncate stands last, so it runs only once the others have passed.
  if (fstat(fd, &st) != 0 || refuse_kept(kept, st, why) || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    if (why != nullptr && why->empty()) {
      *why = S_ISREG(st.st_mode) ? strerror(errno) : "it is not a regular file, a FIFO or a character device";
    }
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}
