/*
 * Fills closed standard descriptors in ascending order, so that open normally returns the wanted
 * number itself; dup2 covers other cases.
 */
#include "process-start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

void start_process() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}
