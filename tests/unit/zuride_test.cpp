// ZURide in a fresh temporary directory per test, with real job files.
#include "zuride.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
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

// Tests tell the two job files apart by comparing pointers, as in job == REC, so a case table must
// use these constants and not a literal with the same text.
const char *const REC = "ZURide.REC";
const char *const SND = "ZURide.SND";

// Rewrites the file in place, so one that already exists keeps its inode and permission bits. The
// ASSERTs return only from this function; the calling test runs on after a failed put.
void put(const char *name, const std::string &content) {
  FILE *f = fopen(name, "wb");
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  // stdio may not write the buffered bytes until the close, so a full disk can show up here and
  // not at fwrite.
  ASSERT_EQ(fclose(f), 0);
}

// A missing file gives nullopt and an empty one gives an empty string, so comparing the result
// with "" also proves that the file exists.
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

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const char *name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

// Gives the type bits of the name itself, a link included, or 0 when nothing is there. Zero
// matches none of the S_IF constants, so a missing file fails every type comparison.
mode_t file_type(const char *name) {
  struct stat st;
  return lstat(name, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// The count includes the entries "." and ".." and the descriptor opendir holds, so three open
// descriptors give 6. Only the difference between two calls means anything. Without /proc it gives
// -1.
int open_fds() {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// Sending jobs' temporary files in a directory.
std::vector<std::string> partial_files(const char *dir = ".") {
  // Directory order is unspecified, so callers compare the result only with an empty list, a list
  // of one name, or by its size.
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.find(".zuride-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The bytes repeat every 251 positions, which does not divide the block size of 255, so a block
// sent twice or skipped shows up: byte 0 is 3, while byte 255 is (1785 + 3) % 251 = 31. A shorter
// pattern is a prefix of a longer one.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 7 + 3) % 251);
  return s;
}

// What the guest reads for a whole receiving job, the ending read included.
Bytes receive_stream(const std::string &name, const std::string &data) {
  Bytes b{0x21};
  for (unsigned char c : name) b.push_back(c);
  b.push_back(0);
  size_t at = 0;
  // A block of 255 says that another follows. With the name in.bin, 300 bytes make 8 header reads,
  // 1 + 255 for the whole block, 1 + 45 for the rest and the ending read: 311 in all.
  while (data.size() - at >= 255) {
    b.push_back(255);
    for (size_t i = 0; i < 255; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
    at += 255;
  }
  size_t rest = data.size() - at;
  if (rest > 0) {
    b.push_back(static_cast<uint32_t>(rest));
    for (size_t i = 0; i < rest; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
  }
  // After a size that is a multiple of 255, zero included, this is the length byte of an empty
  // last block. After a short block it is the one further read that ends the job. The value is the
  // same, so both cases share the line.
  b.push_back(0);
  return b;
}

// What the guest writes for a whole sending job: the acknowledgement, then the blocks.
Bytes send_stream(const std::string &data) {
  Bytes b{16};
  size_t at = 0;
  for (;;) {
    // A block shorter than 255 is the last, so data of exactly 255 bytes needs an empty block
    // after it: 16, 255, the bytes, 0. Three bytes give 16, 3 and the bytes, five writes in all.
    size_t n = std::min<size_t>(255, data.size() - at);
    b.push_back(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++) b.push_back(static_cast<unsigned char>(data[at + i]));
    at += n;
    if (n < 255) return b;
  }
}

// Every read moves a running job on, and the last one ends it, so n has to be exact wherever a
// test looks at the state in between.
Bytes read_n(ZURide &dev, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; i++) b.push_back(dev.read_data());
  return b;
}

// What the guest reads at the start of a job: the mode (0x21 receiving, 0x22 sending), the name
// and a zero. That is the name's length plus 2 reads, which is where the counts given to read_n
// come from.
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
    // Text already waiting in stdio's buffer belongs to the real standard output. Without this
    // flush it would reach the file and be taken for the device's.
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_) dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    // Flushed before the descriptor is put back, so that text still in the buffer goes to the
    // temporary file and not to the test's own output.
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
    // The file's offset is shared with standard output, since dup2 made both descriptors one open
    // file. pread takes its own offset and leaves that one alone, so later output still lands at
    // the end.
    while ((n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0) {
      s.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    return s;
  }

 private:
  // Stays null if tmpfile fails: standard output is then not redirected and text gives an empty
  // string.
  FILE *file_ = nullptr;
  int saved_ = -1;
};

// Root reads files whatever their permission bits; this takes that power away for a while.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // Other users have no such power to drop, and dropped_ stays false for them. Callers still
    // have to probe whether the permission bits really stop the process.
    if (geteuid() != 0) return;
    header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Version 3 of the interface takes two structures of 32 capabilities each, and both of these
    // bits lie in the first. Only the effective set is reduced; the permitted set keeps the bits,
    // which lets the destructor raise them again.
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

// Opens the file, which tests the permissions with the capabilities in force at this moment.
// O_NONBLOCK keeps the open from waiting if the name is a FIFO.
bool readable(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Opens without O_CREAT and O_TRUNC, so a missing file counts as not writable and the content of
// an existing one is kept.
bool writable(const char *name) {
  int fd = open(name, O_WRONLY | O_NONBLOCK);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// One status read, with what it printed on standard output.
struct Status {
  // 3 while a job is running and 2 while the device is idle.
  uint32_t value = 0;
  std::string output;
};

// What some device calls print on standard output.
std::string output_of(const std::function<void()> &calls) {
  // gtest reports failures on standard output as well, so a check that fails inside the calls has
  // its message captured and compared as if the device had printed it. The capture also holds two
  // descriptors, so open_fds belongs outside.
  StdoutCapture out;
  calls();
  return out.text();
}

Status status_of(ZURide &dev) {
  StdoutCapture out;
  // The device is read once, before the text is collected. A second status read could already look
  // for job files again and change what the test sees.
  uint32_t value = dev.read_status();
  return {value, out.text()};
}

void on_hang(int) {
  const char msg[] = "\nZURide test hung: a device call blocked\n";
  // Only write and _exit are used because a signal handler may interrupt stdio or the allocator at
  // any point. The - 1 leaves out the string's terminating zero.
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

// The current directory, the alarm and its handler belong to the whole process, so tests of this
// fixture cannot share a process with others running at the same time. Time for the device is
// now_, which stands still until a test adds to it; no test has to sleep for the 100 ms wait.
class ZURideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    char dir[] = "/tmp/zuride-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(chdir(dir), 0);
    // A device call that blocks (on a FIFO, say) would stall the run; the alarm ends it with a message.
    signal(SIGALRM, on_hang);
    alarm(30);
    // The lambda reads now_ at each call, so a change to it is seen by the device at its next look
    // at the clock.
    dev_ = std::make_unique<ZURide>([this] { return now_; });
    // Taken after the device is made, so that whatever it opens while being constructed belongs to
    // the baseline and does not count as a leak.
    fds_ = open_fds();
  }
  void TearDown() override {
    // The device goes first, while the process is still in the test's directory, because the names
    // it works with are relative. The directory is left before it is removed.
    dev_.reset();
    alarm(0);
    ASSERT_EQ(chdir(home_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The device is idle again: status 2, data reads 0, nothing is left open and no temporary file is left.
  void expect_idle() {
    // This read looks for job files, so one the test left behind would start here and fail the
    // check. Tests that keep a job file on purpose unlink it first.
    EXPECT_EQ(dev().read_status(), 2u);
    EXPECT_EQ(dev().read_data(), 0u);
    EXPECT_EQ(open_fds(), fds_) << "a descriptor was left open";
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
  }

  ZURide &dev() { return *dev_; }

  // Status reads of a guest that polls for longer than a job file takes to settle.
  Status settled() { return settled(dev()); }
  Status settled(ZURide &d) {
    Status first = status_of(d);
    // A job that started at once is returned without a second read, and the clock has not moved.
    // Tests that count milliseconds afterwards depend on that.
    if (first.value == 3) return first;
    // The first read starts the wait of a job file that has no final newline, and 100 ms later the
    // second one takes or refuses it. A refusal may be printed by either read, so both outputs are
    // joined.
    now_ += 100;
    Status second = status_of(d);
    return {second.value, first.output + second.output};
  }

  std::unique_ptr<ZURide> dev_;
  std::string home_, dir_;
  // The count of open descriptors when nothing is running. A test that opens a file of its own and
  // keeps it has to take the count again.
  int fds_ = 0;
  uint64_t now_ = 5000;  // the devices' clock, in milliseconds
};

TEST_F(ZURideTest, ReceiveStreamsTheFileInBlocks) {
  // The sizes lie around the block limit: 254 is one short block, 255 and 510 end with an empty
  // block, 300 ends with a short one and 0 has no data at all.
  for (size_t size : {size_t{300}, size_t{255}, size_t{0}, size_t{1}, size_t{510}, size_t{254}}) {
    SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
    std::string data = pattern(size);
    put("in.bin", data);
    put(REC, "in.bin\n");
    Status st = status_of(dev());
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, "ZURide REC Filename: in.bin size " + std::to_string(size) + "\n");
    // A status read during a job changes nothing: it neither starts the job again nor uses up a
    // byte of the stream.
    EXPECT_EQ(dev().read_status(), 3u);
    Bytes want = receive_stream("in.bin", data);
    dev().write_data(16);
    // Eight reads are the whole header: 0x21, the six letters of in.bin and the zero. The wrong
    // value written next therefore arrives just before the first length byte.
    Bytes got = read_n(dev(), 8);
    dev().write_data(0x11);  // only the first write of a job counts
    Bytes rest;
    // For 300 bytes this is 303 reads, and the message has to come with the last of them, since
    // the capture ends there.
    EXPECT_EQ(output_of([&] { rest = read_n(dev(), want.size() - 8); }),
              "ZURide REC done: in.bin " + std::to_string(size) + " bytes\n");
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
  const Case cases[] = {{"out.txt", "abc"},
                        {"two.bin", pattern(300)},
                        {"one.bin", pattern(255)},
                        {"empty.bin", ""},
                        {"many.bin", pattern(255 * 40 + 17)}};
  // With a mask of 022 the new file's mode is predictable: 0666 less the masked bits is 0644. The
  // mask belongs to the process, so it is put back at the end.
  mode_t old_mask = umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put(SND, std::string(c.name) + "\n");
    Status st = status_of(dev());
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, std::string("ZURide SND Filename: ") + c.name + "\n");
    EXPECT_FALSE(exists(c.name)) << "the file appears only once it is complete";
    EXPECT_EQ(read_n(dev(), strlen(c.name) + 2), name_stream(0x22, c.name));
    Bytes blocks = send_stream(c.data);
    for (size_t i = 0; i < blocks.size(); i++) {
      dev().write_data(blocks[i]);
      // Reads mixed in between the writes, at 0, 97, 194 and so on, must not disturb the block
      // being collected. The last write is left out because a read after the last block ends the
      // job, and the checks below need it still running.
      if (i % 97 == 0 && i + 1 < blocks.size()) {
        EXPECT_EQ(dev().read_data(), 16u) << "acknowledgement before the last block";
      }
    }
    EXPECT_EQ(slurp(c.name), c.data);
    struct stat made;
    ASSERT_EQ(stat(c.name, &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(open_fds(), fds_) << "the file is closed with its last block";
    EXPECT_TRUE(exists(SND)) << "the job ends only at the next read";
    EXPECT_EQ(dev().read_status(), 3u);
    dev().write_data(0x55);  // after the last block, writes are ignored
    dev().write_data(0);
    // This read does two things: it returns the acknowledgement of the last block and it ends the
    // job, with the message and the removal of the job file.
    uint32_t ack = 0;
    EXPECT_EQ(output_of([&] { ack = dev().read_data(); }),
              std::string("ZURide SND done: ") + c.name + " " + std::to_string(c.data.size()) + " bytes\n");
    EXPECT_EQ(ack, 16u);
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
    std::string line;             // what standard output says
  };
  // The helpers below build the steps of the case table. Their closures keep the name's pointer,
  // so they must be given string literals, which outlive the table.
  auto nothing = [] {};
  auto mkfifo_at = [](const char *name) { return [name] { ASSERT_EQ(mkfifo(name, 0644), 0); }; };
  auto mkdir_at = [](const char *name) { return [name] { ASSERT_EQ(mkdir(name, 0755), 0); }; };
  auto is_fifo = [](const char *name) { return [name] { EXPECT_EQ(file_type(name), mode_t{S_IFIFO}); }; };
  auto is_dir = [](const char *name) { return [name] { EXPECT_EQ(file_type(name), mode_t{S_IFDIR}); }; };
  auto sparse = [](const char *name, off_t size) {
    return [name, size] {
      int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      // Sets the size without writing data, so the 16 MB file takes almost no time or disk space.
      // 0x1000000 is 16777216, one byte more than a job can carry.
      ASSERT_EQ(ftruncate(fd, size), 0);
      close(fd);
    };
  };
  // The limit of 33 counts the bytes of the whole job file, newline included: 33 letters and a
  // newline are 34 and are refused. Contents with a zero byte are built with an explicit length,
  // as the plain string constructor would stop at the zero.
  const Case cases[] = {
      {"empty job file (REC)", REC, "", nothing, nothing, "ZURide REC refused: ZURide.REC: empty"},
      {"empty job file (SND)", SND, "", nothing, nothing, "ZURide SND refused: ZURide.SND: empty"},
      {"34-byte job file (REC)", REC, std::string(33, 'a') + "\n", nothing, nothing,
       "ZURide REC refused: ZURide.REC: longer than 33 bytes"},
      {"34-byte job file (SND)", SND, std::string(34, 'b'), nothing,
       [] { EXPECT_FALSE(exists(std::string(31, 'b').c_str())); },
       "ZURide SND refused: ZURide.SND: longer than 33 bytes"},
      {"white space only (REC)", REC, " \t\n\r\n", nothing, nothing,
       "ZURide REC refused: ZURide.REC: names no file"},
      {"white space only (SND)", SND, "\n\n    \v\f", nothing, nothing,
       "ZURide SND refused: ZURide.SND: names no file"},
      {"name starting with a zero byte", SND, std::string("\0abc\n", 5), nothing,
       [] { EXPECT_FALSE(exists("abc")); }, "ZURide SND refused: ZURide.SND: names no file"},
      {"job file that is a FIFO", REC, "", [] { ASSERT_EQ(mkfifo(REC, 0644), 0); }, nothing,
       "ZURide REC refused: ZURide.REC: not a regular file"},
      {"missing host file", REC, "missing.bin\n", nothing, [] { EXPECT_FALSE(exists("missing.bin")); },
       "ZURide REC refused: missing.bin: No such file or directory"},
      {"host FIFO (REC)", REC, "pipe\n", mkfifo_at("pipe"), is_fifo("pipe"),
       "ZURide REC refused: pipe: not a regular file"},
      {"host FIFO (SND)", SND, "pipe\n", mkfifo_at("pipe"), is_fifo("pipe"),
       "ZURide SND refused: pipe: not a regular file"},
      {"host directory (REC)", REC, "sub\n", mkdir_at("sub"), is_dir("sub"),
       "ZURide REC refused: sub: not a regular file"},
      {"host directory (SND)", SND, "sub\n", mkdir_at("sub"), is_dir("sub"),
       "ZURide SND refused: sub: not a regular file"},
      {"host device (REC)", REC, "/dev/null\n", nothing, nothing,
       "ZURide REC refused: /dev/null: outside the current directory"},
      {"host device (SND)", SND, "/dev/zero", nothing, nothing,
       "ZURide SND refused: /dev/zero: outside the current directory"},
      {"host file of 0x1000000 bytes", REC, "big.bin", sparse("big.bin", 0x1000000),
       [] { EXPECT_TRUE(exists("big.bin")); }, "ZURide REC refused: big.bin: larger than 16777215 bytes"},
      {"sending into its own job file", SND, "ZURide.SND\n", nothing, nothing,
       "ZURide SND refused: ZURide.SND: a ZURide job file"},
      {"sending into the other job file", SND, "./ZURide.REC\n", nothing, [] { EXPECT_FALSE(exists(REC)); },
       "ZURide SND refused: ./ZURide.REC: a ZURide job file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    c.setup();
    // The setup step has already made this job file as a FIFO, and opening a FIFO for writing
    // would block until someone reads it.
    if (file_type(c.job) != S_IFIFO) put(c.job, c.content);
    // Several of the contents have no final newline and are judged only after the wait, so one
    // status read would not be enough.
    Status st = settled();
    EXPECT_EQ(st.value, 2u);
    EXPECT_FALSE(exists(c.job));
    EXPECT_EQ(st.output, c.line + "\n");
    c.check();
    // A late acknowledgement from the guest must not wake an idle device.
    dev().write_data(16);
    expect_idle();
    std::error_code ec;
    // Runs after the case's own check, which looks at the host files, and empties the directory so
    // that nothing is left for the next case to trip over.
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
    const char *line;    // what standard output says
  };
  const Case cases[] = {
      {"unreadable job file (REC)", REC, "in.bin", 0, REC,
       "ZURide REC refused: ZURide.REC: Permission denied"},
      {"unreadable job file (SND)", SND, "out.bin", 0, SND,
       "ZURide SND refused: ZURide.SND: Permission denied"},
      {"unreadable host file (REC)", REC, "in.bin", 0, "in.bin",
       "ZURide REC refused: in.bin: Permission denied"},
      {"read-only host file (SND)", SND, "out.bin", 0444, "out.bin",
       "ZURide SND refused: out.bin: Permission denied"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put(c.host, "keep");
    put(c.job, std::string(c.host) + "\n");
    ASSERT_EQ(chmod(c.locked, c.perm), 0);
    Status st;
    {
      WithoutDacOverride lock;
      // Asks the question that the case depends on: mode 0 has to stop reading, 0444 has to stop
      // writing. If the process gets through anyway, the case would prove nothing and the test is
      // skipped.
      bool blocked = c.perm == 0 ? !readable(c.locked) : !writable(c.locked);
      if (!blocked) GTEST_SKIP() << "permission bits can't stop this process";
      st = settled();
    }
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, std::string(c.line) + "\n");
    // Deleting needs write permission on the directory and not on the file, so even a job file
    // that can't be read is removed.
    EXPECT_FALSE(exists(c.job));
    // An ordinary user could not read the content back with the mode still at 0.
    chmod(c.host, 0644);
    EXPECT_EQ(slurp(c.host), "keep");
    expect_idle();
    unlink(c.host);
  }
}

// The first write of a job has to be 16 and anything else gives the job up, whether it comes at
// once or after some reads. 0x110 has 16 as its low byte, which shows that the whole 32-bit value
// is compared.
TEST_F(ZURideTest, WrongFirstWriteAbortsTheJob) {
  struct Case {
    const char *label;
    const char *job;
    uint32_t first_write;
    // For file.bin the header takes 10 reads: 10 stops right after the name, and 20 stops inside
    // the first block, after its length byte and 9 bytes of data.
    size_t reads_before;
    const char *line;
  };
  const Case cases[] = {
      {"receiving, 0x11 at once", REC, 0x11, 0, "ZURide REC aborted by the guest: file.bin"},
      {"receiving, 0 after some data", REC, 0, 20, "ZURide REC aborted by the guest: file.bin"},
      {"sending, 0x11 after the name", SND, 0x11, 10, "ZURide SND aborted by the guest: file.bin"},
      {"sending, 0x110 (low byte 16)", SND, 0x110, 0, "ZURide SND aborted by the guest: file.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put("file.bin", pattern(600));
    put(c.job, "file.bin\n");
    ASSERT_EQ(status_of(dev()).value, 3u);
    read_n(dev(), c.reads_before);
    EXPECT_EQ(output_of([&] { dev().write_data(c.first_write); }), std::string(c.line) + "\n");
    EXPECT_FALSE(exists(c.job));
    EXPECT_EQ(slurp("file.bin"), pattern(600)) << "a file that was there before stays as it was";
    dev().write_data(16);
    expect_idle();
  }
}

TEST_F(ZURideTest, JobFilesAreTakenOneAtATime) {
  put("a.bin", pattern(10));
  put(REC, "a.bin");
  put(SND, "b.bin");
  ASSERT_EQ(settled().value, 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x21, "a.bin")) << "REC is looked at first";
  // The content changes while the receiving job runs. The job that follows has to use c.bin, which
  // shows that b.bin was not remembered from the earlier look.
  put(SND, "c.bin");  // written while the job runs
  for (int i = 0; i < 3; i++) EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(slurp(SND), "c.bin") << "left alone while a job runs";
  EXPECT_FALSE(exists("c.bin"));
  dev().write_data(16);
  // The 12 reads are the length byte, the 10 bytes of a.bin and the ending read, which removes the
  // job file.
  read_n(dev(), 12);
  EXPECT_FALSE(exists(REC));
  EXPECT_EQ(settled().value, 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "c.bin"));
  dev().write_data(16);
  // An empty first block is also the last one, so the sending job is complete here and the next
  // read ends it.
  dev().write_data(0);
  EXPECT_EQ(dev().read_data(), 16u);
  expect_idle();

  // A receiving job that fails on its host file uses up the whole status read.
  put(REC, "missing.bin");
  put(SND, "d.bin");
  EXPECT_EQ(settled().value, 2u);
  EXPECT_FALSE(exists(REC));
  EXPECT_TRUE(exists(SND));
  // Starts at once, although d.bin has no newline and the clock has not moved: its wait began with
  // the first read inside settled.
  EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "d.bin"));

  // A job file that GetJob refuses doesn't: the other one is looked at in the same read.
  dev().write_data(0x11);
  put(REC, "   ");
  put(SND, "e.bin");
  EXPECT_EQ(settled().value, 3u);
  EXPECT_FALSE(exists(REC));
  EXPECT_EQ(read_n(dev(), 7), name_stream(0x22, "e.bin"));
}

TEST_F(ZURideTest, JobFileNameIsItsFirstWordCutTo31Characters) {
  // The words are built so that a wrong cut shows: n32 loses its Z, and n33 loses one w and the Q.
  // n33 without a newline is 33 bytes, the longest job file that is still accepted.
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
    Status st = settled();
    ASSERT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, "ZURide SND Filename: " + c.name + "\n");
    EXPECT_EQ(read_n(dev(), c.name.size() + 2), name_stream(0x22, c.name));
    // One read more than the name gives the acknowledgement value even before the guest has
    // written anything, and it does not end the job.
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

  // The earlier job left first.txt in the device as its last name. A job file without a word must
  // be refused and not fall back on that name, so the file is checked after each of the two kinds.
  for (const char *job : {REC, SND}) {
    SCOPED_TRACE(job);
    put(job, " \n\t\n");
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, std::string("ZURide ") + (job == REC ? "REC" : "SND") + " refused: " + job +
                             ": names no file\n");
    EXPECT_FALSE(exists(job));
    EXPECT_EQ(slurp("first.txt"), "precious") << "the earlier job's file must not be touched";
    expect_idle();
  }
}

TEST_F(ZURideTest, LargestReceivableFileIsAccepted) {
  const int fd = open("big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // 0xFFFFFF is 16777215, the largest size that is accepted and one byte below the refused case in
  // the other test.
  ASSERT_EQ(ftruncate(fd, 0xFFFFFF), 0);
  close(fd);
  put(REC, "big.bin");
  Status st = settled();
  ASSERT_EQ(st.value, 3u);
  EXPECT_EQ(st.output, "ZURide REC Filename: big.bin size 16777215\n");
  Bytes want = name_stream(0x21, "big.bin");
  // Only the first block and the next length byte are read: 255, then 255 zeros from the hole in
  // the file, then 255 again. Reading all 16 MB would add nothing.
  want.push_back(255);
  want.resize(want.size() + 255, 0);
  want.push_back(255);
  EXPECT_EQ(read_n(dev(), want.size()), want);
  // No write has come yet, so this is the job's first one, and it gives the job up without the
  // rest being read.
  dev().write_data(0x11);
  EXPECT_FALSE(exists(REC));
  EXPECT_TRUE(exists("big.bin"));
  expect_idle();
}

TEST_F(ZURideTest, DestroyingTheDeviceClosesARunningJobsFile) {
  put("in.bin", "data");
  for (const char *job : {REC, SND}) {
    SCOPED_TRACE(job);
    put(job, "in.bin\n");
    {
      // Made without a clock of the test's. The job file ends with a newline, so it is taken at
      // the first read and no waiting is involved.
      ZURide running;
      ASSERT_EQ(running.read_status(), 3u);
      EXPECT_EQ(open_fds(), fds_ + 1);
    }
    EXPECT_EQ(open_fds(), fds_);
    // Destroying the device does not remove the job file, so the test has to, or the next device
    // made here would find it.
    unlink(job);
  }
}

// Far more accesses than a job needs, idle and around jobs: the streams stay exact.
TEST_F(ZURideTest, EndlessClockingChangesNothing) {
  constexpr uint32_t LOTS = 1u << 22;
  for (uint32_t i = 0; i < LOTS; i++) {
    // The values run through 16 and both mode numbers while the device is idle, and none of them
    // may start anything or be remembered for the first write of the next job.
    dev().write_data(i);
    dev().read_data();
  }
  put("in.bin", pattern(700));
  put(REC, "in.bin");
  ASSERT_EQ(settled().value, 3u);
  dev().write_data(16);
  for (uint32_t i = 0; i < LOTS; i++) dev().write_data(0x11);  // ignored, however many
  Bytes want = receive_stream("in.bin", pattern(700));
  EXPECT_EQ(read_n(dev(), want.size()), want);
  expect_idle();

  put(SND, "out.bin");
  ASSERT_EQ(settled().value, 3u);
  // Nine reads are the header for out.bin, so each read in the loop below is an acknowledgement.
  // The job ends only with a read after the last block, and that block has not been sent.
  read_n(dev(), 9);
  uint32_t acks = 0;
  for (uint32_t i = 0; i < LOTS; i++) acks += dev().read_data() == 16;
  EXPECT_EQ(acks, LOTS) << "a guest waiting before it sends sees only acknowledgements";
  std::string data = pattern(255 * 3 + 9);
  for (uint32_t v : send_stream(data)) dev().write_data(v);
  // Starts with 0, 1, 2, which would look like new blocks if the device were still collecting; the
  // file must stay as it is.
  for (uint32_t i = 0; i < LOTS; i++) dev().write_data(i);  // after the last block
  EXPECT_EQ(slurp("out.bin"), data);
  EXPECT_EQ(dev().read_data(), 16u);
  EXPECT_FALSE(exists(SND));
  EXPECT_EQ(slurp("out.bin"), data);
  expect_idle();
}

// The whole of a receiving job after its start: the acknowledgement, then every byte to the end.
Bytes finish_receiving(ZURide &dev, const std::string &name, const std::string &data) {
  // The 16 has to be the job's first write and nothing may have been read before, because the
  // count below starts with the mode byte.
  dev.write_data(16);
  return read_n(dev, receive_stream(name, data).size());
}

void set_mtime(const char *name, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name, times, 0), 0) << name;
}

TEST_F(ZURideTest, JobFileIsTakenOnceItEndsWithANewlineOrStopsChanging) {
  put("in.bin", "abc");
  put(REC, "in.bin\n");
  EXPECT_EQ(status_of(dev()).value, 3u) << "a newline ends the job file";
  EXPECT_EQ(finish_receiving(dev(), "in.bin", "abc"), receive_stream("in.bin", "abc"));
  expect_idle();

  // Without its newline a job file may be cut short: every change starts the wait again.
  put(REC, "in.b");
  Status st = status_of(dev());
  EXPECT_EQ(st.value, 2u);
  EXPECT_EQ(st.output, "");
  EXPECT_TRUE(dev().job_file_waiting());
  // The read at 60 ms sees new content and starts the wait there, on the device's clock and not on
  // the file's time. So 99 ms later, at 159, it still waits, and at 160 the file is taken.
  now_ += 60;
  put(REC, "in.bin");
  EXPECT_EQ(dev().read_status(), 2u);
  now_ += 99;
  EXPECT_EQ(dev().read_status(), 2u) << "99 ms since the last change";
  now_ += 1;
  st = status_of(dev());
  EXPECT_EQ(st.value, 3u);
  EXPECT_EQ(st.output, "ZURide REC Filename: in.bin size 3\n");
  EXPECT_FALSE(dev().job_file_waiting());
  EXPECT_EQ(finish_receiving(dev(), "in.bin", "abc"), receive_stream("in.bin", "abc"));
  expect_idle();

  // A job file that was just made is still empty: it waits too, and is refused only if it stays so.
  put(SND, "");
  EXPECT_EQ(dev().read_status(), 2u);
  EXPECT_TRUE(exists(SND));
  put(SND, "out.txt\n");
  st = status_of(dev());
  EXPECT_EQ(st.output, "ZURide SND Filename: out.txt\n");
  // Ends the out.txt job, whose job file goes with it. The empty file written next is a new one
  // with a wait of its own.
  dev().write_data(0x11);
  put(SND, "");
  EXPECT_EQ(dev().read_status(), 2u);
  now_ += 100;
  st = status_of(dev());
  EXPECT_EQ(st.output, "ZURide SND refused: ZURide.SND: empty\n");
  EXPECT_FALSE(exists(SND));
  EXPECT_FALSE(dev().job_file_waiting());
  expect_idle();
}

TEST_F(ZURideTest, LookingOncePerTickWaitsForTheClockOnlyWhileNoJobFileIsThere) {
  dev().look_once_per_tick(true);
  put("in.bin", "abc");
  // This look finds nothing, and the device now does not look again until the clock moves, which
  // is why the job file made next goes unseen at first.
  EXPECT_EQ(dev().read_status(), 2u);
  put(REC, "in.bin\n");
  EXPECT_EQ(dev().read_status(), 2u) << "neither job file was there at the last look in this tick";
  now_ += 1;
  Status st = status_of(dev());
  EXPECT_EQ(st.value, 3u);
  EXPECT_EQ(st.output, "ZURide REC Filename: in.bin size 3\n");
  EXPECT_EQ(finish_receiving(dev(), "in.bin", "abc"), receive_stream("in.bin", "abc"));

  // Still in that tick: the last look found a job file, so each read looks
  // again, also while a job file waits to be complete.
  put(REC, "in.b");
  EXPECT_EQ(dev().read_status(), 2u);
  EXPECT_TRUE(dev().job_file_waiting());
  put(REC, "in.bin\n");
  EXPECT_EQ(dev().read_status(), 3u);
  EXPECT_EQ(finish_receiving(dev(), "in.bin", "abc"), receive_stream("in.bin", "abc"));
  // Moves to a new tick, so that the idle check really looks into the directory.
  now_ += 1;
  expect_idle();
}

// The job file is deleted at the end of a job only if it is still the file that was read. Each
// case changes it in another way while the job runs, and it must survive and become the next job.
TEST_F(ZURideTest, JobFileWrittenWhileAJobRunsIsTheNextJob) {
  struct Case {
    const char *label;
    std::function<void()> rewrite;  // of "ZURide.REC" while its job runs, to name b.bin
    const char *next;               // the next job's host file
  };
  const Case cases[] = {
      {"written again in place", [] { put(REC, "b.bin\n\n"); }, "b.bin"},
      {"same size, later time",
       [] {
         put(REC, "b.bin\n");
         // The new content has the same length as the old one, 6 bytes, so only the time tells
         // them apart. It is set by hand because two quick writes could otherwise get the same
         // time.
         set_mtime(REC, 2000000000);
       },
       "b.bin"},
      {"renamed over it",
       [] {
         put("job.tmp", "b.bin\n");
         ASSERT_EQ(rename("job.tmp", REC), 0);
       },
       "b.bin"},
      {"deleted and written anew",
       [] {
         ASSERT_EQ(unlink(REC), 0);
         put(REC, "b.bin\n");
       },
       "b.bin"},
  };
  put("a.bin", pattern(300));
  put("b.bin", "bee");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put(REC, "a.bin\n");
    // A time far in the past, so that a rewrite during the job always gives the file a different
    // one, even if a new file is given the old inode number.
    set_mtime(REC, 1000000000);
    ASSERT_EQ(dev().read_status(), 3u);
    c.rewrite();
    EXPECT_EQ(finish_receiving(dev(), "a.bin", pattern(300)), receive_stream("a.bin", pattern(300)));
    EXPECT_TRUE(exists(REC)) << "the new job file is not the one that was read";
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, std::string("ZURide REC Filename: ") + c.next + " size 3\n");
    EXPECT_EQ(finish_receiving(dev(), c.next, "bee"), receive_stream(c.next, "bee"));
    EXPECT_FALSE(exists(REC));
    expect_idle();
  }
}

TEST_F(ZURideTest, JobFileThatCantBeDeletedIsTakenOnce) {
  put("in.bin", "abc");
  put(REC, "in.bin\n");
  // Removing a name needs write permission on the directory. The job file itself stays writable,
  // so put can still change it in place further down.
  ASSERT_EQ(chmod(".", 0555), 0);
  const std::string cant_delete =
      "ZURide REC: can't delete ZURide.REC: Permission denied; it is left alone until it changes\n";
  {
    WithoutDacOverride lock;
    int probe = open("probe", O_WRONLY | O_CREAT, 0644);
    if (probe >= 0) {
      close(probe);
      unlink("probe");
      // The directory gets its write permission back before the test is left, since TearDown has
      // to delete what is in it.
      chmod(".", 0700);
      GTEST_SKIP() << "a read-only directory can't stop this process";
    }
    ASSERT_EQ(dev().read_status(), 3u);
    Bytes got;
    EXPECT_EQ(output_of([&] { got = finish_receiving(dev(), "in.bin", "abc"); }),
              "ZURide REC done: in.bin 3 bytes\n" + cant_delete);
    EXPECT_EQ(got, receive_stream("in.bin", "abc"));
    EXPECT_TRUE(exists(REC));
    uint32_t taken = 0;
    EXPECT_EQ(output_of([&] {
                for (int i = 0; i < 1000; i++) taken += dev().read_status() == 3;
                // A long time passing must not bring the job back either: the device waits for the
                // file to change and not for the clock.
                now_ += 10000;
                taken += dev().read_status() == 3;
              }),
              "");
    EXPECT_EQ(taken, 0u) << "the job ran again";

    // Once it changes it is a new job, taken once too.
    put(REC, "in.bin \n");
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 3u);
    EXPECT_EQ(st.output, "ZURide REC Filename: in.bin size 3\n");
    finish_receiving(dev(), "in.bin", "abc");
    EXPECT_EQ(dev().read_status(), 2u);

    // A refused job says so once as well.
    put(REC, "gone.bin\n");
    st = status_of(dev());
    EXPECT_EQ(st.output, "ZURide REC refused: gone.bin: No such file or directory\n" + cant_delete);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(status_of(dev()).output, "");
  }
  ASSERT_EQ(chmod(".", 0700), 0);
  // The device left this file alone, so the test removes it before the idle check reads the
  // status.
  unlink(REC);
  expect_idle();
}

