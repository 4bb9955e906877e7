#include "raw-serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

void set_error(std::string *error, const char *what, int err) {
  if (error != nullptr) *error = std::string(what) + ": " + strerror(err);
}

}  // namespace

// "-": the program's own descriptor, shared with whoever gave it (so an
// appending redirection appends), and left blocking: the line polls first.
int standard(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// A read or write of one byte that the descriptor takes without waiting.
bool ready(int fd, short events) {
  pollfd p = {fd, events, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0;
}

std::unique_ptr<RawSerial> raw_serial_new(const char *filename_in, const char *filename_out,
                                          std::string *error, bool create_out) {
  const bool in_std = std::strcmp(filename_in, "-") == 0, out_std = std::strcmp(filename_out, "-") == 0;
  int fd_in = in_std ? standard(0) : open(filename_in, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_in < 0) {
    set_error(error, "Failed to open serial input file", errno);
    return nullptr;
  }
  // A directory opens for reading but never gives a byte: refused as the output side refuses it.
  struct stat st;
  if (fstat(fd_in, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd_in);
    set_error(error, "Failed to open serial input file", EISDIR);
    return nullptr;
  }
  // Read-write, so that a FIFO always has a reader and a write never raises SIGPIPE.
  int fd_out = out_std      ? standard(1)
               : create_out ? open(filename_out, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_CREAT, 0666)
                            : open(filename_out, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_out < 0) {
    set_error(error, "Failed to open serial output file", errno);
    close(fd_in);
    return nullptr;
  }
  std::unique_ptr<RawSerial> line(new (std::nothrow) RawSerial(fd_in, fd_out));
  if (line == nullptr) {
    close(fd_in);
    close(fd_out);
    if (error != nullptr) *error = "Out of memory for the serial line";
  }
  return line;
}

RawSerial::RawSerial(int in, int out)
    : fd_in(in),
      fd_out(out),
      poll_in_((fcntl(in, F_GETFL) & O_NONBLOCK) == 0),
      poll_out_((fcntl(out, F_GETFL) & O_NONBLOCK) == 0) {}

int64_t RawSerial::input_position() const { return lseek(fd_in, 0, SEEK_CUR); }
int64_t RawSerial::output_position() const {
  int flags = fcntl(fd_out, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0 ? -1 : lseek(fd_out, 0, SEEK_CUR);
}

void RawSerial::seek(int64_t input, int64_t output) {
  if (input >= 0) lseek(fd_in, static_cast<off_t>(input), SEEK_SET);
  // The same output file goes on after what the saved run wrote; a new or shorter one from where it stands.
  struct stat st;
  if (output >= 0 && output_position() >= 0 && fstat(fd_out, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size >= output) {
    lseek(fd_out, static_cast<off_t>(output), SEEK_SET);
  }
}

RawSerial::~RawSerial() {
  close(fd_in);
  close(fd_out);
}

uint32_t RawSerial::read_status() {
  // poll rather than select: select can't take descriptors from FD_SETSIZE up.
  pollfd fds[2] = {{fd_in, POLLIN, 0}, {fd_out, POLLOUT, 0}};
  if (poll(fds, 2, 0) <= 0 || ((fds[0].revents | fds[1].revents) & POLLNVAL) != 0) {
    return 0;
  }
  // End of file, a hang-up and an error all let a read return at once.
  uint32_t status = 0;
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    status |= 1;
  }
  if ((fds[1].revents & (POLLOUT | POLLERR)) != 0) {
    status |= 2;
  }
  return status;
}

uint32_t RawSerial::read_data() {
  uint8_t byte = 0;
  if (poll_in_ && !ready(fd_in, POLLIN)) return 0;
  ssize_t got = read(fd_in, &byte, 1);
  (void)got;
  return byte;
}

void RawSerial::write_data(uint32_t value) {
  uint8_t byte = static_cast<uint8_t>(value);
  if (poll_out_ && !ready(fd_out, POLLOUT)) return;
  ssize_t put = write(fd_out, &byte, 1);
  (void)put;
}
