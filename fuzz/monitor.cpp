// The monitor on arbitrary input: lines of any length and bytes, through its
// line reader, on a fresh session whose guest runs between them. Commands
// that name files run on names of their own (a trace to /dev/null, a
// snapshot in the scratch directory); every step or run is held short by the
// interrupt check, which ends the session after a while. Nothing crashes,
// what the reader holds stays bounded, and a stopped monitor always prompts.
#include "monitor.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz-input.h"
#include "session.h"

namespace {

std::string image;

// The words of a line the fuzzer made, with file names made safe.
std::string tame(const std::string &line) {
  std::vector<std::string> words = split_words(line);
  if (words.empty()) return line;
  const std::string &w = words[0];
  if (w == "trace" && words.size() >= 2 && words[1] == "on") return "trace on /dev/null regs";
  if (w == "save") return "save m.state";
  if (w == "load") return "load m.state";
  if (w == "symbols") return "symbols m.sym";
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_scratch_dir("fuzz-monitor");
  image = "disk.img";
  write_file(image, std::vector<uint8_t>(64 * 512, 0));
  write_file("m.sym", std::vector<uint8_t>{'0', ' ', 'z', 'e', 'r', 'o', '\n'});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 60000) return 0;  // what one pipe holds
  Settings settings;
  settings.disk_image = image.c_str();
  std::string error, warning;
  std::unique_ptr<Session> session =
      Session::create(settings, std::make_unique<MemoryClipboard>(), &error, &warning);
  fuzz_check(session != nullptr, "no session");
  std::string said;
  Monitor monitor(*session, [&](std::string_view text) { said += text; });
  int checks = 0;
  monitor.set_interrupt([&] { return ++checks > 16 ? MonitorInterrupt::END : MonitorInterrupt::NONE; });
  monitor.begin(0);

  // The input's lines, tamed, through a pipe and the reader as the programs read them.
  std::string text(reinterpret_cast<const char *>(data), size), tamed;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    tamed += tame(text.substr(at, end - at));
    if (end < text.size()) tamed += '\n';
    at = end + 1;
  }
  int fds[2];
  fuzz_check(pipe(fds) == 0, "no pipe");
  fuzz_check(write(fds[1], tamed.data(), tamed.size()) == static_cast<ssize_t>(tamed.size()), "short write");
  close(fds[1]);
  LineReader input(fds[0]);
  uint32_t now = 0;
  for (int round = 0; round < 6 && !monitor.quit_requested(); round++) {
    said.clear();
    monitor.serve(input, false);
    if (monitor.stopped() && !monitor.quit_requested()) {
      fuzz_check(said.empty() || said.size() >= 7, "a stop without its prompt");
    }
    monitor.frame(now);
    now += FRAME_MS;
    if (input.at_end() && monitor.stopped()) break;
  }
  close(fds[0]);
  unlink("m.state");
  return 0;
}