TEST_F(ZURideTest, JobFileOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  put("in.bin", "abc");
  for (const char *job : {REC, SND}) {
    SCOPED_TRACE(job);
    put(job, "in.bin\n");
    // Any id but the one the test runs under would do. The content is a valid job, so the owner is
    // the only reason to refuse it.
    ASSERT_EQ(chown(job, 65534, 65534), 0);
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, std::string("ZURide ") + (job == REC ? "REC" : "SND") + " refused: " + job +
                             ": owned by another user\n");
    EXPECT_TRUE(exists(job)) << "another user's file is not ours to delete";
    now_ += 1000;
    EXPECT_EQ(status_of(dev()).output, "") << "said once";
    EXPECT_EQ(slurp("in.bin"), "abc");

    // Given back, it is a job.
    ASSERT_EQ(chown(job, 0, 0), 0);
    EXPECT_EQ(dev().read_status(), 3u);
    // A wrong first write ends the job, and this time its job file is deleted, which leaves the
    // directory clean for the other kind.
    dev().write_data(0x11);
    expect_idle();
  }
}

TEST_F(ZURideTest, HostFileOutsideTheDirectoryIsRefused) {
  char outside_dir[] = "/tmp/zuride-outside-XXXXXX";
  ASSERT_NE(mkdtemp(outside_dir), nullptr);
  const std::string outside = outside_dir;
  put((outside + "/target").c_str(), "keep");
  // Three links that lead out of the directory in different ways: to a file that exists, to one
  // that does not, and to a directory. Sending through them would overwrite target, create missing
  // or create out.
  ASSERT_EQ(symlink((outside + "/target").c_str(), "link"), 0);
  ASSERT_EQ(symlink((outside + "/missing").c_str(), "dangling"), 0);
  ASSERT_EQ(symlink(outside.c_str(), "sublink"), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  struct Case {
    const char *job;
    const char *name;
    const char *reason;
  };
  // A name with ".." is refused even when it stays inside: sub/.. is the current directory itself
  // and gets the same answer as ../target.
  const Case cases[] = {
      {REC, "/etc/hostname", "outside the current directory"},
      {REC, "../target", "outside the current directory"},
      {REC, "sub/../../target", "outside the current directory"},
      {REC, "sub/..", "outside the current directory"},
      {SND, "/tmp/zuride-abs", "outside the current directory"},
      {SND, "../out", "outside the current directory"},
      {SND, "sub/../../out", "outside the current directory"},
      {SND, "link", "a symbolic link, not followed"},
      {SND, "dangling", "a symbolic link, not followed"},
      {SND, "sublink/out", "a symbolic link, not followed"},
      {SND, "sub/", "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put(c.job, std::string(c.name) + "\n");
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, std::string("ZURide ") + (c.job == REC ? "REC" : "SND") + " refused: " + c.name +
                             ": " + c.reason + "\n");
    EXPECT_FALSE(exists(c.job));
    expect_idle();
  }
  EXPECT_EQ(slurp((outside + "/target").c_str()), "keep");
  EXPECT_EQ(file_type("link"), mode_t{S_IFLNK});
  EXPECT_FALSE(exists((outside + "/missing").c_str()));
  EXPECT_FALSE(exists((outside + "/out").c_str()));
  EXPECT_FALSE(exists("/tmp/zuride-abs"));
  std::error_code ec;
  std::filesystem::remove_all(outside, ec);
}

TEST_F(ZURideTest, HostFileInASubdirectoryOrBehindALinkIsMoved) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  put("sub/in.txt", "inner");
  ASSERT_EQ(symlink("sub/in.txt", "alias"), 0);
  // The guest gets each name as the job file spells it, with the link's own name and the doubled
  // slash unchanged.
  for (const char *name : {"sub/in.txt", "alias", "./sub//in.txt"}) {
    SCOPED_TRACE(name);
    put(REC, std::string(name) + "\n");
    ASSERT_EQ(dev().read_status(), 3u) << "a receiving job reads through links";
    EXPECT_EQ(finish_receiving(dev(), name, "inner"), receive_stream(name, "inner"));
    expect_idle();
  }
  put(SND, "sub/out.txt\n");
  ASSERT_EQ(dev().read_status(), 3u);
  // Thirteen reads are the header for sub/out.txt and the last is an acknowledgement.
  read_n(dev(), 14);
  for (uint32_t v : send_stream("sent")) dev().write_data(v);
  EXPECT_EQ(slurp("sub/out.txt"), "sent");
  EXPECT_EQ(dev().read_data(), 16u);
  expect_idle();
  // The idle check looks only in the current directory, and a temporary file could also have been
  // left beside the target in sub.
  EXPECT_EQ(partial_files("sub"), std::vector<std::string>{});
}

