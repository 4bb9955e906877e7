// Dropped files: which are refused, which are named as they are and which
// are copied under which name, and the queue that writes one receiving job
// file at a time, read by a real ZURide device.
#include "file-drop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test-support.h"
#include "zuride.h"

namespace {

using support::read_file;
using support::write_file;

// The limit is 31 bytes, tried on both sides with 31 and 32. Blanks, control characters and bytes
// above ASCII are refused, as are the device's own two job file names, compared with case:
// ZURide.rec passes.
TEST(DropNames, WhatAJobFileCanHold) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"notes.txt", true},
      {"a", true},
      {std::string(31, 'x'), true},
      {std::string(32, 'x'), false},
      {"", false},
      {"my notes.txt", false},
      {"tab\there", false},
      {"caf\xc3\xa9.txt", false},
      {"ZURide.REC", false},
      {"ZURide.SND", false},
      {"ZURide.rec", true},
      {".", false},
      {"..", false},
      {".hidden", true},
  };
  for (const Case &c : cases) EXPECT_EQ(FileDrops::job_name(c.name), c.ok) << c.name;
}

// copy_name() cuts the stem and keeps the extension so that the result fits 31 bytes: 40 a's and
// .txt become 27 + 4, and with the suffix for n = 100 they become 23 + 4 + 4. The suffix goes
// before the last dot, but a dot at the very start begins no extension. Replacement is by byte, so
// the two-byte é gives two underscores.
TEST(DropNames, CopiesGetCleanShortFreeNames) {
  struct Case {
    std::string base;
    int n;
    std::string name;
  } cases[] = {
      {"notes.txt", 1, "notes.txt"},
      {"notes.txt", 2, "notes-2.txt"},
      {"notes.txt", 12, "notes-12.txt"},
      {"my notes.txt", 1, "my_notes.txt"},
      {"caf\xc3\xa9", 1, "caf__"},
      {"ZURide.REC", 1, "ZURide.REC"},  // add() skips it: it is no job name
      {"ZURide.REC", 2, "ZURide-2.REC"},
      {"archive.tar.gz", 3, "archive.tar-3.gz"},
      {".profile", 2, ".profile-2"},
      {"README", 2, "README-2"},
      {std::string(40, 'a') + ".txt", 1, std::string(27, 'a') + ".txt"},
      {std::string(40, 'a') + ".txt", 100, std::string(23, 'a') + "-100.txt"},
      {"name.averyveryverylongextension", 1, "name.averyveryverylongextension"},
      {"", 1, "dropped"},
      {"..", 2, "dropped-2"},
      {"\x1b[2J.txt", 1, "_[2J.txt"},
  };
  for (const Case &c : cases) {
    std::string got = FileDrops::copy_name(c.base, c.n);
    EXPECT_EQ(got, c.name) << c.base << " #" << c.n;
    EXPECT_LE(got.size(), 31u);
  }
}

