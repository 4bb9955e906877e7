// Files the program writes: snapshots, screenshots, the clipboard's text, an
// image with its overlay, a trace. One set of rules for all of them:
//
//     KeptFiles kept;                       // the session's: the disk image, the serial files
//     OutputFile out;
//     std::string why;
//     if (!out.open("shot.png", &kept, OutputUse::WHOLE, &why))
//       fprintf(stderr, "can't write shot.png: %s\n", why.c_str());   // "it is the disk image"
//     write(out.fd(), bytes, n);
//     if (!out.commit(&why)) ...            // now the file holds the bytes; on failure it is as it was
//
// A regular file, or a name that does not exist yet, is written under a
// temporary name beside it and renamed over it once complete (through a
// symbolic link, beside the file it points to). A FIFO or a character device is
// written directly, where the use allows it: the open never waits, so a FIFO
// needs a reader already. Anything else (a directory, a block device, a socket)
// is refused, and so is any file that is one of the kept files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// Files no output may be: the disk image and the serial files, by device and inode.
class KeptFiles {
 public:
  // `what` completes "it is ...": "the disk image", "the serial output file".
  void add(const struct stat &st, std::string what);
  bool add_fd(int fd, std::string what);  // false when fstat fails
  // What the file is, or none.
  const std::string *find(const struct stat &st) const;

 private:
  struct Kept {
    dev_t dev;
    ino_t ino;
    std::string what;
  };
  std::vector<Kept> files_;
};

enum class OutputUse {
  WHOLE,    // the bytes at once, in order: a FIFO or a character device takes them too
  SEEKING,  // written with pwrite and truncated: only a regular file will do
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();  // without commit: the temporary file is removed, the target untouched

  // False with *why (e.g. "it is the disk image", "no process reads the FIFO",
  // "Is a directory") when the path is refused or can't be opened. kept may be none.
  bool open(const std::string &path, const KeptFiles *kept, OutputUse use, std::string *why);
  int fd() const { return fd_; }
  bool direct() const { return temp_.empty(); }  // written into a FIFO or device, not renamed
  // Closes the file; a temporary file is synced to storage first when sync is
  // set, then renamed over the target. False with *why when any of it failed.
  bool commit(std::string *why, bool sync = false);

 private:
  int fd_ = -1;
  std::string temp_;    // the temporary file; empty when written directly
  std::string target_;  // what the temporary file is renamed to
};

// The checks OutputFile::open makes before it opens anything, for a program
// that refuses a bad output name before it starts its run: false with *why
// for a kept file, a directory, or a kind of file the use can't take. A FIFO
// without a reader passes, since one may come.
bool output_allowed(const std::string &path, const KeptFiles *kept, OutputUse use, std::string *why);

// Reads a whole file the program is given (a script, a symbol file, settings)
// without ever waiting or reading without end: false with *why ("Is a
// directory", "it is not a regular file", "it is N bytes, larger than any
// WHAT (M bytes at most)") for anything but a regular file of max_bytes at most.
bool read_input_file(const std::string &path, uint64_t max_bytes, const char *what, std::string *bytes,
                     std::string *why);

// Opens a file to write as a stream (a trace): a regular file or a new name is
// truncated and written in place, a FIFO or a character device written
// directly; the same refusals as OutputFile::open. The descriptor is blocking
// and close-on-exec; -1 with *why when refused.
int open_output_stream(const std::string &path, const KeptFiles *kept, std::string *why);