TEST_F(ZURideTest, ProtectedFilesAreNeverReplaced) {
  const std::string image = pattern(2048);
  put("disk.img", image);
  put("serial.out", "serial");
  const int img = open("disk.img", O_RDWR | O_CLOEXEC);
  ASSERT_GE(img, 0);
  ASSERT_TRUE(dev().protect(img));
  ASSERT_TRUE(dev().protect("serial.out"));
  EXPECT_FALSE(dev().protect("missing"));
  EXPECT_FALSE(dev().protect(-1));
  // A second name for the same file. It is never given to protect, so it can only be refused if
  // files are compared by identity and not by name.
  ASSERT_EQ(link("disk.img", "alias.img"), 0);
  // Counted again because img stays open for the rest of the test.
  fds_ = open_fds();
  const char *in_use = ": in use by the emulator (its disk image or a serial file)\n";
  for (const char *name : {"disk.img", "./disk.img", "alias.img", "serial.out"}) {
    SCOPED_TRACE(name);
    put(SND, std::string(name) + "\n");
    Status st = status_of(dev());
    EXPECT_EQ(st.value, 2u);
    EXPECT_EQ(st.output, std::string("ZURide SND refused: ") + name + in_use);
    expect_idle();
  }

  // A protected file that takes the job's name while the guest sends is not replaced either.
  put(SND, "later.img\n");
  ASSERT_EQ(dev().read_status(), 3u);
  read_n(dev(), 12);
  const Bytes blocks = send_stream("guest data");
  // Every value but the last, so the job is one write short of complete when disk.img is renamed.
  // The name was free when the job began, so the check has to be made again just before the file
  // is replaced.
  for (size_t i = 0; i + 1 < blocks.size(); i++) dev().write_data(blocks[i]);
  ASSERT_EQ(rename("disk.img", "later.img"), 0);
  EXPECT_EQ(output_of([&] { dev().write_data(blocks.back()); }),
            std::string("ZURide SND failed: later.img") + in_use);
  EXPECT_EQ(slurp("later.img"), image);
  EXPECT_EQ(slurp("serial.out"), "serial");
  EXPECT_FALSE(exists(SND));
  expect_idle();
  close(img);
}

