#include "raw-serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <new>

RISC_Serial *raw_serial_new(const char *filename_in, const char *filename_out) {
  int fd_in = open(filename_in, O_RDONLY | O_NONBLOCK);
  if (fd_in < 0) {
    perror("Failed to open serial input file");
    return nullptr;
  }
  // Read-write, so that a FIFO always has a reader and a write never raises SIGPIPE.
  int fd_out = open(filename_out, O_RDWR | O_NONBLOCK);
  if (fd_out < 0) {
    perror("Failed to open serial output file");
    close(fd_in);
    return nullptr;
  }
  RawSerial *line = new (std::nothrow) RawSerial(fd_in, fd_out);
  if (line == nullptr) {
    close(fd_in);
    close(fd_out);
  }
  return line;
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
  ssize_t got = read(fd_in, &byte, 1);
  (void)got;
  return byte;
}

void RawSerial::write_data(uint32_t value) {
  uint8_t byte = static_cast<uint8_t>(value);
  ssize_t put = write(fd_out, &byte, 1);
  (void)put;
}
