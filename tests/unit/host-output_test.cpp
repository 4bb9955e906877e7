// The lines risc prints for the user: names escaped for a terminal, and
// standard output that stops quietly once it can't be written.
#include "host-output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test-support.h"

namespace {

TEST(PrintableName, ControlCharactersAreEscaped) {
  struct Case {
    const char *name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "disk.img", "disk.img"},
      {"spaces, quotes and a backslash stay", "my \"disk\" \\ 1.img", "my \"disk\" \\ 1.img"},
      {"UTF-8 stays", "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x92\xBE",
       "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x92\xBE"},
      {"newline and tab", "a\nb\tc", "a\\x0Ab\\x09c"},
      {"an escape sequence", "\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"DEL", "x\x7Fy", "x\\x7Fy"},
      {"an 8-bit control byte", "x\x9By", "x\\x9By"},
      {"an 8-bit control as a character",
       "x\xC2\x9B"
       "y",
       "x\\xC2\\x9By"},
      {"the character after the 8-bit controls stays", "\xC2\xA0", "\xC2\xA0"},
      {"a Latin-1 byte stays", "caf\xE9", "caf\xE9"},
      {"a cut UTF-8 sequence at the end", "a\xC3", "a\xC3"},
      {"a zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"empty", "", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(printable_name(c.in), c.out) << c.name;
}

struct Printed {
  int status = -1;
  std::string err;
};

// In a child whose standard output is a pipe with no reader: the first LED
// line fails, the rest are dropped without a word, and the child goes on.
Printed print_to_a_closed_pipe(int lines) {
  support::TempDir dir;
  std::string err = dir.file("err");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    if (pipe(p) != 0) _exit(10);
    close(p[0]);
    dup2(p[1], 1);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    for (int i = 0; i < lines; i++) host_printf("LEDs: %s\n", "7------0");
    _exit(host_output_failed() ? 0 : 11);
  }
  Printed r;
  waitpid(pid, &r.status, 0);
  r.err = support::read_file(err);
  return r;
}

TEST(HostOutput, AClosedStandardOutputIsSaidOnceAndThenLeftAlone) {
  Printed r = print_to_a_closed_pipe(50);
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.err,
            "Standard output can't be written (Broken pipe): no more LED or ZURide lines are printed\n");
}

TEST(HostOutput, LinesReachStandardOutputAsTheyAreMade) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  fflush(stdout);
  int saved = dup(1);
  dup2(p[1], 1);
  host_printf("ZURide REC Filename: %s size %d\n", "a.txt", 3);
  // Read before standard output is put back: the line was flushed at once.
  char buf[64] = {};
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  dup2(saved, 1);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ZURide REC Filename: a.txt size 3\n");
  EXPECT_FALSE(host_output_failed());
}

}  // namespace
