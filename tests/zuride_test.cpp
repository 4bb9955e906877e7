// ZURide in a fresh temporary directory per test, with real job files.
#include "zuride.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint32_t>;

// Relative names: they resolve in the temporary directory that SetUp makes current.
const char *const REC = "ZURide.REC";
const char *const SND = "ZURide.SND";

// A failed ASSERT returns from this helper but not from the calling test, which goes on with the
// failure recorded. The fclose result is checked too, because buffered bytes may reach the file
// only then.
void put(const char *name, const std::string &content) {
  FILE *f = fopen(name, "wb");
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(fclose(f), 0);
}

// A missing file gives nullopt and an empty file gives an empty string, so comparing the result
// with expected content also fails when the file is gone.
std::optional<std::string> slurp(const char *name) {
  FILE *f = fopen(name, "rb");
  if (!f) return std::nullopt;
  std::string s;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) s.append(chunk, n);
  fclose(f);
  return s;
}

// lstat doesn't follow links, so a dangling symbolic link would still count as existing.
bool exists(const char *name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// Returns 0 for a missing file, which matches none of the S_IF types.
mode_t file_type(const char *name) {
  struct stat st;
  return lstat(name, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the same
// on each call, so compare two results rather than reading one as an exact total.
int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // The values repeat every 251 bytes while blocks hold 255, so neighbouring blocks differ: the
  // first starts with 3, the second with (255 * 7 + 3) % 251 = 31. A repeated or skipped block
  // therefore shows up.
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

// What the guest reads for a whole receiving job, the ending read included.
Bytes receive_stream(const std::string &name, const std::string &data) {
  Bytes b{0x21};
  for (unsigned char c : name) b.push_back(c);
  b.push_back(0);
  size_t at = 0;
  // The subtraction can't wrap, because `at` grows by 255 only when that many bytes remain. 300
  // bytes become 255 plus its bytes, 45 plus its bytes, then 0.
  while (data.size() - at >= 255) {
    b.push_back(255);
    for (size_t i = 0; i < 255; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
    at += 255;
  }
  size_t rest = data.size() - at;
  // With nothing left over, the closing 0 directly follows the last full block, or the name if the
  // file is empty. Pushing a zero count here as well would make the expected stream one value too
  // long.
  if (rest > 0) {
    b.push_back(static_cast<uint32_t>(rest));
    for (size_t i = 0; i < rest; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
  }
  b.push_back(0);
  return b;
}

// What the guest writes for a whole sending job: the acknowledgement, then the blocks.
Bytes send_stream(const std::string &data) {
  // A block shorter than 255 ends the job, so data that fills its last block exactly needs an
  // extra empty one: 255 bytes give 16, 255, the bytes, 0. Empty data gives just 16, 0.
  Bytes b{16};
  size_t at = 0;
  for (;;) {
    size_t n = std::min<size_t>(255, data.size() - at);
    b.push_back(static_cast<uint32_t>(n));
    // Going through unsigned char keeps bytes of 128 and above from being sign-extended into huge
    // 32-bit values.
    for (size_t i = 0; i < n; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
    at += n;
    if (n < 255) return b;
  }
}

// Each read may move the device's stream on, so callers must ask for exactly the values they mean
// to consume.
Bytes read_n(ZURide &dev, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; i++) b.push_back(dev.read_data());
  return b;
}

// The stream is two values longer than the name, for the mode and the closing 0. The tests expect
// mode 0x21 for a REC job and 0x22 for a SND job.
Bytes name_stream(uint32_t mode, const std::string &name) {
  Bytes b{mode};
  for (unsigned char c : name) b.push_back(c);
  b.push_back(0);
  return b;
}

// Sends standard output to a file while it lives; `text` reads what arrived without flushing stdio,
// so a message that was left in the stream's buffer is missing.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text already buffered belongs to the real standard output and has to leave before the
    // descriptor is switched.
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_) dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    // Whatever is still buffered goes to the temporary file; flushed after the switch back, it
    // would land in the real output.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (file_) fclose(file_);
  }
  std::string text() const {
    std::string s;
    if (!file_) return s;
    char chunk[512];
    ssize_t n;
    off_t at = 0;
    // pread keeps its own position. The file and the redirected standard output share one offset,
    // so an ordinary read would move the place where later output is written.
    while ((n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0) {
      s.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return s;
  }

 private:
  FILE *file_ = nullptr;
  int saved_ = -1;
};

// Root reads files whatever their permission bits; this takes that power away for a while.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    if (geteuid() != 0) return;
    // Pid 0 means the calling thread. Version 3 splits the capability sets over two 32-bit
    // structures, which is why the arrays have two elements.
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both bits are cleared because either one lets a process read files against their mode. The
    // permitted set stays as it was, which lets the destructor raise the effective bits again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutDacOverride() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Really opening the file tests what the process can do at this moment, reduced capabilities
// included. O_NONBLOCK keeps the open from waiting on a FIFO.
bool readable(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool writable(const char *name) {
  // Without O_CREAT or O_TRUNC the probe neither makes a file nor empties an existing one.
  int fd = open(name, O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// One status read, with what it printed on standard output.
struct Status {
  uint32_t value = 0;
  std::string output;
};

Status status_of(ZURide &dev) {
  StdoutCapture out;
  // The text is collected right after the read and before `out` is destroyed, since the
  // destructor's flush would also bring in messages the device left in the buffer.
  uint32_t value = dev.read_status();
  return {value, out.text()};
}

// Runs as a signal handler, so it keeps to write and _exit, which are async-signal-safe; stdio and
// exit are not. The whole test process ends, not just the hung test.
void on_hang(int) {
  const char msg[] = "\nZURide test hung: a device call blocked\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

class ZURideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/zuride-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
    // A device call that blocks (on a FIFO, say) would stall the run; the alarm ends it with a message.
    signal(SIGALRM, on_hang);
    alarm(30);
    dev_ = std::make_unique<ZURide>();
    // The baseline is taken with the device built and idle, so a higher count later means a
    // descriptor opened since then.
    fds_ = open_fds();
  }
  void TearDown() override {
    // The device goes while the alarm is still armed, so a destructor that blocks is caught as
    // well.
    dev_.reset();
    alarm(0);
    // Step out of the directory before deleting it; the next SetUp also records its home directory
    // from here.
    ASSERT_EQ(chdir(home_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The device is idle again: status 2, data reads 0 and nothing is left open.
  void expect_idle() {
    // A status read also looks for new job files, so no job file may be waiting when this is
    // called.
    EXPECT_EQ(dev().read_status(), 2u);
    EXPECT_EQ(dev().read_data(), 0u);
    EXPECT_EQ(open_fds(), fds_) << "a descriptor was left open";
  }

  ZURide &dev() { return *dev_; }

  std::unique_ptr<ZURide> dev_;
  std::string home_, dir_;
  int fds_ = 0;
};

TEST_F(ZURideTest, ReceiveStreamsTheFileInBlocks) {
  // The sizes lie around the block limit: 255 and 510 fill their blocks exactly, 254 falls one
  // short, 300 leaves 45. One device serves them all, so state left by one job would disturb the
  // next.
  for (size_t size : {size_t{300}, size_t{255}, size_t{0}, size_t{1}, size_t{510}, size_t{254}}) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    std::string data = pattern(size);
    put("in.bin", data);
    put(REC, "in.bin\n");
    Status st = status_of(dev());
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, "ZURide REC Filename: in.bin size " + std::to_string(size) + "\n");
    // A second status read must not restart or advance the job; the stream compared below still
    // has to begin with 0x21.
    EXPECT_EQ(dev().read_status(), 3u);
    Bytes want = receive_stream("in.bin", data);
    dev().write_data(16);
    // Eight values are the mode, the six characters of "in.bin" and the closing 0, so the stray
    // write falls between name and data. Even the empty file has a ninth value, so the subtraction
    // below can't wrap.
    Bytes got = read_n(dev(), 8);
    dev().write_data(0x11);  // only the first write of a job counts
    Bytes rest = read_n(dev(), want.size() - 8);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(exists(REC));
    EXPECT_EQ(slurp("in.bin"), data);
    expect_idle();
  }
}

TEST_F(ZURideTest, SendWritesTheBlocksToANewFile) {
  struct Case {
    const char *name;
    std::string data;
  };
  // The 255-byte case needs a closing empty block, and many.bin takes 40 full blocks and one of 17
  // bytes.
  const Case cases[] = {{"out.txt", "abc"},
                        {"two.bin", pattern(300)},
                        {"one.bin", pattern(255)},
                        {"empty.bin", ""},
                        {"many.bin", pattern(255 * 40 + 17)}};
  // With a known mask the 0644 check below doesn't depend on the environment the tests run in.
  mode_t old_mask = umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put(SND, std::string(c.name) + "\n");
    Status st = status_of(dev());
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, std::string("ZURide SND Filename: ") + c.name + "\n");
    struct stat made;
    ASSERT_EQ(stat(c.name, &made), 0) << "the file is created when the job starts";
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(read_n(dev(), strlen(c.name) + 2), name_stream(0x22, c.name));
    Bytes blocks = send_stream(c.data);
    for (size_t i = 0; i < blocks.size(); i++) {
      dev().write_data(blocks[i]);
      // Reads are slipped in after every 97th write, at shifting places within the 256-value
      // blocks, to show they don't disturb the data. The final write is left out because the read
      // after it ends the job.
      if (i % 97 == 0 && i + 1 < blocks.size()) {
        EXPECT_EQ(dev().read_data(), 16u) << "acknowledgement before the last block";
      }
    }
    EXPECT_EQ(slurp(c.name), c.data);
    EXPECT_EQ(open_fds(), fds_) << "the file is closed with its last block";
    EXPECT_TRUE(exists(SND)) << "the job ends only at the next read";
    EXPECT_EQ(dev().read_status(), 3u);
    dev().write_data(0x55);  // after the last block, writes are ignored
    dev().write_data(0);
    // This first read after the last block still returns 16 and removes the job file in the same
    // step.
    EXPECT_EQ(dev().read_data(), 16u);
    EXPECT_FALSE(exists(SND));
    EXPECT_EQ(slurp(c.name), c.data);
    expect_idle();
  }
  umask(old_mask);
}

TEST_F(ZURideTest, RefusedJobsDeleteTheJobFileAndStayIdle) {
  struct Case {
    const char *label;
    const char *job;
    std::string content;
    std::function<void()> setup;
    std::function<void()> check;  // what must still be there afterwards
  };
  auto nothing = [] {};
  // These helpers return closures that hold the name as a plain pointer, which works because the
  // cases pass string literals.
  auto mkfifo_at = [](const char *name) { return [name] { ASSERT_EQ(mkfifo(name, 0644), 0); }; };
  auto mkdir_at = [](const char *name) { return [name] { ASSERT_EQ(mkdir(name, 0755), 0); }; };
  auto is_fifo = [](const char *name) { return [name] { EXPECT_EQ(file_type(name), mode_t{S_IFIFO}); }; };
  auto is_dir = [](const char *name) { return [name] { EXPECT_EQ(file_type(name), mode_t{S_IFDIR}); }; };
  auto sparse = [](const char *name, off_t size) {
    return [name, size] {
      int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      // ftruncate sets the size without writing the data. 0x1000000 is one byte more than the
      // largest size accepted in LargestReceivableFileIsAccepted.
      ASSERT_EQ(ftruncate(fd, size), 0);
      close(fd);
    };
  };
  // The 34-byte jobs are one byte over the longest accepted in
  // JobFileNameIsItsFirstWordCutTo31Characters. The string with a leading zero byte gives its
  // length, 5, since it would otherwise end up empty.
  const Case cases[] = {
      {"empty job file (REC)", REC, "", nothing, nothing},
      {"empty job file (SND)", SND, "", nothing, nothing},
      {"34-byte job file (REC)", REC, std::string(33, 'a') + "\n", nothing, nothing},
      {"34-byte job file (SND)", SND, std::string(34, 'b'), nothing,
       [] { EXPECT_FALSE(exists(std::string(31, 'b').c_str())); }},
      {"white space only (REC)", REC, " \t\n\r\n", nothing, nothing},
      {"white space only (SND)", SND, "\n\n    \v\f", nothing, nothing},
      {"name starting with a zero byte", SND, std::string("\0abc\n", 5), nothing,
       [] { EXPECT_FALSE(exists("abc")); }},
      {"job file that is a FIFO", REC, "", [] { ASSERT_EQ(mkfifo(REC, 0644), 0); }, nothing},
      {"missing host file", REC, "missing.bin\n", nothing, [] { EXPECT_FALSE(exists("missing.bin")); }},
      {"host FIFO (REC)", REC, "pipe\n", mkfifo_at("pipe"), is_fifo("pipe")},
      {"host FIFO (SND)", SND, "pipe\n", mkfifo_at("pipe"), is_fifo("pipe")},
      {"host directory (REC)", REC, "sub\n", mkdir_at("sub"), is_dir("sub")},
      {"host directory (SND)", SND, "sub\n", mkdir_at("sub"), is_dir("sub")},
      {"host device (REC)", REC, "/dev/null\n", nothing, nothing},
      {"host device (SND)", SND, "/dev/zero", nothing, nothing},
      {"host file of 0x1000000 bytes", REC, "big.bin", sparse("big.bin", 0x1000000),
       [] { EXPECT_TRUE(exists("big.bin")); }},
      {"sending into its own job file", SND, "ZURide.SND\n", nothing, nothing},
      {"sending into the other job file", SND, "./ZURide.REC\n", nothing, [] { EXPECT_FALSE(exists(REC)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    // Opening a FIFO for writing waits for a reader, so put would hang on the FIFO case.
    if (file_type(c.job) != S_IFIFO) put(c.job, c.content);
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_FALSE(exists(c.job));
    EXPECT_EQ(st.output, "");
    c.check();
    // Even the value that accepts a running job must do nothing after a refusal.
    dev().write_data(16);
    expect_idle();
    std::error_code ec;
    // Cases reuse names such as "pipe" and "sub", and mkfifo or mkdir would fail if the earlier
    // entry were still there.
    for (const auto &entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry, ec);
  }
}

TEST_F(ZURideTest, UnreadableFilesAreRefusedAndKept) {
  struct Case {
    const char *label;
    const char *job;
    const char *host;  // file made mode 0444 or 0000, holding "keep"
    mode_t perm;
    const char *locked;  // the file that must be unreadable or unwritable
  };
  const Case cases[] = {
      {"unreadable job file (REC)", REC, "in.bin", 0, REC},
      {"unreadable job file (SND)", SND, "out.bin", 0, SND},
      {"unreadable host file (REC)", REC, "in.bin", 0, "in.bin"},
      {"read-only host file (SND)", SND, "out.bin", 0444, "out.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put(c.host, "keep");
    put(c.job, std::string(c.host) + "\n");
    // Permissions are tightened only after both files are written, because put needs write access
    // itself.
    ASSERT_EQ(chmod(c.locked, c.perm), 0);
    Status st;
    {
      // The scope covers the probe and the device call, so the checks and the cleanup below run
      // with the original capabilities.
      WithoutDacOverride lock;
      // Mode 0 is probed by reading and 0444 by writing. If the open succeeds anyway, the case
      // would prove nothing, so the test is skipped.
      bool blocked = c.perm == 0 ? !readable(c.locked) : !writable(c.locked);
      if (!blocked) GTEST_SKIP() << "permission bits can't stop this process";
      st = status_of(dev());
    }
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, "");
    // Deleting a file depends on the permissions of its directory, so a job file that can't be
    // read can still be removed.
    EXPECT_FALSE(exists(c.job));
    // A host file with mode 0 must be made readable again before slurp can compare it.
    chmod(c.host, 0644);
    EXPECT_EQ(slurp(c.host), "keep");
    expect_idle();
    unlink(c.host);
  }
}

TEST_F(ZURideTest, WrongFirstWriteAbortsTheJob) {
  struct Case {
    const char *label;
    const char *job;
    uint32_t first_write;
    size_t reads_before;
    bool host_kept;
  };
  // 20 reads take the 10 values of the name part, the count 255 and nine data bytes, so that abort
  // falls inside a block. 0x110 has the low byte 0x10, so it passes only if the device compares
  // more than that byte.
  const Case cases[] = {
      {"receiving, 0x11 at once", REC, 0x11, 0, true},
      {"receiving, 0 after some data", REC, 0, 20, true},
      {"sending, 0x11 after the name", SND, 0x11, 10, false},
      {"sending, 0x110 (low byte 16)", SND, 0x110, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put("file.bin", pattern(600));
    put(c.job, "file.bin\n");
    ASSERT_EQ(status_of(dev()).value, 3u);
    read_n(dev(), c.reads_before);
    dev().write_data(c.first_write);
    EXPECT_FALSE(exists(c.job));
    if (c.host_kept) {
      EXPECT_EQ(slurp("file.bin"), pattern(600));
    } else {
      EXPECT_FALSE(exists("file.bin")) << "the file created for the job is deleted";
    }
    // A late 16 must not bring the aborted job back.
    dev().write_data(16);
    expect_idle();
  }
}

TEST_F(ZURideTest, JobFilesAreTakenOneAtATime) {
  put("a.bin", pattern(10));
  put(REC, "a.bin");
  put(SND, "b.bin");
  ASSERT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x21, "a.bin")) << "REC is looked at first";
  // Replacing b.bin with c.bin shows that SND wasn't read when the REC job started: the next job
  // must carry the new name.
  put(SND, "c.bin");  // written while the job runs
  for (int i = 0; i < 3; i++) EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(slurp(SND), "c.bin") << "left alone while a job runs";
  EXPECT_FALSE(exists("c.bin"));
  dev().write_data(16);
  // Twelve values finish the job: the count 10, ten bytes and the ending 0.
  read_n(dev(), 12);
  EXPECT_FALSE(exists(REC));
  EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "c.bin"));
  dev().write_data(16);
  // An empty block straight after the acknowledgement completes the job with an empty file.
  dev().write_data(0);
  EXPECT_EQ(dev().read_data(), 16u);
  expect_idle();

  // A receiving job that fails on its host file uses up the whole status read.
  put(REC, "missing.bin");
  put(SND, "d.bin");
  EXPECT_EQ(dev().read_status(), 2u);
  EXPECT_FALSE(exists(REC));
  EXPECT_TRUE(exists(SND));
  EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "d.bin"));

  // A job file that GetJob refuses doesn't: the other one is looked at in the same read.
  dev().write_data(0x11);
  put(REC, "   ");
  put(SND, "e.bin");
  EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_FALSE(exists(REC));
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "e.bin"));
}

TEST_F(ZURideTest, JobFileNameIsItsFirstWordCutTo31Characters) {
  // The odd last letters mark where a name is cut: at 31 characters n32 loses its Z, and n33 loses
  // a w and the Q.
  const std::string n31(31, 'x'), n32 = std::string(31, 'y') + "Z", n33 = std::string(32, 'w') + "Q";
  struct Case {
    const char *label;
    std::string content;
    std::string name;
  };
  const Case cases[] = {
      {"plain", "out.txt", "out.txt"},
      {"surrounding white space", " \t out.txt \n", "out.txt"},
      {"later words ignored", "a.txt b.txt\n", "a.txt"},
      {"31 characters", n31 + "\n", n31},
      {"32 characters", n32 + "\n", n32.substr(0, 31)},
      {"33 characters, 33 bytes", n33, n33.substr(0, 31)},
      {"zero byte inside the word", std::string("ab\0cd\n", 6), "ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put(SND, c.content);
    Status st = status_of(dev());
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, "ZURide SND Filename: " + c.name + "\n");
    EXPECT_EQ(read_n(dev(), c.name.size() + 2), name_stream(0x22, c.name));
    // Once the name has been read, the device answers 16 even before the guest has written
    // anything.
    EXPECT_EQ(dev().read_data(), 16u);
    dev().write_data(16);
    dev().write_data(1);
    dev().write_data('k');
    EXPECT_EQ(dev().read_data(), 16u);
    EXPECT_EQ(slurp(c.name.c_str()), "k");
    expect_idle();
    unlink(c.name.c_str());
  }

  // The receiving side opens the shortened name too.
  put(n32.substr(0, 31).c_str(), "r");
  put(REC, n32 + "\n");
  ASSERT_EQ(dev().read_status(), 3u);
  dev().write_data(16);
  Bytes want = receive_stream(n32.substr(0, 31), "r");
  EXPECT_EQ(read_n(dev(), want.size()), want);
  expect_idle();
}

TEST_F(ZURideTest, WhiteSpaceJobAfterAJobNeverReusesItsName) {
  put(SND, "first.txt\n");
  ASSERT_EQ(dev().read_status(), 3u);
  read_n(dev(), 11);
  for (uint32_t v : send_stream("precious")) dev().write_data(v);
  EXPECT_EQ(dev().read_data(), 16u);
  expect_idle();

  // A name left over from the first job would do harm either way: REC would start sending the old
  // file to the guest, and SND would overwrite it.
  for (const char *job : {REC, SND}) {
    SCOPED_TRACE(job);
    put(job, " \n\t\n");
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, "");
    EXPECT_FALSE(exists(job));
    EXPECT_EQ(slurp("first.txt"), "precious") << "the earlier job's file must not be touched";
    expect_idle();
  }
}

