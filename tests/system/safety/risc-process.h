// Running the real risc binary from a test: a scratch directory, boot images
// of our own guests, and a child process whose LED lines are read as they come.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "asm.h"
#include "test-support.h"

namespace safety {

using support::read_file;
using support::write_file;

// A directory every user may use, since some runs drop to an unprivileged user.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir(0777) {}
};

// The guest as a bootable partition image of at least size bytes.
inline void make_image(const std::string &path, const std::string &source, uint64_t size = 0) {
  std::string error;
  ASSERT_TRUE(rasm::write_boot_image(path, rasm::assemble_or_throw(source, 0), rasm::ImageKind::Partition,
                                     size, &error))
      << error;
}

// The boot ROM's serial stream that loads the guest at address 0.
inline std::string serial_boot_stream(const std::string &source) {
  std::vector<uint32_t> words = rasm::boot_program(rasm::assemble_or_throw(source, 0));
  std::vector<uint32_t> stream = {static_cast<uint32_t>(words.size() * 4), 0};
  stream.insert(stream.end(), words.begin(), words.end());
  stream.push_back(0);
  std::string bytes;
  for (uint32_t w : stream)
    for (int b = 0; b < 4; b++) bytes.push_back(static_cast<char>(w >> (8 * b)));
  return bytes;
}

// The value of a "LEDs: 76543210" line, with a hyphen for each clear bit.
inline std::optional<uint32_t> led_value(const std::string &line) {
  if (line.rfind("LEDs: ", 0) != 0 || line.size() != 14) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    char c = line[6 + i];
    if (c == '0' + (7 - i)) {
      v |= 1u << (7 - i);
    } else if (c != '-') {
      return std::nullopt;
    }
  }
  return v;
}

// The LED values the guest wrote after the boot ROM's last one (0x84).
inline std::vector<uint32_t> guest_leds(const std::vector<std::string> &lines) {
  std::vector<uint32_t> out;
  bool booted = false;
  for (const std::string &l : lines) {
    std::optional<uint32_t> v = led_value(l);
    if (!v) continue;
    if (booted) out.push_back(*v);
    if (*v == 0x84) booted = true;
  }
  return out;
}

struct Exit {
  bool exited = false;
  int code = -1;            // when exited
  int signal = 0;           // when killed by a signal
  std::string not_started;  // why the program never ran, if it didn't
  std::string describe() const {
    if (!not_started.empty()) return "not started: " + not_started;
    return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
  }
};

// The binary that runs as the unprivileged user: a copy in a directory every
// user may enter, since the build may lie where `nobody` can't go (under /root, say).
class BinaryForNobody {
 public:
  static const BinaryForNobody &get() {
    static const BinaryForNobody copy;
    return copy;
  }
  std::string path;   // none when it could not be made
  std::string error;  // why not

 private:
  BinaryForNobody() {
    char templ[] = "/tmp/risc-for-nobody.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
      error = std::string("can't make a directory under /tmp: ") + strerror(errno);
      return;
    }
    dir_ = templ;
    std::error_code ec;
    std::filesystem::copy_file(RISC_BINARY, dir_ + "/risc", ec);
    if (ec || chmod(dir_.c_str(), 0755) != 0 || chmod((dir_ + "/risc").c_str(), 0755) != 0) {
      error = "can't copy " + std::string(RISC_BINARY) + " to " + dir_ + ": " + ec.message();
      return;
    }
    path = dir_ + "/risc";
  }
  ~BinaryForNobody() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

// A small tmpfs mounted at a directory for the test's life, seen by the risc
// processes it starts, to fill a file system. Only root can make it; `skip` says why not.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string &dir, size_t bytes) {
    if (geteuid() != 0) {
      skip = "only root can mount a small file system";
      return;
    }
    // A mount namespace of this test process alone, so nothing is left mounted if it dies.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("no mount namespace of our own: ") + strerror(errno);
      return;
    }
    mkdir(dir.c_str(), 0777);
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      skip = std::string("can't mount a tmpfs: ") + strerror(errno);
      return;
    }
    dir_ = dir;
  }
  ~SmallFileSystem() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;
  std::string skip;

 private:
  std::string dir_;
};

// One risc process: standard output on a pipe read line by line, standard
// error in a file, the working directory and environment chosen by the test.
class Risc {
 public:
  struct Options {
    std::string cwd;
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy"};
    bool as_nobody = false;                  // drop to the unprivileged user when run as root
    std::string err_dir = "";                // where standard error is kept; cwd when empty
    rlim_t file_size_limit = RLIM_INFINITY;  // the program's soft RLIMIT_FSIZE; the hard one is left
    std::vector<int> closed = {};            // standard descriptors the program starts without
  };

