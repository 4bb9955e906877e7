// A private X server for one test, on a display of its own, started as
// tests/support/risctest.py starts it for the Python tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace safety {

// Started with the test, ended (if the test has not killed it) at its end.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      // -noreset: by default the server resets when its last client leaves, and a client that
      // connects during the reset (the next risc of a test) is refused.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             "-noreset", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the number and its newline separately, and ends if the
    // pipe has no reader by the second write: read up to the newline.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string &display() const { return display_; }
  // The server dies as a crashed one would, without a word to its clients.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Asks the top-level window of that title to close, as a window manager's
// close button does; false if no such window turned up within five seconds.
inline bool close_window(const std::string &display, const std::string &title) {
  for (int tries = 0; tries < 50; tries++) {
    std::string cmd = "DISPLAY=" + display + " " CLOSE_WINDOW " '" + title + "'";
    if (system(cmd.c_str()) == 0) return true;
    usleep(100000);
  }
  return false;
}

// The size ("WIDTHxHEIGHT") of the top-level window of that title, once it
// turns up within five seconds; empty if it doesn't.
inline std::string window_size(const std::string &display, const std::string &title) {
  for (int tries = 0; tries < 50; tries++) {
    std::string cmd = "DISPLAY=" + display + " " CLOSE_WINDOW " --find '" + title + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    bool got = p != nullptr && fgets(buf, sizeof buf, p) != nullptr;
    if (p != nullptr && pclose(p) == 0 && got) return std::string(buf, strcspn(buf, "\n"));
    usleep(100000);
  }
  return "";
}

}  // namespace safety
