/*
 * Keeps the list as a text file that is read leniently and rewritten whole. Reading drops lines
 * that are relative, empty or repeated, and showing it also skips files that are gone; remembering
 * an image puts it in front and replaces the list through OutputFile, so a failed write leaves the
 * old one.
 */
#include "recent-images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "output-file.h"
#include "user-dirs.h"

namespace {

// Longer than any list of RECENT_IMAGES paths.
constexpr uint64_t MAX_LIST_BYTES = 64 * 1024;

std::vector<std::string> lines_of(const std::string &list) {
  std::vector<std::string> lines;
  std::string text, why;
  // A list that is missing or can't be read counts as empty, so the first remember_image can start
  // one.
  if (!read_input_file(list, MAX_LIST_BYTES, "list of recent images", &text, &why)) return lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '/' && std::find(lines.begin(), lines.end(), line) == lines.end()) {
      lines.push_back(line);
    }
  }
  return lines;
}

bool regular(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string recent_images_path() {
  std::string dir = risc_state_dir();
  return dir.empty() ? dir : dir + "/recent-images";
}

std::vector<std::string> recent_images(const std::string &list) {
  std::vector<std::string> images;
  for (const std::string &line : lines_of(list)) {
    if (images.size() < RECENT_IMAGES && regular(line)) images.push_back(line);
  }
  return images;
}

bool remember_image(const std::string &list, const std::string &image, std::string *why) {
  // Resolves symbolic links too, so one image reached by two names gets one line. The image must
  // exist.
  char *real = realpath(image.c_str(), nullptr);
  if (real == nullptr) {
    *why = image + ": " + strerror(errno);
    return false;
  }
  const std::string path = real;
  free(real);
  if (path.find('\n') != std::string::npos) {
    *why = "a name with a line break can't be listed";
    return false;
  }
  const size_t slash = list.rfind('/');
  // No directory is made for a bare name or one directly under the root.
  if (slash != std::string::npos && slash > 0 && !make_dirs(list.substr(0, slash), why)) return false;
  std::vector<std::string> lines = lines_of(list);
  std::erase(lines, path);
  lines.insert(lines.begin(), path);
  // Kept a little longer than shown, so that a missing disk coming back finds its place.
  if (lines.size() > 4 * RECENT_IMAGES) lines.resize(4 * RECENT_IMAGES);
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  OutputFile out;
  // SEEKING restricts the list to a regular file; a FIFO or device is refused.
  if (!out.open(list, nullptr, OutputUse::SEEKING, why)) return false;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(out.fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return out.commit(why);
}