TEST_F(ZURideTest, HostFileIsReplacedOnlyWhenTheLastBlockIsWritten) {
  const std::string data = pattern(255 * 2 + 90);
  const Bytes blocks = send_stream(data);
  put("out.bin", "old contents");
  ASSERT_EQ(chmod("out.bin", 0600), 0);
  put(SND, "out.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  read_n(dev(), 9);
  // The 604 values less the last 91 are 513: the acknowledgement and two whole blocks of 1 + 255.
  // The last 91 are the length byte and the 90 bytes of the short block.
  for (size_t i = 0; i + 91 < blocks.size(); i++) dev().write_data(blocks[i]);
  EXPECT_EQ(slurp("out.bin"), "old contents") << "two whole blocks written";
  EXPECT_EQ(partial_files().size(), 1u);
  for (size_t i = blocks.size() - 91; i < blocks.size(); i++) dev().write_data(blocks[i]);
  EXPECT_EQ(slurp("out.bin"), data);
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(stat("out.bin", &st), 0);
  // The content arrives in a new file that takes the old one's place, so the old permission bits
  // have to be carried over to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file keeps its permissions";
  EXPECT_EQ(dev().read_data(), 16u);
  expect_idle();
}

TEST_F(ZURideTest, SendingJobCutShortLeavesTheOldFile) {
  struct Case {
    const char *label;
    std::function<void()> cut;  // after two whole blocks
    std::string line;
  };
  const Case cases[] = {
      {"the device goes (the emulator ends)", [this] { dev_ = std::make_unique<ZURide>(); }, ""},
      {"the file system takes no more (file size limit)",
       [this] {
         rlimit old;
         getrlimit(RLIMIT_FSIZE, &old);
         rlimit limit = old;
         // Two blocks are 510 bytes and fit below 600, but the third would reach 765, so its write
         // fails part of the way.
         limit.rlim_cur = 600;
         // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
         // ignored, the write returns an error that the device can report.
         signal(SIGXFSZ, SIG_IGN);
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
         dev().write_data(255);
         for (int i = 0; i < 255; i++) dev().write_data(7);
         // The limit covers every file the process writes, so it is lifted before the test goes
         // on.
         setrlimit(RLIMIT_FSIZE, &old);
         signal(SIGXFSZ, SIG_DFL);
       },
       "ZURide SND failed: out.bin: File too large\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    put("out.bin", "old contents");
    put(SND, "out.bin\n");
    ASSERT_EQ(dev().read_status(), 3u);
    read_n(dev(), 9);
    const Bytes blocks = send_stream(pattern(255 * 4));
    for (size_t i = 0; i < 1 + 2 * 256; i++) dev().write_data(blocks[i]);
    EXPECT_EQ(output_of(c.cut), c.line);
    EXPECT_EQ(slurp("out.bin"), "old contents");
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    EXPECT_EQ(dev().read_data(), 0u) << "the job ended";
    // Needed in the first case, where the job file outlives its device and would start the job
    // again at the next status read.
    unlink(SND);
    expect_idle();
  }
}

// Each block is read before its length byte goes out, so a file that shrinks
// gives the guest a true prefix, a shorter file, and the job fails after it.
TEST_F(ZURideTest, HostFileThatShrinksEndsTheJob) {
  const std::string data = pattern(600);
  struct Case {
    off_t shrunk_to;
    size_t last_read;  // the read whose byte is the last the guest gets
  };
  // Cut inside the second block, or at its start: its length byte then says 145, or 0.
  for (const Case &c : {Case{400, 8 + 256 + 1 + 145}, Case{255, 8 + 256 + 1}}) {
    SCOPED_TRACE(c.shrunk_to);
    put("in.bin", data);
    put(REC, "in.bin\n");
    ASSERT_EQ(dev().read_status(), 3u);
    dev().write_data(16);
    Bytes got = read_n(dev(), 8 + 256);  // the name, the first block
    // The first block has gone out and the second has not been read yet, so the cut decides the
    // second block's length.
    ASSERT_EQ(truncate("in.bin", c.shrunk_to), 0);
    Bytes rest;
    // Stops one read before the last byte the guest gets. Splitting the reads here shows that the
    // message comes with that byte and no earlier.
    const std::string before = output_of([&] { rest = read_n(dev(), c.last_read - 1 - got.size()); });
    uint32_t last = 0;
    const std::string after = output_of([&] { last = dev().read_data(); });
    got.insert(got.end(), rest.begin(), rest.end());
    got.push_back(last);
    // After 145 bytes the job has already ended, and this read gets the idle device's 0, which the
    // guest takes for the normal ending. At 255 the zero length byte was itself the ending, so no
    // further read is made.
    if (c.shrunk_to % 255 != 0) got.push_back(dev().read_data());  // the end after a short block
    EXPECT_EQ(got, receive_stream("in.bin", data.substr(0, static_cast<size_t>(c.shrunk_to))));
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "ZURide REC failed: in.bin: the file became shorter: " + std::to_string(c.shrunk_to) +
                         " of 600 bytes sent\n");
    EXPECT_EQ(dev().read_status(), 2u);
    EXPECT_FALSE(exists(REC));
    expect_idle();
  }

  // A file that grows moves as announced.
  put("in.bin", pattern(400));
  put(REC, "in.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  // The size was fixed at 400 when the job started, so the 600 bytes that come after it are never
  // sent.
  put("in.bin", pattern(1000));
  EXPECT_EQ(finish_receiving(dev(), "in.bin", pattern(400)), receive_stream("in.bin", pattern(400)));
  expect_idle();
}

TEST_F(ZURideTest, ControlCharactersInNamesArePrintedEscaped) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Only the printed form is escaped; the files themselves are made and opened with the raw bytes.
  // The byte 0x9B is escaped alone and as the UTF-8 pair C2 9B, while letters pass in UTF-8 and
  // Latin-1 alike. A backslash is not doubled, so the printed form can't always be turned back
  // into the name.
  const Case cases[] = {
      {"a\x1b[2Jb", "a\\x1B[2Jb"},
      {"del\x7f", "del\\x7F"},
      {"\x01start", "\\x01start"},
      {"utf8-csi\xc2\x9b", "utf8-csi\\xC2\\x9B"},
      {"csi\x9b", "csi\\x9B"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"latin1-\xe9t\xe9", "latin1-\xe9t\xe9"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    put(c.name.c_str(), "x");
    put(REC, c.name + "\n");
    Status st = status_of(dev());
    EXPECT_EQ(st.output, "ZURide REC Filename: " + c.shown + " size 1\n");
    EXPECT_EQ(output_of([&] { finish_receiving(dev(), c.name, "x"); }),
              "ZURide REC done: " + c.shown + " 1 bytes\n");
    // With its host file gone the same job is refused, which checks that the refusal escapes the
    // name as well.
    unlink(c.name.c_str());
    put(REC, c.name + "\n");
    EXPECT_EQ(status_of(dev()).output, "ZURide REC refused: " + c.shown + ": No such file or directory\n");
  }
}

TEST_F(ZURideTest, JobsGoOnWhenStandardOutputIsAClosedPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With no reader left, every write to the pipe fails.
  close(p[0]);
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  // A write to such a pipe would otherwise end the process with SIGPIPE before an error could be
  // returned.
  auto old_handler = signal(SIGPIPE, SIG_IGN);
  put("in.bin", pattern(300));
  put(REC, "in.bin\n");
  // The results are only collected here and checked after standard output is back, since a failed
  // check prints there too and its message would be lost.
  const uint32_t rec_status = dev().read_status();
  const Bytes received = finish_receiving(dev(), "in.bin", pattern(300));
  put(SND, "out.bin\n");
  const uint32_t snd_status = dev().read_status();
  read_n(dev(), 9);
  for (uint32_t v : send_stream(pattern(300))) dev().write_data(v);
  const uint32_t ack = dev().read_data();
  fflush(stdout);
  // The failed writes leave the stream's error flag set, and it would stay set for everything
  // printed after this test.
  clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  signal(SIGPIPE, old_handler);
  EXPECT_EQ(rec_status, 3u);
  EXPECT_EQ(received, receive_stream("in.bin", pattern(300)));
  EXPECT_EQ(snd_status, 3u);
  EXPECT_EQ(ack, 16u);
  EXPECT_EQ(slurp("out.bin"), pattern(300));
  expect_idle();
}

TEST_F(ZURideTest, JobRecordResumesTheJob) {
  std::string error;
  EXPECT_EQ(dev().get_job(), ZURideJob{});
  {
    ZURide other([this] { return now_; });
    EXPECT_TRUE(other.set_job(ZURideJob{}, &error)) << error;
    EXPECT_EQ(other.get_job(), ZURideJob{});
  }

  // Receiving, in the middle of a block: a second device goes on from there, and so does the first.
  const std::string data = pattern(700);
  const Bytes want = receive_stream("in.bin", data);
  put("in.bin", data);
  put(REC, "in.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  dev().write_data(16);
  // Of 300 reads, 8 are the header and 2 are length bytes, so 290 bytes of data have gone out and
  // 410 of the 700 are left. The position check below works this out the same way.
  const Bytes head = read_n(dev(), 300);
  const ZURideJob rec = dev().get_job();
  EXPECT_EQ(rec.mode, 0x21);
  EXPECT_EQ(rec.size, 700u);
  EXPECT_EQ(rec.position, 300u - 8 - 2);
  EXPECT_EQ(rec.flen, 700 - static_cast<int>(rec.position));
  EXPECT_EQ(std::string(rec.szFilename.data()), "in.bin");
  {
    ZURide resumed([this] { return now_; });
    ASSERT_TRUE(resumed.set_job(rec, &error)) << error;
    EXPECT_EQ(resumed.get_job(), rec);
    Bytes got = head;
    for (uint32_t b : read_n(resumed, want.size() - head.size())) got.push_back(b);
    EXPECT_EQ(got, want);
    // The second device finished the job and removed the job file. The first one still has its own
    // copy of the job and completes it below without that file.
    EXPECT_EQ(resumed.read_status(), 2u);
  }
  EXPECT_EQ(read_n(dev(), want.size() - head.size()), Bytes(want.begin() + 300, want.end()));
  expect_idle();

  // Sending, in the middle of a block, resumed after the device that began it is gone.
  const std::string sent = pattern(900);
  const Bytes blocks = send_stream(sent);
  put("out.bin", "old");
  put(SND, "out.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  read_n(dev(), 9);
  // These are the acknowledgement, two whole blocks of 256 and 87 values of the third. The
  // position is 510 because it counts whole blocks only; the unfinished one is held in the
  // record's buffer.
  for (size_t i = 0; i < 600; i++) dev().write_data(blocks[i]);
  const ZURideJob snd = dev().get_job();
  EXPECT_EQ(snd.mode, 0x22);
  EXPECT_EQ(snd.position, 510u);
  // While sending, -1 means that the last block has not come yet, and it turns to 0 once it has.
  EXPECT_EQ(snd.flen, -1);
  EXPECT_NE(std::string(snd.partial.data()), "");
  // Must come before the device is replaced: destroying it would otherwise remove the temporary
  // file that the record needs in order to go on.
  dev().keep_partial();
  dev_ = std::make_unique<ZURide>([this] { return now_; });
  EXPECT_EQ(partial_files().size(), 1u) << "kept for the record";
  ASSERT_TRUE(dev().set_job(snd, &error)) << error;
  EXPECT_EQ(dev().get_job(), snd);
  EXPECT_EQ(slurp("out.bin"), "old");
  for (size_t i = 600; i < blocks.size(); i++) dev().write_data(blocks[i]);
  EXPECT_EQ(slurp("out.bin"), sent);
  const ZURideJob done = dev().get_job();
  EXPECT_EQ(done.flen, 0);
  EXPECT_EQ(done.position, 900u);
  EXPECT_EQ(done.partial[0], '\0');
  EXPECT_EQ(dev().read_data(), 16u);
  {
    ZURide after([this] { return now_; });
    ASSERT_TRUE(after.set_job(done, &error)) << error;
    EXPECT_EQ(after.read_data(), 16u) << "a job past its last block needs no file";
  }
  expect_idle();
}

TEST_F(ZURideTest, ResumingAJobGivesUpTheRunningOne) {
  std::string error;
  put(SND, "a.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  dev().write_data(16);
  const ZURideJob a = dev().get_job();
  ASSERT_TRUE(dev().set_job(a, &error)) << error;
  EXPECT_EQ(partial_files().size(), 1u) << "the job resumed is the one running: its file stays";
  EXPECT_EQ(open_fds(), fds_ + 1);
  // An idle record ends the running job. Its temporary file is removed, because no later job could
  // go on with it.
  ASSERT_TRUE(dev().set_job(ZURideJob{}, &error)) << error;
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  EXPECT_TRUE(exists(SND)) << "the job file stays for the job that was given up";
  unlink(SND);
  expect_idle();
}

TEST_F(ZURideTest, BadJobRecordsAreRefused) {
  std::string error;
  // A second device in the same directory, so that a sending and a receiving job are both half
  // done and each supplies a valid record to spoil.
  ZURide sender([this] { return now_; });
  put(SND, "out.bin\n");
  ASSERT_EQ(sender.read_status(), 3u);
  read_n(sender, 9);
  const Bytes blocks = send_stream(pattern(600));
  // The acknowledgement, one block of 256 and 43 values of the second, which is the block position
  // 43 in an error text below.
  for (size_t i = 0; i < 300; i++) sender.write_data(blocks[i]);
  const ZURideJob snd = sender.get_job();
  put("in.bin", pattern(700));
  put(REC, "in.bin\n");
  ASSERT_EQ(dev().read_status(), 3u);
  dev().write_data(16);
  // Leaves the record at position 290 with 410 bytes left. The read count does not run on to 300:
  // it goes back by 256 with each whole block, so it stands at 8 + 36 = 44.
  read_n(dev(), 300);
  const ZURideJob rec = dev().get_job();
  const std::string partial = snd.partial.data();

  using Change = std::function<void(ZURideJob &)>;
  struct Case {
    const char *label;
    // A reference to one of the two good records. The loop copies it before the change, so no case
    // sees the damage done by another.
    const ZURideJob &base;
    Change change;
    std::string error;
  };
  // Sets the name and its length together, the length counting the final zero, so that the name
  // itself is what gets refused. no.bin is as long as in.bin, so the read count still fits and the
  // error comes from opening the file.
  auto name = [](const char *n) {
    return [n](ZURideJob &j) {
      j.szFilename = {};
      memcpy(j.szFilename.data(), n, strlen(n));
      j.fnlen = static_cast<int32_t>(strlen(n)) + 1;
    };
  };
  // The exact text is compared, so each change has to pass the checks made before its own. That is
  // why some cases adjust a second field, such as flen along with position, to keep the rest of
  // the record consistent.
  const Case cases[] = {
      {"version", rec, [](ZURideJob &j) { j.version = 2; }, "version 2, not 1"},
      {"mode", rec, [](ZURideJob &j) { j.mode = 0x23; }, "mode 35"},
      {"idle with job data", rec, [](ZURideJob &j) { j.mode = 0; }, "an idle device holds no job data"},
      {"name without its end", rec, [](ZURideJob &j) { j.szFilename.fill('a'); }, "the file name has no end"},
      {"no name", rec, name(""), "no file name"},
      {"absolute name", rec, name("/etc/passwd"), "the file name leaves the current directory"},
      {"name with ..", rec, name("a/../../b"), "the file name leaves the current directory"},
      {"bytes after the name", rec, [](ZURideJob &j) { j.szFilename[20] = 'x'; },
       "bytes after the file name"},
      {"name length", rec, [](ZURideJob &j) { j.fnlen = 3; }, "name length 3"},
      {"read count", rec, [](ZURideJob &j) { j.rxcount = 7 + 257; }, "read count 264"},
      {"write count", snd, [](ZURideJob &j) { j.txcount = 257; }, "write count 257"},
      {"partial name without its end", snd, [](ZURideJob &j) { j.partial.fill('p'); },
       "the temporary file's name has no end"},
      {"size too large", rec, [](ZURideJob &j) { j.size = 0x1000000; }, "size 16777216"},
      {"more left than the size", rec, [](ZURideJob &j) { j.flen = 701; }, "bytes left 701"},
      {"bytes left negative", rec, [](ZURideJob &j) { j.flen = -1; }, "bytes left -1"},
      {"position against bytes left", rec, [](ZURideJob &j) { j.position += 1; },
       "position 291 with 410 of 700 bytes left"},
      {"stream position against bytes sent", rec,
       [](ZURideJob &j) {
         j.position += 1;
         j.flen -= 1;
       },
       "read count 44 at position 291"},
      {"block buffer while receiving", rec, [](ZURideJob &j) { j.buf[3] = 1; },
       "a block buffer in a receiving job"},
      {"temporary file while receiving", rec, [](ZURideJob &j) { j.partial[0] = 'x'; },
       "a temporary file in a receiving job"},
      {"size while sending", snd, [](ZURideJob &j) { j.size = 5; }, "a size in a sending job"},
      {"flen while sending", snd, [](ZURideJob &j) { j.flen = 5; }, "flen 5"},
      {"temporary file after the last block", snd, [](ZURideJob &j) { j.flen = 0; },
       "a temporary file after the last block"},
      {"last block before the first write", snd,
       [](ZURideJob &j) {
         j.flen = 0;
         j.partial = {};
         j.txcount = 0;
       },
       "the last block before the first write"},
      {"temporary file name elsewhere", snd,
       [](ZURideJob &j) {
         j.partial = {};
         memcpy(j.partial.data(), "../.x.zuride-abcdef", 19);
       },
       "temporary file name \"../.x.zuride-abcdef\""},
      {"temporary file not ours", snd,
       [](ZURideJob &j) {
         j.partial = {};
         memcpy(j.partial.data(), "in.bin", 6);
       },
       "temporary file name \"in.bin\""},
      {"position inside a block", snd, [](ZURideJob &j) { j.position = 100; }, "position 100 inside a block"},
      {"data before the first write", snd,
       [](ZURideJob &j) {
         j.txcount = 0;
         j.position = 255;
       },
       "data before the first write"},
      {"block position past its length", snd, [](ZURideJob &j) { j.buf[0] = 10; },
       "block position 43 past its length"},
      {"host file gone", rec, name("no.bin"), "no.bin: No such file or directory"},
      {"host file too short", rec,
       [](ZURideJob &j) {
         put("short.bin", "abc");
         memcpy(j.szFilename.data(), "short.bin", 10);
         j.fnlen = 10;
         // The name is three letters longer than in.bin, so the header takes three more reads.
         // With the count moved along, the record agrees with itself and only the 3-byte file is
         // wrong.
         j.rxcount += 3;
       },
       "short.bin: no longer holds the bytes the job needs"},
      {"temporary file gone", snd,
       [](ZURideJob &j) {
         j.partial = {};
         memcpy(j.partial.data(), ".out.bin.zuride-gone00", 22);
       },
       "out.bin: its temporary file .out.bin.zuride-gone00: No such file or directory"},
  };
  // Taken with both jobs running, so their open files are part of the count, and a refused record
  // must not add to it.
  const int fds = open_fds();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ZURideJob job = c.base;
    c.change(job);
    error.clear();
    ZURide idle([this] { return now_; });
    EXPECT_FALSE(idle.set_job(job, &error));
    EXPECT_EQ(error, "ZURide job: " + c.error);
    EXPECT_EQ(idle.get_job(), ZURideJob{}) << "the device is left as it was";
    error.clear();
    // The same record is given to a device in the middle of a job. A refusal must come before
    // anything of that job is given up.
    EXPECT_FALSE(sender.set_job(job, &error));
    EXPECT_EQ(sender.get_job(), snd) << "the running job is left as it was";
    EXPECT_EQ(open_fds(), fds);
  }
  EXPECT_EQ(partial_files(), std::vector<std::string>{partial});
  dev().write_data(0);
  // Sends the rest from value 300 on. The file comes out whole only if none of the refused records
  // touched the job's buffer, its position or its temporary file.
  for (size_t i = 300; i < blocks.size(); i++) sender.write_data(blocks[i]);
  EXPECT_EQ(slurp("out.bin"), pattern(600));
}

}  // namespace
