#include "settings-file.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "session-options.h"
#include "user-dirs.h"

namespace {

struct Reader {
  SettingsFile *out;
  std::string_view text;  // what is left to hand to inih
  int line = 0;           // of the text last handed out
  bool line_ended = true;
  std::string error;  // the first bad line's reason
  int error_line = 0;
};

// inih's reader, as fgets: up to num - 1 bytes, through the end of a line.
// It counts the lines, which Debian's inih does not pass to the handler.
char *next_line(char *str, int num, void *stream) {
  Reader &r = *static_cast<Reader *>(stream);
  if (r.text.empty() || num < 2) return nullptr;
  size_t n = std::min(r.text.size(), static_cast<size_t>(num - 1));
  size_t newline = r.text.substr(0, n).find('\n');
  if (newline != std::string_view::npos) n = newline + 1;
  std::memcpy(str, r.text.data(), n);
  str[n] = '\0';
  if (r.line_ended) r.line++;
  r.line_ended = str[n - 1] == '\n';
  r.text.remove_prefix(n);
  return str;
}

// Options that make no sense in the file.
bool not_a_setting(const std::string &name) {
  return name == "help" || name == "version" || name == "config" || name == "no-config";
}

std::optional<bool> boolean(const std::string &value) {
  for (const char *yes : {"true", "yes", "on", "1"}) {
    if (strcasecmp(value.c_str(), yes) == 0) return true;
  }
  for (const char *no : {"false", "no", "off", "0"}) {
    if (strcasecmp(value.c_str(), no) == 0) return false;
  }
  return std::nullopt;
}

// One key = value line: true to go on; false after the line's error.
bool setting(Reader &r, const std::string &section, const std::string &name, const std::string &value) {
  if (section == "keys") {
    std::string why;
    if (r.out->keys.bind(name, value, &why)) return true;
    r.error = why;
    return false;
  }
  if (!section.empty()) {
    r.error = "unknown section [" + section + "]";
    return false;
  }
  const OptionSpec *option = nullptr;
  for (const OptionSpec &o : option_table()) {
    if (name == o.name && (o.programs & IN_RISC) != 0 && !not_a_setting(name)) option = &o;
  }
  if (option == nullptr) {
    r.error = "unknown setting \"" + name + "\"";
    return false;
  }
  if (option->argument == nullptr) {
    std::optional<bool> on = boolean(value);
    if (!on) {
      r.error = "bad " + name + " \"" + value + "\": expected true or false";
      return false;
    }
    if (*on) r.out->args.push_back("--" + name);
    return true;
  }
  // The option's own check, on settings of its own.
  Settings scratch;
  if (!option->apply(scratch, value.c_str())) {
    r.error = "bad " + name + " \"" + value + "\"";
    if (option->expected != nullptr) r.error += std::string(": expected ") + option->expected;
    return false;
  }
  r.out->args.push_back("--" + name + "=" + value);
  return true;
}

int handler(void *user, const char *section, const char *name, const char *value) {
  Reader &r = *static_cast<Reader *>(user);
  if (r.error_line != 0) return 1;
  if (!setting(r, section, name, value)) {
    r.error_line = r.line;
    return 0;
  }
  return 1;
}

}  // namespace

std::string default_settings_path() {
  std::string dir = risc_config_dir();
  return dir.empty() ? dir : dir + "/risc.conf";
}

bool read_settings_file(const std::string &path, bool must_exist, SettingsFile *out, std::string *error) {
  const std::string name = "\"" + path + "\"";
  // O_NONBLOCK: a FIFO in the file's place is refused, never waited on.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // In the default place, a file no one can see for the directories above it is no file.
    struct stat seen;
    if (!must_exist &&
        (errno == ENOENT || errno == ENOTDIR || (errno == EACCES && stat(path.c_str(), &seen) != 0))) {
      return true;
    }
    *error = "risc: can't read the settings file " + name + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > SETTINGS_MAX_BYTES) {
    *error = "risc: the settings file " + name + " is not a regular file of at most " +
             std::to_string(SETTINGS_MAX_BYTES) + " bytes";
    close(fd);
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(SETTINGS_MAX_BYTES)) {
      *error =
          "risc: can't read the settings file " + name + (n < 0 ? std::string(": ") + strerror(errno) : "");
      close(fd);
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (text.find('\0') != std::string::npos) {
    *error = "risc: " + path + ": the settings file holds a NUL byte";
    return false;
  }
  Reader r;
  r.out = out;
  r.text = text;
  int status = ini_parse_stream(next_line, &r, handler, &r);
  if (status == 0) return true;
  // inih goes on past a line it can't read, so an error of ours may come from a later line.
  if (status > 0 && (r.error_line == 0 || status < r.error_line)) {
    r.error_line = status;
    r.error = "not a line of the form key = value, [section] or a comment";
  } else if (r.error_line == 0) {
    r.error = "out of memory";
  }
  *error = "risc: " + path + ":" + std::to_string(r.error_line) + ": " + r.error;
  return false;
}

void find_config_options(int argc, char **argv, std::string *path, bool *no_config) {
  path->clear();
  *no_config = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--no-config") {
      *no_config = true;
    } else if (arg == "--config" && i + 1 < argc) {
      *path = argv[++i];
      *no_config = false;
    } else if (arg.starts_with("--config=")) {
      *path = arg.substr(9);
      *no_config = false;
    }
  }
}
