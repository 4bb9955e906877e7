#include "zuride.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host-output.h"

namespace {

constexpr uint8_t MODE_RECEIVE = 0x21;
constexpr uint8_t MODE_SEND = 0x22;
constexpr uint32_t ACK = 16;
constexpr off_t JOB_FILE_MAX = 33;
constexpr off_t RECEIVE_MAX = 0xFFFFFF;
constexpr uint64_t SETTLE_MS = 100;  // a job file without its newline is taken once unchanged this long
constexpr int REC = 0, SND = 1;      // the two job files
constexpr const char *DIRECTION[2] = {"REC", "SND"};
constexpr const char *PARTIAL_MARK = ".zuride-";  // in the name of a sending job's temporary file

uint64_t monotonic_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// The characters that end a word of a job file, as scanf's %s sees them.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

ZURideFileId file_id(const struct stat &st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_size};
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file is one of the two job files, which a job must never overwrite.
bool is_job_file(const struct stat &st) {
  struct stat job;
  for (const char *name : {"ZURide.REC", "ZURide.SND"}) {
    if (lstat(name, &job) == 0 && same_file(st, job)) return true;
  }
  return false;
}

}  // namespace

std::string printable(const char *s) { return printable_name(s); }

namespace {

// One line on standard output. A stdout that can't be written changes nothing for the job.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *line = nullptr;
  int len = vasprintf(&line, fmt, ap);
  va_end(ap);
  if (len < 0) return;
  host_printf("%s\n", line);
  free(line);
}

