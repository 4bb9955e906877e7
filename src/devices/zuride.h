// ZURide: moves files between the host's current directory and the guest.
//
// A host user starts a job by writing a job file, "ZURide.REC" (the guest
// receives a host file) or "ZURide.SND" (the guest sends one), that names the
// host file. The device notices it on the guest's next serial status read.
//
//     $ echo notes.txt > ZURide.REC     # the guest's next status read starts the job
//
//     ZURide zuride([&] { return frame_ms; });  // the host's clock, which never goes back
//     zuride.protect("disk.img");               // no job may replace the disk image
//     risc_set_serial(risc, &zuride);
//
// A job file is taken once it ends with a newline or has not changed for
// 100 ms, and only when it is a regular file owned by the user running the
// emulator. Its host file lies inside the current directory (no absolute
// path, no ".." component); a sending job follows no symbolic link and
// writes a temporary file beside the host file, renamed over it only once
// the last block is on disk. Only regular files are moved. The job file is
// deleted when its job ends or is refused, if it is still the file that was
// read. Standard output gets one line when a job starts, and one when it is
// refused, fails, is aborted or is done.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "risc-io.h"

// A file as it was when looked at: the same name with another identity is another file.
struct ZURideFileId {
  uint64_t dev = 0, ino = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t size = 0;
  bool operator==(const ZURideFileId &) const = default;
};

inline constexpr uint32_t ZURIDE_JOB_VERSION = 1;

// The running job as plain data. An idle device gives mode 0 and everything
// else as it is here; a job is resumed from the files it names.
struct ZURideJob {
  uint32_t version = ZURIDE_JOB_VERSION;
  uint8_t mode = 0;  // 0 idle, 0x21 guest receives, 0x22 guest sends
  uint32_t txcount = 0, rxcount = 0;
  int32_t fnlen = 0, flen = 0;
  std::array<char, 32> szFilename{};  // the host file, relative to the current directory
  std::array<uint8_t, 257> buf{};     // a sending job's block
  ZURideFileId job_file;              // the job file as it was when taken
  uint32_t size = 0;                  // receiving: the size announced to the guest
  uint64_t position = 0;              // receiving: bytes handed to the guest; sending: bytes written
  std::array<char, 64> partial{};  // sending, until the last block: the temporary file beside the host file
  bool operator==(const ZURideJob &) const = default;
};

// What the device knows of one job file between looks, for a snapshot: a file
// seen without its newline is taken once unchanged for 100 ms, counted from
// when it was first seen.
struct ZURideWatch {
  bool waiting = false;  // seen incomplete, waited_ms ago
  ZURideFileId seen;
  uint64_t waited_ms = 0;
  bool left_alone = false;  // can't be deleted or is not ours: not taken again until it changes
  int64_t ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const ZURideWatch &) const = default;
};

class ZURide final : public RISC_Serial {
 public:
  // Milliseconds of a clock that never goes back; by default the host's monotonic clock.
  using Clock = std::function<uint64_t()>;

  ZURide();
  explicit ZURide(Clock clock);
  ZURide(const ZURide &) = delete;
  ZURide &operator=(const ZURide &) = delete;
  ~ZURide();

  uint32_t read_status() override;           // ZURide_RStat
  uint32_t read_data() override;             // ZURide_RData
  void write_data(uint32_t value) override;  // ZURide_TData

  void set_clock(Clock clock);
  // While neither job file is there, look for them at most once per value of
  // the clock (a host whose clock moves once a frame: once a frame), so a
  // guest that polls the status costs no file system calls. Off by default:
  // every status read looks.
  void look_once_per_tick(bool on) { once_per_tick_ = on; }
  // A file that no sending job may replace (the disk image, a serial file); false if it can't be looked at.
  bool protect(int fd);
  bool protect(const char *path);
  // A job file has been seen and waits until it is complete; a host that stops when the guest idles goes on.
  bool job_file_waiting() const;

  ZURideJob get_job() const;
  // The running job's temporary file outlives the device, for a record of the job that is resumed later.
  void keep_partial() { keep_partial_ = true; }
  // Checks every field and reopens the job's host file (or a sending job's
  // temporary file) at its position; false with *error, the device unchanged.
  bool set_job(const ZURideJob &job, std::string *error);
  // The two job files' watches, ZURide.REC first; a watch's wait goes on by the clock.
  std::array<ZURideWatch, 2> get_watches() const;
  void set_watches(const std::array<ZURideWatch, 2> &watches);

 private:
  static constexpr const char *RecName = "ZURide.REC";
  static constexpr const char *SndName = "ZURide.SND";

  // What one of the two job files was when last looked at.
  struct Watch {
    bool waiting = false;  // seen incomplete, since `since`
    ZURideFileId seen;
    uint64_t since = 0;
    bool left_alone = false;  // `seen` can't be deleted or is not ours: not taken again until it changes
    int64_t ctime_sec = 0, ctime_nsec = 0;  // a new owner or mode is a change too, for a file left alone
  };

  bool GetJob(int job);
  bool start_receiving();
  bool start_sending();
  bool refuse(const char *reason) const;
  bool refuse_job_file(int job, const ZURideFileId &id, const char *reason);
  void remove_job_file(int job, const ZURideFileId &id);
  void leave_alone(int job, const struct stat &st);
  void end_job();
  void fail(const std::string &reason);
  bool commit_sent_file();
  void drop_partial();
  bool is_protected(const struct stat &st) const;
  void close_file();

  Clock clock_;
  std::vector<std::pair<uint64_t, uint64_t>> protected_;  // device and inode
  std::array<Watch, 2> watch_{};
  std::array<bool, 2> missing_{};  // the last look found no such job file
  bool once_per_tick_ = false;
  std::optional<uint64_t> none_at_;  // the clock when the last look found neither job file

  uint8_t mode = 0;      // 0 idle, 0x21 guest receives, 0x22 guest sends
  int fd = -1;           // host file of a receiving job, temporary file of a sending one
  int dir_fd = -1;       // a sending job's directory when it is not the current one
  uint32_t txcount = 0;  // guest writes since the job began, kept within 0..256
  uint32_t rxcount = 0;  // guest reads since the job began, kept within 0..fnlen + 256
  int fnlen = 0;         // name length with its terminating zero
  int flen = 0;          // receiving: bytes left; sending: -1 while open, 0 when done
  char szFilename[32] = {};
  uint8_t buf[257] = {};  // a sending job's block: length byte, then up to 255 data bytes
  // A receiving job's block, read whole before its length byte goes out, so
  // that the length never promises bytes the file no longer holds.
  uint8_t block_[255] = {};
  int block_len_ = 0, block_at_ = 0;  // its bytes, and the next to hand out
  bool block_short_ = false;          // the file ended inside this block: the job fails after it
  bool read_block(int from, int to);  // block_[from..to) from the file; false when it held fewer
  ZURideFileId job_id_;
  uint32_t size_ = 0;
  uint64_t position_ = 0;
  std::string partial_;
  bool keep_partial_ = false;
};

// A file name as a terminal may show it: control characters (also the 8-bit
// ones a terminal may obey) become \xHH, everything else stays as it is.
std::string printable(const char *s);