  Risc(const std::vector<std::string> &args, const Options &opt)
      : err_path_((opt.err_dir.empty() ? opt.cwd : opt.err_dir) + "/.risc-stderr-" +
                  std::to_string(next_id()++)) {
    const bool drop = opt.as_nobody && geteuid() == 0;
    const std::string binary = drop ? BinaryForNobody::get().path : RISC_BINARY;
    if (binary.empty()) {
      exit_ = Exit{};
      exit_->not_started = BinaryForNobody::get().error;
      eof_ = true;
      return;
    }
    passwd *pw = drop ? getpwnam("nobody") : nullptr;
    if (drop && pw == nullptr) {
      exit_ = Exit{};
      exit_->not_started = "no user nobody to run as";
      eof_ = true;
      return;
    }
    int out[2], report[2];
    if (pipe(out) != 0 || pipe2(report, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // What keeps the program from starting goes back on `report`; a successful exec closes it.
      auto cannot = [&](const std::string &what) {
        std::string msg = what + ": " + strerror(errno);
        ssize_t ignored = write(report[1], msg.data(), msg.size());
        (void)ignored;
        _exit(127);
      };
      dup2(out[1], 1);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (err < 0) cannot("open " + err_path_);
      dup2(err, 2);
      close(out[0]);
      if (chdir(opt.cwd.c_str()) != 0) cannot("chdir " + opt.cwd);
      if (drop && (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) {
        cannot("become nobody");
      }
      if (opt.file_size_limit != RLIM_INFINITY) {
        rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = opt.file_size_limit;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) cannot("set the file size limit");
      }
      for (int fd : opt.closed) close(fd);
      for (const std::string &e : opt.env) putenv(strdup(e.c_str()));
      std::vector<char *> argv = {const_cast<char *>(binary.c_str())};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      cannot("execv " + binary + (drop ? " as nobody" : ""));
    }
    close(out[1]);
    out_ = out[0];
    close(report[1]);
    std::string why;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) why.append(buf, static_cast<size_t>(n));
    }
    close(report[0]);
    if (!why.empty()) {
      wait();
      exit_->not_started = why;
    }
  }

  // Empty when the program started; else why it could not.
  std::string start_error() const { return exit_ ? exit_->not_started : ""; }
  ~Risc() {
    if (pid_ > 0 && !exit_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) close(out_);
  }

  // Reads standard output until a line satisfies want; false at end of
  // output or after the watchdog, which only guards against a hang.
  bool wait_for_line(const std::function<bool(const std::string &)> &want, int watchdog_s = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog_s);
    for (;;) {
      while (scanned_ < lines_.size()) {
        if (want(lines_[scanned_++])) return true;
      }
      if (eof_ || std::chrono::steady_clock::now() > until) return false;
      read_some(100);
    }
  }

  // Reads standard output until standard error holds text; false when the
  // program ends without it or after the watchdog.
  bool wait_for_err(const std::string &text, int watchdog_s = 60) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog_s);
    while (err().find(text) == std::string::npos) {
      if (!running() || std::chrono::steady_clock::now() > until)
        return err().find(text) != std::string::npos;
      if (!read_some(50)) usleep(10000);
    }
    return true;
  }

  // Reads standard output for ms milliseconds.
  void read_for(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (!read_some(10)) usleep(10000);
    }
  }

  bool wait_for_leds(uint32_t value) {
    return wait_for_line([&](const std::string &l) { return led_value(l) == value; });
  }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Waits for the end (killing the process if the watchdog runs out) and reads the rest of its output.
  Exit wait(int watchdog_s = 60) {
    if (!exit_) {
      int status = 0;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(watchdog_s);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          hung_ = true;
          kill(pid_, SIGKILL);
        }
        if (!read_some(10) && eof_) usleep(1000);
      }
      exit_ = Exit{};
      if (WIFEXITED(status)) {
        exit_->exited = true;
        exit_->code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        exit_->signal = WTERMSIG(status);
      }
      while (read_some(0)) {
      }
    }
    return *exit_;
  }

  // The reading end of standard output goes, as when `| head -1` has had its line.
  void close_output() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    eof_ = true;
  }
  // Still running: neither ended nor waited for.
  bool running() const {
    if (pid_ <= 0 || exit_) return false;
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  bool hung() const { return hung_; }
  const std::vector<std::string> &lines() const { return lines_; }
  std::string out() const {
    std::string s;
    for (const std::string &l : lines_) s += l + "\n";
    return s + partial_;
  }
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  static int &next_id() {
    static int id = 0;
    return id;
  }

  // True when something was read; end of output sets eof_.
  bool read_some(int timeout_ms) {
    if (eof_) return false;
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        lines_.push_back(partial_);
        partial_.clear();
      } else {
        partial_.push_back(buf[i]);
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::vector<std::string> lines_;
  std::string partial_;
  size_t scanned_ = 0;
  std::optional<Exit> exit_;
  bool hung_ = false;
  bool eof_ = false;
};

}  // namespace safety
