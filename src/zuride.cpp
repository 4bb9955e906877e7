#include "zuride.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

ZURide zuride;

namespace {

constexpr uint8_t MODE_RECEIVE = 0x21;
constexpr uint8_t MODE_SEND = 0x22;
constexpr uint32_t ACK = 16;
constexpr off_t JOB_FILE_MAX = 33;
constexpr off_t RECEIVE_MAX = 0xFFFFFF;

// The characters that end a word of a job file, as scanf's %s sees them.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the file is one of the two job files, which a job must never overwrite.
bool is_job_file(const struct stat &st, const char *rec, const char *snd) {
  struct stat job;
  return (stat(rec, &job) == 0 && same_file(st, job)) || (stat(snd, &job) == 0 && same_file(st, job));
}

void write_all(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the rest of the block is lost, as the guest can't be told
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

ZURide::~ZURide() { close_file(); }

void ZURide::close_file() {
  if (fd >= 0) close(fd);
  fd = -1;
}

void ZURide::end_job(const char *JobName) {
  close_file();
  mode = 0;
  unlink(JobName);
}

bool ZURide::GetJob(const char *JobName) {
  struct stat st;
  if (stat(JobName, &st) != 0) return false;
  // Every refusal forgets the previous job's name, so it can never be reused.
  szFilename[0] = '\0';
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size > JOB_FILE_MAX) {
    unlink(JobName);
    return false;
  }
  // Non-blocking, so a job file swapped for a FIFO since the stat can't stall the guest.
  int job = open(JobName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (job < 0) {
    unlink(JobName);
    return false;
  }
  char text[JOB_FILE_MAX + 1];
  ssize_t len = -1;
  if (fstat(job, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= JOB_FILE_MAX) {
    do len = read(job, text, sizeof text);
    while (len < 0 && errno == EINTR);
  }
  close(job);

  ssize_t i = 0;
  while (i < len && is_space(static_cast<unsigned char>(text[i]))) i++;
  int n = 0;
  while (i < len && n < 31 && !is_space(static_cast<unsigned char>(text[i]))) szFilename[n++] = text[i++];
  szFilename[n] = '\0';
  // A zero byte inside the word ends the name there, as it would for any C string.
  if (len <= 0 || len > JOB_FILE_MAX || szFilename[0] == '\0') {
    szFilename[0] = '\0';
    unlink(JobName);
    return false;
  }
  txcount = 0;
  rxcount = 0;
  fnlen = static_cast<int>(strlen(szFilename)) + 1;
  return true;
}

bool ZURide::start_receiving() {
  // The stat keeps FIFOs and devices from being opened at all; the fstat closes the race.
  struct stat st;
  if (stat(szFilename, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > RECEIVE_MAX) return false;
  fd = open(szFilename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > RECEIVE_MAX) {
    close_file();
    return false;
  }
  mode = MODE_RECEIVE;
  flen = static_cast<int>(st.st_size);
  printf("ZURide REC Filename: %s size %d\n", szFilename, flen);
  fflush(stdout);
  return true;
}

bool ZURide::start_sending() {
  struct stat st;
  bool existed = stat(szFilename, &st) == 0;
  if (existed && (!S_ISREG(st.st_mode) || is_job_file(st, RecName, SndName))) return false;
  fd = open(szFilename, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close_file();
    return false;
  }
  if (is_job_file(st, RecName, SndName)) {
    close_file();
    if (!existed) unlink(szFilename);
    return false;
  }
  flen = -1;
  mode = MODE_SEND;
  printf("ZURide SND Filename: %s\n", szFilename);
  fflush(stdout);
  return true;
}

// ZURide_RStat
uint32_t ZURide::read_status() {
  if (mode != 0) return 3;
  if (GetJob(RecName)) {
    if (start_receiving()) return 3;
    unlink(RecName);
    return 2;
  }
  if (GetJob(SndName)) {
    if (start_sending()) return 3;
    unlink(SndName);
    return 2;
  }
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
    if (flen == 0) end_job(SndName);
  } else {
    uint32_t p = rxcount - name_end - 1;
    if (p % 256 == 0) {
      if (flen > 255)
        result = 255;
      else if (flen > 0)
        result = static_cast<uint32_t>(flen);
      else
        end_job(RecName);
    } else if (flen > 0) {
      unsigned char byte = 0;
      ssize_t n;
      do n = read(fd, &byte, 1);
      while (n < 0 && errno == EINTR);
      result = n == 1 ? byte : 0;
      flen--;
    } else {
      end_job(RecName);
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
      close_file();
      if (mode == MODE_SEND) {
        unlink(szFilename);
        unlink(SndName);
      } else {
        unlink(RecName);
      }
      mode = 0;
      return;
    }
  } else if (mode == MODE_SEND && flen != 0) {
    uint32_t pos = (txcount - 1) % 256;
    buf[pos] = static_cast<uint8_t>(value);
    if (pos == buf[0]) {
      write_all(fd, buf + 1, pos);
      if (pos != 255) {
        close_file();
        flen = 0;
      }
    }
  }
  txcount++;
  // Write 257 stands where write 1 stood in its block; this keeps a guest that never stops from overflowing.
  if (txcount > 256) txcount -= 256;
}
