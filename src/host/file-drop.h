// Files dropped on the window, handed to the guest one ZURide receiving job
// at a time, in the order they were dropped.
//
//     FileDrops drops(true);                    // ZURide is the serial line
//     std::string line = drops.add(path);       // "risc: notes.txt queued for the guest"
//     if (!line.empty()) puts(line.c_str());
//     ...
//     line = drops.poll();                      // each frame: the next job, when none waits or runs
//
// A regular file already in the current directory whose name a job file can
// hold is named as it is. Any other is copied into the current directory
// first, under its own name cleaned of blanks and cut to 31 characters, or
// with "-2", "-3" ... added when that name holds a different file: nothing is
// overwritten, and a job never names a path outside the directory.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class FileDrops {
 public:
  explicit FileDrops(bool zuride_attached) : zuride_(zuride_attached) {}

  // Takes a dropped path: queues a regular file of at most 16777215 bytes
  // (ZURide's limit), refuses anything else. Returns the line for standard
  // output: queued, copied and queued, or refused and why.
  std::string add(const std::string &path);

  // Writes ZURide.REC for the first queued file when no job file is in the
  // current directory, that is when no job waits or runs. Returns a line for
  // standard output when the job file can't be written (that file is then
  // dropped from the queue), else empty.
  std::string poll();

  size_t queued() const { return names_.size(); }

  // A name a job file can hold and the guest can take: 1 to 31 printable
  // ASCII characters without blanks, and not a job file's own name.
  static bool job_name(const std::string &name);
  // The name a copy of a file called base gets: bytes a job name can't hold
  // become "_", "-N" goes before the extension when n > 1, and the stem is
  // cut so that the whole fits 31 characters.
  static std::string copy_name(const std::string &base, int n);

 private:
  bool zuride_;
  std::deque<std::string> names_;  // in the current directory
};