// Each test runs in a scratch directory of its own, the one ZURide looks in.
class Drops : public ::testing::Test {
 protected:
  // The old directory is saved before chdir(), as the working directory belongs to the whole
  // process and would otherwise carry over into the next test.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    home_ = buf;
    ASSERT_EQ(mkdir(here_.file("cwd").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(here_.file("elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(chdir(here_.file("cwd").c_str()), 0);
  }
  // TearDown() runs before the fixture's members are destroyed, so the process has left the
  // scratch directory by the time here_ goes.
  void TearDown() override { ASSERT_EQ(chdir(home_.c_str()), 0); }

  std::string cwd(const std::string &name) { return here_.file("cwd/" + name); }
  std::string elsewhere(const std::string &name) { return here_.file("elsewhere/" + name); }

  // The job names the queue hands out, in order, each job ended as ZURide would.
  std::vector<std::string> jobs(FileDrops &drops) {
    std::vector<std::string> names;
    // poll() takes an entry off the queue when it writes the job file, so the last name is read in
    // the round that brings queued() to 0. The bound of 100 ends the loop should the queue never
    // shrink.
    for (int i = 0; i < 100 && drops.queued() > 0; i++) {
      EXPECT_EQ(drops.poll(), "");
      std::string job = read_file("ZURide.REC");
      if (job.empty()) break;
      names.push_back(job);
      // Removing the file plays the device's part; while it exists, the next poll() would write
      // nothing.
      unlink("ZURide.REC");
    }
    return names;
  }

  support::TempDir here_;
  std::string home_;
};

TEST_F(Drops, RefusesWhatIsNotARegularFile) {
  // Opening a FIFO for reading normally blocks until a writer comes, so add() has to tell the
  // file's type without waiting on it.
  ASSERT_EQ(mkfifo(elsewhere("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(elsewhere("missing").c_str(), elsewhere("dangling").c_str()), 0);
  int big = open(elsewhere("big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(big, 0);
  // 0x1000000 is 16777216, one byte over the limit; the file named largest below has exactly
  // 0xFFFFFF = 16777215 and is taken. Both are set by truncation, so no data has to be written.
  ASSERT_EQ(ftruncate(big, 0x1000000), 0);
  close(big);
  write_file(elsewhere("largest"), "");
  ASSERT_EQ(truncate(elsewhere("largest").c_str(), 0xFFFFFF), 0);
  struct Case {
    std::string path, line;
  } cases[] = {
      {here_.file("elsewhere"),
       "risc: not a regular file, not sent to the guest: " + here_.file("elsewhere")},
      {elsewhere("fifo"), "risc: not a regular file, not sent to the guest: " + elsewhere("fifo")},
      {"/dev/null", "risc: not a regular file, not sent to the guest: /dev/null"},
      {elsewhere("missing"),
       "risc: No such file or directory, not sent to the guest: " + elsewhere("missing")},
      {elsewhere("dangling"),
       "risc: No such file or directory, not sent to the guest: " + elsewhere("dangling")},
      {elsewhere("big"), "risc: larger than 16777215 bytes, not sent to the guest: " + elsewhere("big")},
      {elsewhere("largest"), "risc: " + elsewhere("largest") + " copied to largest, queued for the guest"},
  };
  FileDrops drops(true);
  for (const Case &c : cases) EXPECT_EQ(drops.add(c.path), c.line) << c.path;
  // Only the last case was accepted, so a single job shows that the refused paths left nothing in
  // the queue.
  EXPECT_EQ(jobs(drops), std::vector<std::string>{"largest\n"});

  write_file(cwd("here.txt"), "x");
  // With false the constructor is told that the serial line is not ZURide, and then even a file
  // that would otherwise be named as it is gets refused.
  FileDrops serial_line(false);
  EXPECT_EQ(serial_line.add(cwd("here.txt")),
            "risc: the serial line is not ZURide, not sent to the guest: " + cwd("here.txt"));
  EXPECT_EQ(serial_line.queued(), 0u);
}

// A file in the directory is named as it is, by any path to it; one
// elsewhere is copied, never over a different file, and a copy already
// there is named again.
TEST_F(Drops, NamesFilesHereAndCopiesTheOthers) {
  // notes.txt and notes-2.txt are both taken by other contents, so the dropped notes.txt must go
  // on to notes-3.txt. same.txt has equal contents on both sides and needs no copy.
  write_file(cwd("here.txt"), "here");
  write_file(cwd("notes.txt"), "an older notes.txt");
  write_file(cwd("notes-2.txt"), "another one");
  write_file(elsewhere("notes.txt"), "the dropped notes");
  write_file(elsewhere("same.txt"), "same");
  write_file(cwd("same.txt"), "same");
  write_file(elsewhere("my file.txt"), "blank");
  write_file(cwd("two words"), "in the directory, but no job name");
  write_file(elsewhere("\x1b[2J\xc2\x9b.txt"), "a name that would clear the terminal");
  // The link lies in the directory but leads out of it. Reading link.txt would give the same bytes
  // as the dropped file, yet it does not count as a copy already there, and the file goes to
  // link-2.txt.
  ASSERT_EQ(symlink(elsewhere("notes.txt").c_str(), "link.txt"), 0);
  ASSERT_EQ(mkdir(cwd("sub").c_str(), 0700), 0);
  write_file(cwd("sub/deeper.txt"), "one level down");
  // Files named as job files: a copy under their own name would start a job.
  ASSERT_EQ(mkdir(elsewhere("jobs").c_str(), 0700), 0);
  write_file(elsewhere("ZURide.SND"), "victim.txt\n");
  write_file(elsewhere("jobs/ZURide.REC"), "secret.txt\n");

  FileDrops drops(true);
  struct Case {
    std::string path, line;
  } cases[] = {
      {cwd("here.txt"), "risc: here.txt queued for the guest"},
      {"here.txt", "risc: here.txt queued for the guest"},
      {here_.file("elsewhere/../cwd/here.txt"), "risc: here.txt queued for the guest"},
      {elsewhere("notes.txt"),
       "risc: " + elsewhere("notes.txt") + " copied to notes-3.txt, queued for the guest"},
      {elsewhere("notes.txt"),
       "risc: " + elsewhere("notes.txt") + " is here as notes-3.txt, queued for the guest"},
      {elsewhere("same.txt"),
       "risc: " + elsewhere("same.txt") + " is here as same.txt, queued for the guest"},
      {elsewhere("my file.txt"),
       "risc: " + elsewhere("my file.txt") + " copied to my_file.txt, queued for the guest"},
      {cwd("two words"), "risc: " + cwd("two words") + " copied to two_words, queued for the guest"},
      {"link.txt", "risc: link.txt copied to link-2.txt, queued for the guest"},
      {elsewhere("\x1b[2J\xc2\x9b.txt"),
       "risc: " + elsewhere("\\x1B[2J\\xC2\\x9B.txt") + " copied to _[2J__.txt, queued for the guest"},
      {cwd("sub/deeper.txt"),
       "risc: " + cwd("sub/deeper.txt") + " copied to deeper.txt, queued for the guest"},
      {elsewhere("ZURide.SND"),
       "risc: " + elsewhere("ZURide.SND") + " copied to ZURide-2.SND, queued for the guest"},
      {elsewhere("jobs/ZURide.REC"),
       "risc: " + elsewhere("jobs/ZURide.REC") + " copied to ZURide-2.REC, queued for the guest"},
  };
  // The cases share one queue and one directory, so their order matters: the second drop of
  // notes.txt finds the notes-3.txt that the first one made. In the messages control bytes of a
  // path appear as \x escapes, while in the copy's name they become underscores.
  for (const Case &c : cases) EXPECT_EQ(drops.add(c.path), c.line) << c.path;

  EXPECT_EQ(read_file(cwd("notes.txt")), "an older notes.txt");
  EXPECT_EQ(read_file(cwd("notes-2.txt")), "another one");
  EXPECT_EQ(read_file(cwd("notes-3.txt")), "the dropped notes");
  EXPECT_EQ(read_file(cwd("my_file.txt")), "blank");
  EXPECT_EQ(read_file(cwd("link-2.txt")), "the dropped notes");
  EXPECT_EQ(read_file(cwd("deeper.txt")), "one level down");
  struct stat st;
  ASSERT_EQ(stat(cwd("notes-3.txt").c_str(), &st), 0);
  // The copy gets mode 0644 less the umask, for example 0600 under a umask of 077. umask() can
  // only be read by setting it, so the lambda sets 0 and puts the old value straight back.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());

  // One job for each of the 13 drops, in the order they were added: a file dropped again is queued
  // again, not merged with its earlier entry.
  EXPECT_EQ(jobs(drops), (std::vector<std::string>{"here.txt\n", "here.txt\n", "here.txt\n", "notes-3.txt\n",
                                                   "notes-3.txt\n", "same.txt\n", "my_file.txt\n",
                                                   "two_words\n", "link-2.txt\n", "_[2J__.txt\n",
                                                   "deeper.txt\n", "ZURide-2.SND\n", "ZURide-2.REC\n"}));
  EXPECT_FALSE(std::filesystem::exists(cwd("ZURide.SND"))) << "no sending job was started";
}

// A file that can't be read: the failed copy is taken away again.
TEST_F(Drops, CopyFailureLeavesNothing) {
  FileDrops drops(true);
  // On Linux this file passes as a regular one and can be opened, but reading at offset 0 fails
  // because nothing is mapped at address 0. The error thus comes after the copy has been started.
  EXPECT_EQ(drops.add("/proc/self/mem"), "risc: can't copy /proc/self/mem to mem: Input/output error");
  EXPECT_EQ(drops.queued(), 0u);
  EXPECT_NE(access("mem", F_OK), 0);
}

// A job file in the directory, the user's or the queue's, holds the queue
// until it is gone: the job it asks for waits or runs.
TEST_F(Drops, OneJobAtATime) {
  write_file("a.txt", "A");
  write_file("b.txt", "B");
  FileDrops drops(true);
  EXPECT_EQ(drops.poll(), "") << "an empty queue writes nothing";
  EXPECT_NE(access("ZURide.REC", F_OK), 0);
  drops.add("a.txt");
  drops.add("b.txt");

  write_file("ZURide.SND", "out.txt\n");
  // Having to wait is no error: poll() returns an empty string both here and when it writes a job.
  EXPECT_EQ(drops.poll(), "");
  EXPECT_NE(access("ZURide.REC", F_OK), 0) << "a waiting send job goes first";
  unlink("ZURide.SND");

  EXPECT_EQ(drops.poll(), "");
  EXPECT_EQ(read_file("ZURide.REC"), "a.txt\n");
  // The count falls as soon as a's job file is written, not when the job ends, so queued() leaves
  // out the job that is running.
  EXPECT_EQ(drops.queued(), 1u);
  EXPECT_EQ(drops.poll(), "");
  EXPECT_EQ(read_file("ZURide.REC"), "a.txt\n") << "b waits while a's job runs";
  unlink("ZURide.REC");
  EXPECT_EQ(drops.poll(), "");
  EXPECT_EQ(read_file("ZURide.REC"), "b.txt\n");
  EXPECT_EQ(drops.queued(), 0u);
}

// The directory is gone: the job file can't be made, and its file leaves the queue.
TEST_F(Drops, AJobFileThatCantBeWrittenDropsItsFile) {
  write_file("a.txt", "A");
  FileDrops drops(true);
  drops.add("a.txt");
  // rmdir() needs an empty directory, so a.txt goes first. The process stays in the removed
  // directory, where creating a file fails with ENOENT.
  ASSERT_EQ(unlink("a.txt"), 0);
  ASSERT_EQ(rmdir(cwd("").c_str()), 0);
  EXPECT_EQ(drops.poll(), "risc: can't write ZURide.REC for a.txt: No such file or directory");
  // The entry is given up rather than kept, so later polls don't report the same failure again.
  EXPECT_EQ(drops.queued(), 0u);
}

// The guest's side: each dropped file arrives whole through ZURide, one
// after the other.
TEST_F(Drops, EachDropReachesTheGuestThroughZURide) {
  // 700 bytes travel as blocks of 255, 255 and 190. The pattern holds zero bytes, at 0 and 256 for
  // instance, so a zero inside the data must not be taken for the end.
  std::string big(700, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  write_file(elsewhere("big.bin"), big);
  write_file("small.txt", "hello");
  FileDrops drops(true);
  drops.add(elsewhere("big.bin"));
  drops.add("small.txt");
  ZURide device;
  // The device reports on standard output while it is being read, so the capture has to start
  // before the first round.
  testing::internal::CaptureStdout();
  std::vector<std::string> received;
  for (int round = 0; round < 2; round++) {
    // In the second round this can write small.txt's job only because the device has removed the
    // first job file; the test itself never unlinks it.
    EXPECT_EQ(drops.poll(), "");
    ASSERT_EQ(device.read_status(), 3u);
    EXPECT_EQ(device.read_data(), 0x21u);
    std::string name, data;
    // The name comes first and ends with a zero byte; after it come blocks, each led by its
    // length.
    for (uint32_t c; (c = device.read_data()) != 0;) name += static_cast<char>(c);
    for (uint32_t n; (n = device.read_data()) != 0;) {
      for (uint32_t i = 0; i < n; i++) data += static_cast<char>(device.read_data());
      // A block shorter than 255 is the last one, here 190 bytes for big.bin and 5 for small.txt,
      // and the read after it gives 0.
      if (n < 255) {
        EXPECT_EQ(device.read_data(), 0u);
        break;
      }
    }
    EXPECT_EQ(device.read_status(), 2u) << "the job ended";
    received.push_back(name + ":" + data);
  }
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(received, (std::vector<std::string>{"big.bin:" + big, "small.txt:hello"}));
  EXPECT_EQ(said,
            "ZURide REC Filename: big.bin size 700\nZURide REC done: big.bin 700 bytes\n"
            "ZURide REC Filename: small.txt size 5\nZURide REC done: small.txt 5 bytes\n");
  EXPECT_EQ(drops.poll(), "");
  EXPECT_NE(access("ZURide.REC", F_OK), 0);
}

}  // namespace