// 0, or the error that kept the data from reaching the file.
int write_all(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// No absolute path and no ".." component: the name stays inside the current directory.
bool inside_current_directory(const char *path) {
  if (path[0] == '/') return false;
  for (const char *p = path;;) {
    const char *end = strchrnul(p, '/');
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

// Opens the directory that holds `path` without following a symbolic link on
// the way; AT_FDCWD when the path has no directory part. -1 with errno when it can't.
int open_parent(const char *path, std::string *leaf) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    *leaf = path;
    return AT_FDCWD;
  }
  *leaf = slash + 1;
  const std::string dirs(path, slash);
  int dir = AT_FDCWD;
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find('/', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string part = dirs.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int err = errno;
    struct stat st;
    if (next < 0 && err == ENOTDIR && fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    if (dir != AT_FDCWD) close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  return dir;
}

void close_dir(int dir) {
  if (dir >= 0) close(dir);
}

const char *open_error(int err) { return err == ELOOP ? "a symbolic link, not followed" : strerror(err); }

// A new, empty temporary file beside `leaf` in `dir`; its name in *name.
int create_partial(int dir, const std::string &leaf, std::string *name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char random[6];
    if (getentropy(random, sizeof random) != 0) {
      uint64_t t =
          monotonic_ms() * 2654435761u + static_cast<uint64_t>(attempt) + static_cast<uint64_t>(getpid());
      for (unsigned char &r : random) r = static_cast<unsigned char>(t >>= 5);
    }
    *name = "." + leaf + PARTIAL_MARK;
    for (unsigned char r : random) *name += letters[r % (sizeof letters - 1)];
    int fd = openat(dir, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The permission bits a newly made file gets: 0644 under the process's file-creation mask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0644 & ~mask;
}

}  // namespace

ZURide::ZURide() : ZURide(monotonic_ms) {}

ZURide::ZURide(Clock clock) : clock_(std::move(clock)) {}

ZURide::~ZURide() {
  if (!keep_partial_) drop_partial();
  close_file();
}

void ZURide::set_clock(Clock clock) { clock_ = std::move(clock); }

bool ZURide::protect(int file) {
  struct stat st;
  if (fstat(file, &st) != 0) return false;
  protected_.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return true;
}

bool ZURide::protect(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  protected_.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return true;
}

bool ZURide::is_protected(const struct stat &st) const {
  for (const auto &[dev, ino] : protected_) {
    if (dev == static_cast<uint64_t>(st.st_dev) && ino == static_cast<uint64_t>(st.st_ino)) return true;
  }
  return false;
}

bool ZURide::job_file_waiting() const { return watch_[REC].waiting || watch_[SND].waiting; }

void ZURide::close_file() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (dir_fd >= 0) close(dir_fd);
  dir_fd = -1;
}

// A sending job's temporary file goes; the host file stays as it was.
void ZURide::drop_partial() {
  if (partial_.empty()) return;
  unlinkat(dir_fd >= 0 ? dir_fd : AT_FDCWD, partial_.c_str(), 0);
  partial_.clear();
}

// Deletes a job file if it is still the one that was read; one that can't be
// deleted is left alone until it changes.
void ZURide::remove_job_file(int job, const ZURideFileId &id) {
  const char *name = job == REC ? RecName : SndName;
  struct stat st;
  if (lstat(name, &st) != 0 || file_id(st) != id) return;  // gone, or a new job written meanwhile
  if (unlink(name) == 0 || errno == ENOENT) return;
  say("ZURide %s: can't delete %s: %s; it is left alone until it changes", DIRECTION[job], name,
      strerror(errno));
  leave_alone(job, st);
}

void ZURide::leave_alone(int job, const struct stat &st) {
  watch_[job] = {false, file_id(st), 0, true, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool ZURide::refuse_job_file(int job, const ZURideFileId &id, const char *reason) {
  say("ZURide %s refused: %s: %s", DIRECTION[job], job == REC ? RecName : SndName, reason);
  remove_job_file(job, id);
  return false;
}

bool ZURide::refuse(const char *reason) const {
  say("ZURide %s refused: %s: %s", DIRECTION[mode == MODE_SEND ? SND : REC], printable(szFilename).c_str(),
      reason);
  return false;
}

void ZURide::end_job() {
  const int job = mode == MODE_SEND ? SND : REC;
  drop_partial();
  close_file();
  mode = 0;
  remove_job_file(job, job_id_);
}

void ZURide::fail(const std::string &reason) {
  say("ZURide %s failed: %s: %s", DIRECTION[mode == MODE_SEND ? SND : REC], printable(szFilename).c_str(),
      reason.c_str());
  end_job();
}

bool ZURide::GetJob(int job) {
  const char *JobName = job == REC ? RecName : SndName;
  Watch &watch = watch_[job];
  struct stat st;
  if (lstat(JobName, &st) != 0) {
    watch = {};
    missing_[job] = true;
    return false;
  }
  missing_[job] = false;
  const ZURideFileId id = file_id(st);
  if (watch.left_alone) {
    if (watch.seen == id && watch.ctime_sec == st.st_ctim.tv_sec && watch.ctime_nsec == st.st_ctim.tv_nsec) {
      return false;
    }
    watch = {};
  }
  // Every refusal forgets the previous job's name, so it can never be reused.
  szFilename[0] = '\0';
  if (!S_ISREG(st.st_mode)) return refuse_job_file(job, id, "not a regular file");
  if (st.st_uid != geteuid()) {
    say("ZURide %s refused: %s: owned by another user", DIRECTION[job], JobName);
    leave_alone(job, st);
    return false;
  }
  if (st.st_size > JOB_FILE_MAX) return refuse_job_file(job, id, "longer than 33 bytes");
  // The guest may poll in a tight loop: a job file that waits unchanged is not read again until its time is
  // up.
  if (watch.waiting && watch.seen == id && clock_() - watch.since < SETTLE_MS) return false;

  // Non-blocking, so a job file swapped for a FIFO since the lstat can't stall the guest.
  int file = open(JobName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  int read_error = file < 0 ? errno : 0;
  char text[JOB_FILE_MAX + 1];
  ssize_t len = -1;
  if (file >= 0) {
    struct stat now;
    if (fstat(file, &now) != 0 || file_id(now) != id || !S_ISREG(now.st_mode)) {
      close(file);
      return false;  // changed since the lstat: looked at again next time
    }
    do len = read(file, text, sizeof text);
    while (len < 0 && errno == EINTR);
    if (len < 0) read_error = errno;
    close(file);
    if (len > JOB_FILE_MAX) return false;  // growing
  } else if (read_error == ENOENT) {
    watch = {};
    return false;
  }

  // A job file still being written is taken only once it holds its newline or has stopped changing.
  if (!(len > 0 && text[len - 1] == '\n')) {
    const uint64_t now = clock_();
    if (!watch.waiting || watch.seen != id) {
      watch = {true, id, now, false, 0, 0};
      return false;
    }
    if (now - watch.since < SETTLE_MS) return false;
  }
  watch = {};
  if (read_error != 0) return refuse_job_file(job, id, strerror(read_error));
  if (len == 0) return refuse_job_file(job, id, "empty");

  ssize_t i = 0;
  while (i < len && is_space(static_cast<unsigned char>(text[i]))) i++;
  int n = 0;
  while (i < len && n < 31 && !is_space(static_cast<unsigned char>(text[i]))) szFilename[n++] = text[i++];
  szFilename[n] = '\0';
  // A zero byte inside the word ends the name there, as it would for any C string.
  if (szFilename[0] == '\0') return refuse_job_file(job, id, "names no file");
  job_id_ = id;
  txcount = 0;
  rxcount = 0;
  fnlen = static_cast<int>(strlen(szFilename)) + 1;
  return true;
}

bool ZURide::start_receiving() {
  mode = 0;
  if (!inside_current_directory(szFilename)) return refuse("outside the current directory");
  // The stat keeps FIFOs and devices from being opened at all; the fstat closes the race.
  struct stat st;
  if (stat(szFilename, &st) != 0) return refuse(strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_size > RECEIVE_MAX) return refuse("larger than 16777215 bytes");
  fd = open(szFilename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(strerror(errno));
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > RECEIVE_MAX) {
    close_file();
    return refuse("changed while it was opened");
  }
  mode = MODE_RECEIVE;
  flen = static_cast<int>(st.st_size);
  size_ = static_cast<uint32_t>(st.st_size);
  position_ = 0;
  say("ZURide REC Filename: %s size %d", printable(szFilename).c_str(), flen);
  return true;
}

bool ZURide::start_sending() {
  mode = MODE_SEND;  // for the messages; idle again unless the file is made
  auto refused = [this](const char *reason) {
    refuse(reason);
    close_file();
    mode = 0;
    return false;
  };
  if (!inside_current_directory(szFilename)) return refused("outside the current directory");
  std::string leaf;
  const int dir = open_parent(szFilename, &leaf);
  if (dir == -1) return refused(open_error(errno));
  if (dir != AT_FDCWD) dir_fd = dir;
  if (leaf.empty() || leaf == "." || leaf == "..") return refused("not a regular file");
  if (dir == AT_FDCWD && (leaf == RecName || leaf == SndName)) return refused("a ZURide job file");

  mode_t perm = 0;
  struct stat st;
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return refused("a symbolic link, not followed");
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    if (is_protected(st)) return refused("in use by the emulator (its disk image or a serial file)");
    if (is_job_file(st)) return refused("a ZURide job file");
    // The file is replaced only if it could have been written.
    int old = openat(dir, leaf.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (old < 0) return refused(open_error(errno));
    close(old);
    perm = st.st_mode & 0777;
  } else if (errno == ENOENT) {
    perm = new_file_mode();
  } else {
    return refused(strerror(errno));
  }
  fd = create_partial(dir, leaf, &partial_);
  if (fd < 0) {
    partial_.clear();
    return refused(strerror(errno));
  }
  if (fchmod(fd, perm) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    drop_partial();
    return refused(strerror(err));
  }
  flen = -1;
  position_ = 0;
  say("ZURide SND Filename: %s", printable(szFilename).c_str());
  return true;
}

// The last block is in: the temporary file, flushed, takes the host file's name.
bool ZURide::commit_sent_file() {
  if (fsync(fd) != 0) {
    fail(strerror(errno));
    return false;
  }
  const int file = fd;
  fd = -1;
  if (close(file) != 0) {
    fail(strerror(errno));
    return false;
  }
  const int dir = dir_fd >= 0 ? dir_fd : AT_FDCWD;
  const char *slash = strrchr(szFilename, '/');
  const char *leaf = slash != nullptr ? slash + 1 : szFilename;
  // The name may have become something else while the guest was sending.
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const char *reason = S_ISLNK(st.st_mode)    ? "a symbolic link, not followed"
                         : is_protected(st)     ? "in use by the emulator (its disk image or a serial file)"
                         : is_job_file(st)      ? "a ZURide job file"
                         : !S_ISREG(st.st_mode) ? "not a regular file"
                                                : nullptr;
    if (reason != nullptr) {
      fail(reason);
      return false;
    }
  }
  if (renameat(dir, partial_.c_str(), dir, leaf) != 0) {
    fail(strerror(errno));
    return false;
  }
  partial_.clear();
  // The new name itself survives a crash once the directory is flushed too.
  int sync_dir = dir_fd >= 0 ? dir_fd : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sync_dir >= 0) fsync(sync_dir);
  if (sync_dir >= 0 && sync_dir != dir_fd) close(sync_dir);
  close_file();
  flen = 0;
  return true;
}

// ZURide_RStat
uint32_t ZURide::read_status() {
  if (mode != 0) return 3;
  // The guest polls this register while idle: with neither job file there,
  // a host that asked for it has them looked for again only once its clock moves.
  const uint64_t now = once_per_tick_ ? clock_() : 0;
  if (once_per_tick_ && none_at_ == now) return 2;
  none_at_.reset();
  if (GetJob(REC)) {
    if (start_receiving()) return 3;
    remove_job_file(REC, job_id_);
    return 2;
  }
  if (GetJob(SND)) {
    if (start_sending()) return 3;
    remove_job_file(SND, job_id_);
    return 2;
  }
  if (once_per_tick_ && missing_[REC] && missing_[SND]) none_at_ = now;
  return 2;
}

// ZURide_RData
uint32_t ZURide::read_data() {
  if (mode == 0) return 0;
  uint32_t result = 0;
  const uint32_t name_end = static_cast<uint32_t>(fnlen);
  if (rxcount == 0) {
    result = mode;
  } else if (rxcount <= name_end) {
    result = static_cast<unsigned char>(szFilename[rxcount - 1]);
  } else if (mode == MODE_SEND) {
    result = ACK;
    if (flen == 0) {
      say("ZURide SND done: %s %llu bytes", printable(szFilename).c_str(),
          static_cast<unsigned long long>(position_));
      end_job();
    }
  } else {
    uint32_t p = rxcount - name_end - 1;
    const std::string shorter = "the file became shorter: ";
    if (p % 256 == 0 && flen > 0) {
      // The length byte says what was read: a file that shrank gives the guest a true, shorter end.
      const int want = flen > 255 ? 255 : flen;
      errno = 0;
      block_short_ = !read_block(0, want);
      const int err = errno;
      result = static_cast<uint32_t>(block_len_);
      if (block_len_ == 0) {
        fail(err != 0 ? std::string(strerror(err))
                      : shorter + std::to_string(position_) + " of " + std::to_string(size_) + " bytes sent");
      }
    } else if (flen > 0 && block_at_ < block_len_) {
      result = block_[block_at_++];
      flen--;
      position_++;
      if (block_short_ && block_at_ == block_len_) {
        fail(shorter + std::to_string(position_) + " of " + std::to_string(size_) + " bytes sent");
      }
    } else if (flen > 0) {
      // Past the block's end the guest reads nothing more of the file.
      result = 0;
    } else {
      say("ZURide REC done: %s %u bytes", printable(szFilename).c_str(), size_);
      end_job();
    }
  }
  rxcount++;
  // Only the position within a block matters past the name, so a guest that keeps reading can't overflow it.
  if (rxcount > name_end + 256) rxcount -= 256;
  return result;
}

// ZURide_TData
void ZURide::write_data(uint32_t value) {
  if (mode == 0) return;
  if (txcount == 0) {
    if (value != ACK) {
      say("ZURide %s aborted by the guest: %s", DIRECTION[mode == MODE_SEND ? SND : REC],
          printable(szFilename).c_str());
      end_job();
      return;
    }
  } else if (mode == MODE_SEND && flen != 0) {
    uint32_t pos = (txcount - 1) % 256;
    buf[pos] = static_cast<uint8_t>(value);
    if (pos == buf[0]) {
      if (int err = write_all(fd, buf + 1, pos)) {
        fail(strerror(err));
        return;
      }
      position_ += pos;
      if (pos != 255 && !commit_sent_file()) return;
    }
  }
  txcount++;
  // Write 257 stands where write 1 stood in its block; this keeps a guest that never stops from overflowing.
  if (txcount > 256) txcount -= 256;
}

bool ZURide::read_block(int from, int to) {
  block_len_ = from;
  block_at_ = from;
  while (block_len_ < to) {
    ssize_t n = read(fd, block_ + block_len_, static_cast<size_t>(to - block_len_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    block_len_ += static_cast<int>(n);
  }
  return true;
}

std::array<ZURideWatch, 2> ZURide::get_watches() const {
  std::array<ZURideWatch, 2> out;
  const uint64_t now = clock_();
  for (size_t i = 0; i < out.size(); i++) {
    const Watch &w = watch_[i];
    out[i] = {w.waiting, w.seen, w.waiting ? now - w.since : 0, w.left_alone, w.ctime_sec, w.ctime_nsec};
  }
  return out;
}

void ZURide::set_watches(const std::array<ZURideWatch, 2> &watches) {
  const uint64_t now = clock_();
  for (size_t i = 0; i < watches.size(); i++) {
    const ZURideWatch &w = watches[i];
    // Wrapping arithmetic: a wait begun before this clock's 0 still ends SETTLE_MS after it began.
    watch_[i] = {w.waiting,    w.seen,      w.waiting ? now - w.waited_ms : 0,
                 w.left_alone, w.ctime_sec, w.ctime_nsec};
  }
  none_at_.reset();
}

ZURideJob ZURide::get_job() const {
  ZURideJob job;
  if (mode == 0) return job;
  job.mode = mode;
  job.txcount = txcount;
  job.rxcount = rxcount;
  job.fnlen = fnlen;
  job.flen = flen;
  memcpy(job.szFilename.data(), szFilename, sizeof szFilename);
  if (mode == MODE_SEND) memcpy(job.buf.data(), buf, sizeof buf);
  job.job_file = job_id_;
  job.size = mode == MODE_RECEIVE ? size_ : 0;
  job.position = position_;
  memcpy(job.partial.data(), partial_.c_str(), partial_.size() + 1);
  return job;
}

namespace {

// What is wrong with a job record, or nothing.
std::string job_record_error(const ZURideJob &job) {
  if (job.version != ZURIDE_JOB_VERSION) {
    return "version " + std::to_string(job.version) + ", not " + std::to_string(ZURIDE_JOB_VERSION);
  }
  if (job.mode == 0) return job == ZURideJob{} ? "" : "an idle device holds no job data";
  if (job.mode != MODE_RECEIVE && job.mode != MODE_SEND) return "mode " + std::to_string(job.mode);
  const char *name_end =
      static_cast<const char *>(memchr(job.szFilename.data(), '\0', job.szFilename.size()));
  if (name_end == nullptr) return "the file name has no end";
  const size_t name_len = static_cast<size_t>(name_end - job.szFilename.data());
  if (name_len == 0) return "no file name";
  if (!inside_current_directory(job.szFilename.data())) return "the file name leaves the current directory";
  for (size_t i = name_len; i < job.szFilename.size(); i++) {
    if (job.szFilename[i] != '\0') return "bytes after the file name";
  }
  if (job.fnlen != static_cast<int32_t>(name_len) + 1) return "name length " + std::to_string(job.fnlen);
  if (job.rxcount > static_cast<uint32_t>(job.fnlen) + 256)
    return "read count " + std::to_string(job.rxcount);
  if (job.txcount > 256) return "write count " + std::to_string(job.txcount);
  const char *partial_end = static_cast<const char *>(memchr(job.partial.data(), '\0', job.partial.size()));
  if (partial_end == nullptr) return "the temporary file's name has no end";
  const std::string partial(job.partial.data(), partial_end);
  for (size_t i = partial.size(); i < job.partial.size(); i++) {
    if (job.partial[i] != '\0') return "bytes after the temporary file's name";
  }

  if (job.mode == MODE_RECEIVE) {
    if (job.size > RECEIVE_MAX) return "size " + std::to_string(job.size);
    if (job.flen < 0 || static_cast<uint32_t>(job.flen) > job.size)
      return "bytes left " + std::to_string(job.flen);
    if (job.position != job.size - static_cast<uint32_t>(job.flen)) {
      return "position " + std::to_string(job.position) + " with " + std::to_string(job.flen) + " of " +
             std::to_string(job.size) + " bytes left";
    }
    // Where the guest stands in the stream must agree with the bytes it was handed.
    const uint32_t name_reads = static_cast<uint32_t>(job.fnlen);
    const bool agrees =
        job.rxcount <= name_reads
            ? job.position == 0
            : (job.rxcount - name_reads - 1 == 0 ? job.position % 255 == 0
                                                 : job.position % 255 == job.rxcount - name_reads - 2);
    if (!agrees)
      return "read count " + std::to_string(job.rxcount) + " at position " + std::to_string(job.position);
    if (job.buf != decltype(job.buf){}) return "a block buffer in a receiving job";
    if (!partial.empty()) return "a temporary file in a receiving job";
    return "";
  }
  if (job.size != 0) return "a size in a sending job";
  if (job.flen != -1 && job.flen != 0) return "flen " + std::to_string(job.flen);
  if (job.flen == 0) {
    if (job.txcount == 0) return "the last block before the first write";
    return partial.empty() ? "" : "a temporary file after the last block";
  }
  if (partial.size() <= strlen(PARTIAL_MARK) + 1 || partial[0] != '.' ||
      partial.find(PARTIAL_MARK) == std::string::npos || partial.find('/') != std::string::npos) {
    return "temporary file name \"" + printable(partial.c_str()) + "\"";
  }
  if (job.position % 255 != 0) return "position " + std::to_string(job.position) + " inside a block";
  if (job.txcount == 0 && job.position != 0) return "data before the first write";
  const uint32_t pos = job.txcount == 0 ? 0 : (job.txcount - 1) % 256;
  if (pos > 0 && pos > job.buf[0]) return "block position " + std::to_string(pos) + " past its length";
  return "";
}

}  // namespace

bool ZURide::set_job(const ZURideJob &job, std::string *error) {
  auto failed = [error](const std::string &why) {
    if (error != nullptr) *error = "ZURide job: " + why;
    return false;
  };
  const std::string bad = job_record_error(job);
  if (!bad.empty()) return failed(bad);

  const char *name = job.szFilename.data();
  int file = -1, dir = -1;
  std::string partial(job.partial.data());
  // Inside a block whose length byte went out, the rest of the block is read again: [first, second).
  std::pair<int, int> block{0, 0};
  std::array<uint8_t, 255> rest{};
  if (job.mode == MODE_RECEIVE && job.rxcount > static_cast<uint32_t>(job.fnlen) &&
      (job.rxcount - static_cast<uint32_t>(job.fnlen) - 1) % 256 != 0) {
    const int at = static_cast<int>(job.position % 255);
    const uint64_t left = job.size - (job.position - static_cast<uint64_t>(at));
    block = {at, left > 255 ? 255 : static_cast<int>(left)};
  }
  if (job.mode == MODE_RECEIVE) {
    file = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return failed(printable(name) + ": " + strerror(errno));
    struct stat st;
    if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(job.position) + job.flen ||
        pread(file, rest.data(), static_cast<size_t>(block.second - block.first),
              static_cast<off_t>(job.position)) != block.second - block.first ||
        lseek(file, static_cast<off_t>(job.position + static_cast<uint64_t>(block.second - block.first)),
              SEEK_SET) < 0) {
      close(file);
      return failed(printable(name) + ": no longer holds the bytes the job needs");
    }
  } else if (job.mode == MODE_SEND && job.flen == -1) {
    std::string leaf;
    int parent = open_parent(name, &leaf);
    if (parent == -1) return failed(printable(name) + ": " + open_error(errno));
    file = openat(parent, partial.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(job.position) ||
        ftruncate(file, static_cast<off_t>(job.position)) != 0 ||
        lseek(file, static_cast<off_t>(job.position), SEEK_SET) < 0) {
      if (file >= 0) close(file);
      close_dir(parent);
      return failed(printable(name) + ": its temporary file " + printable(partial.c_str()) + ": " +
                    (file < 0 ? open_error(err) : "no longer holds the bytes the job needs"));
    }
    if (parent != AT_FDCWD) dir = parent;
  }

  // The job that ran until now is given up; its temporary file goes unless it is the one resumed.
  if (!partial_.empty()) {
    struct stat old_st, new_st;
    const bool same = fd >= 0 && file >= 0 && fstat(fd, &old_st) == 0 && fstat(file, &new_st) == 0 &&
                      same_file(old_st, new_st);
    if (same) partial_.clear();
    drop_partial();
  }
  close_file();

  mode = job.mode;
  fd = file;
  dir_fd = dir;
  txcount = job.txcount;
  rxcount = job.rxcount;
  fnlen = job.fnlen;
  flen = job.flen;
  memcpy(szFilename, job.szFilename.data(), sizeof szFilename);
  memcpy(buf, job.buf.data(), sizeof buf);
  job_id_ = job.job_file;
  size_ = job.size;
  position_ = job.position;
  partial_ = partial;
  keep_partial_ = false;
  block_len_ = block_at_ = 0;
  block_short_ = false;
  if (block.first < block.second) {
    memcpy(block_ + block.first, rest.data(), static_cast<size_t>(block.second - block.first));
    block_at_ = block.first;
    block_len_ = block.second;
  }
  return true;
}
