// Where the program's output files may go: regular files are replaced whole,
// FIFOs and devices are written in place without waiting, kept files and
// other kinds are refused, and nothing is touched on a refusal.
#include "output-file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "test-support.h"

namespace {

using support::read_file;
using support::TempDir;
using support::write_file;

// Checks OutputFile and open_output_stream against real files, links, FIFOs and devices. A caller
// opens a path along with the kept files it must not overwrite and the way it means to write,
// writes through fd(), then commits; without the commit a regular file keeps its old bytes. put()
// runs that sequence and folds the failing step into one string for a test to compare, while
// kind_of() shows whether a link, FIFO or device is still what it was.
bool write_all(int fd, const std::string &bytes) {
  // A short write counts as a failure just as -1 does; nothing is retried.
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Opens, writes and commits; the reason on failure, "" on success.
std::string put(const std::string &path, const KeptFiles *kept, OutputUse use, const std::string &bytes) {
  OutputFile out;
  std::string why;
  if (!out.open(path, kept, use, &why)) return "open: " + why;
  if (!write_all(out.fd(), bytes)) return "write";
  if (!out.commit(&why)) return "commit: " + why;
  return "";
}

mode_t kind_of(const std::string &path) {
  struct stat st;
  // lstat doesn't follow links, so a symbolic link gives S_IFLNK and not the kind of its target. A
  // path that can't be examined gives 0, which is none of the S_IF kinds.
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

TEST(OutputFile, RefusalsTouchNothing) {
  TempDir dir;
  const std::string image = dir.file("disk.img"), serial = dir.file("serial.out");
  write_file(image, "image");
  write_file(serial, "serial");
  symlink("disk.img", dir.file("image-link").c_str());
  mkdir(dir.file("sub").c_str(), 0755);
  mkfifo(dir.file("fifo").c_str(), 0644);
  KeptFiles kept;
  struct stat st;
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  // The image is entered from a stat result and the serial file below from a descriptor, so both
  // ways of filling the list are tried. Its refusal under the name image-link shows that the match
  // doesn't rest on the path.
  kept.add(st, "the disk image");
  int fd = open(serial.c_str(), O_RDONLY);
  ASSERT_TRUE(kept.add_fd(fd, "the serial output file"));
  // The entry has to outlast its descriptor: serial.out is still refused after this close.
  close(fd);
  struct Row {
    const char *name;
    OutputUse use;
    std::string why;
  };
  const Row rows[] = {
      {"disk.img", OutputUse::WHOLE, "it is the disk image"},
      {"disk.img", OutputUse::SEEKING, "it is the disk image"},
      {"image-link", OutputUse::WHOLE, "it is the disk image"},
      {"serial.out", OutputUse::WHOLE, "it is the serial output file"},
      {"sub", OutputUse::WHOLE, "Is a directory"},
      {"fifo", OutputUse::WHOLE, "no process reads the FIFO"},
      {"fifo", OutputUse::SEEKING, "it is not a regular file"},
      {"missing/x", OutputUse::WHOLE, "No such file or directory"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    OutputFile out;
    std::string why;
    EXPECT_FALSE(out.open(dir.file(r.name), &kept, r.use, &why));
    EXPECT_EQ(why, r.why);
    // A name that may yet be created, and a FIFO whose reader may yet come, pass the early check.
    const std::string name = r.name;
    // With SEEKING the FIFO is refused early as well, since a reader that came later would not
    // make it seekable.
    bool may_come = name == "missing/x" || (name == "fifo" && r.use == OutputUse::WHOLE);
    EXPECT_EQ(output_allowed(dir.file(r.name), &kept, r.use, &why), may_come) << why;
    EXPECT_EQ(open_output_stream(dir.file(r.name), &kept, &why), -1);
  }
  EXPECT_EQ(read_file(image), "image");
  EXPECT_EQ(read_file(serial), "serial");
  EXPECT_EQ(kind_of(dir.file("image-link")), S_IFLNK);
  EXPECT_EQ(kind_of(dir.file("fifo")), S_IFIFO);
  // The five are disk.img, serial.out, image-link, sub and fifo.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 5) << "a temporary file left";
}

TEST(OutputFile, RegularFilesAreReplacedWholeThroughTheirLinks) {
  TempDir dir;
  const std::string file = dir.file("shot.png");
  write_file(file, "old");
  // chmod ignores the umask, so the mode is exactly 0640 and the check after the replacement can
  // ask for the same bits.
  chmod(file.c_str(), 0640);
  symlink("shot.png", dir.file("link").c_str());
  {
    // Until the commit the file keeps its old bytes; without one it keeps them for good.
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.open(dir.file("link"), nullptr, OutputUse::WHOLE, &why)) << why;
    ASSERT_TRUE(write_all(out.fd(), "partial"));
    EXPECT_EQ(read_file(file), "old");
  }
  // out was destroyed at the brace above without a commit, so this read comes after its cleanup.
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(put(dir.file("link"), nullptr, OutputUse::WHOLE, "new"), "");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(kind_of(dir.file("link")), S_IFLNK) << "the link itself was replaced";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(put(dir.file("fresh"), nullptr, OutputUse::SEEKING, "x"), "");
  EXPECT_EQ(read_file(dir.file("fresh")), "x");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 3) << "a temporary file left";
}

TEST(OutputFile, FifosAndDevicesAreWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // The reader has to come first, as a FIFO nobody reads is refused. O_NONBLOCK lets this open
  // return although there is no writer yet.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(put(fifo, nullptr, OutputUse::WHOLE, "through"), "");
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "through");
  close(reader);
  EXPECT_EQ(kind_of(fifo), S_IFIFO);

  EXPECT_EQ(put("/dev/null", nullptr, OutputUse::WHOLE, "gone"), "");
  EXPECT_EQ(kind_of("/dev/null"), S_IFCHR);
  EXPECT_EQ(put("/dev/null", nullptr, OutputUse::SEEKING, "gone"), "open: it is not a regular file");
  // Where /dev/full exists, writing to it fails for want of space, so put() gets past the open and
  // stops at the write.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(put("/dev/full", nullptr, OutputUse::WHOLE, "full"), "write");
    EXPECT_EQ(kind_of("/dev/full"), S_IFCHR);
  }
}

TEST(OutputFile, StreamsTruncateOnlyWhatTheyMayWrite) {
  TempDir dir;
  const std::string trace = dir.file("trace"), image = dir.file("disk.img");
  write_file(trace, "old trace");
  write_file(image, "image");
  KeptFiles kept;
  int img = open(image.c_str(), O_RDONLY);
  kept.add_fd(img, "the disk image");
  close(img);
  std::string why;
  int fd = open_output_stream(trace, &kept, &why);
  ASSERT_GE(fd, 0) << why;
  // Read before anything is written, so it is the open itself that must have emptied the file.
  EXPECT_EQ(read_file(trace), "");
  EXPECT_TRUE(write_all(fd, "step\n"));
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  EXPECT_EQ(read_file(trace), "step\n");
  EXPECT_EQ(open_output_stream(image, &kept, &why), -1);
  EXPECT_EQ(why, "it is the disk image");
  // The refusal has to come before the truncation, or the image would be empty by now.
  EXPECT_EQ(read_file(image), "image");
}

}  // namespace