TEST_F(ZURideTest, LargestReceivableFileIsAccepted) {
  const int fd = open("big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 0xFFFFFF is 16777215 bytes, and the extended range reads back as zeros, which the expected
  // block below relies on.
  ASSERT_EQ(ftruncate(fd, 0xFFFFFF), 0);
  close(fd);
  put(REC, "big.bin");
  Status st = status_of(dev());
  ASSERT_EQ(st.value, 3u);
  EXPECT_EQ(st.output, "ZURide REC Filename: big.bin size 16777215\n");
  Bytes want = name_stream(0x21, "big.bin");
  want.push_back(255);
  want.resize(want.size() + 255, 0);
  // The count of the second block is enough to show the stream goes on; the write of 0x11 then
  // aborts the job instead of reading all 16 MB.
  want.push_back(255);
  EXPECT_EQ(read_n(dev(), want.size()), want);
  dev().write_data(0x11);
  EXPECT_FALSE(exists(REC));
  EXPECT_TRUE(exists("big.bin"));
  expect_idle();
}

TEST_F(ZURideTest, DestroyingTheDeviceClosesARunningJobsFile) {
  put("in.bin", "data");
  for (const char *job : {REC, SND}) {
    SCOPED_TRACE(job);
    put(job, "in.bin");
    {
      ZURide running;
      ASSERT_EQ(running.read_status(), 3u);
      // A running job holds exactly one descriptor more than the idle baseline.
      EXPECT_EQ(open_fds(), fds_ + 1);
    }
    EXPECT_EQ(open_fds(), fds_);
    // The result is ignored, so the next round starts without this job file whether or not it was
    // still there.
    unlink(job);
  }
}

// Far more accesses than a job needs, idle and around jobs: the streams stay exact.
TEST_F(ZURideTest, EndlessClockingChangesNothing) {
  // About 4.2 million rounds, which must fit, together with the rest of the test, into the 30
  // seconds SetUp allows.
  constexpr uint32_t LOTS = 1u << 22;
  for (uint32_t i = 0; i < LOTS; i++) {
    dev().write_data(i);
    dev().read_data();
  }
  put("in.bin", pattern(700));
  put(REC, "in.bin");
  ASSERT_EQ(dev().read_status(), 3u);
  dev().write_data(16);
  for (uint32_t i = 0; i < LOTS; i++) dev().write_data(0x11);  // ignored, however many
  Bytes want = receive_stream("in.bin", pattern(700));
  EXPECT_EQ(read_n(dev(), want.size()), want);
  expect_idle();

  put(SND, "out.bin");
  ASSERT_EQ(dev().read_status(), 3u);
  read_n(dev(), 9);
  uint32_t acks = 0;
  // Each comparison adds 1 when the read gave 16, so a single different answer leaves the sum
  // below LOTS.
  for (uint32_t i = 0; i < LOTS; i++) acks += dev().read_data() == 16;
  EXPECT_EQ(acks, LOTS) << "a guest waiting before it sends sees only acknowledgements";
  std::string data = pattern(255 * 3 + 9);
  for (uint32_t v : send_stream(data)) dev().write_data(v);
  // The values run through 0, 16 and 255 among others, so anything that looks like an
  // acknowledgement or a new block count is also ignored.
  for (uint32_t i = 0; i < LOTS; i++) dev().write_data(i);  // after the last block
  EXPECT_EQ(slurp("out.bin"), data);
  EXPECT_EQ(dev().read_data(), 16u);
  EXPECT_FALSE(exists(SND));
  EXPECT_EQ(slurp("out.bin"), data);
  expect_idle();
}

}  // namespace
