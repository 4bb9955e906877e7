// Boots a disk image on the machine core with the real SD card and ZURide
// devices and no window, feeds it scripted input, and writes the
// framebuffer as a PBM picture.
//
//     risc-headless [--frames N] [--out SCREEN.pbm] [--script FILE]
//                   [--clipboard TEXT] [--clipboard-out FILE]
//                   [--mem MEGS] [--size WIDTHxHEIGHT] [--load-state FILE]
//                   [--force-state] [--save-state FILE] [--monitor] DISK-IMAGE
//
// Each frame the timer reads 16 ms more than in the frame before (frame 0
// reads 0) and the processor runs for up to 416666 instructions, as in the
// emulator. The run stops at the first frame in which the guest went idle
// once the script has nothing left to do, or after N frames (default 600).
// From a snapshot (--load-state) frame 0 reads 16 ms more than the snapshot's
// last frame, and the script's frames count from there; --save-state writes
// one at the end. --monitor takes monitor commands on standard input.
//
// Script lines, each starting with the frame at which it acts:
//     FRAME keys HEX...         PS/2 bytes, e.g. "10 keys 1C F0 1C"
//     FRAME type TEXT           the rest of the line typed on a US keyboard; \n is Enter
//     FRAME mouse X Y           pointer position, y counted from the bottom line
//     FRAME button N down|up    mouse button 1 (left), 2 (middle) or 3 (right)
//     FRAME clipboard TEXT      the host clipboard's text; \n is a line end
//     FRAME write NAME TEXT     writes a file in the current directory, e.g. a ZURide job
//     FRAME reset               the reset key
//     FRAME shot FILE.pbm       the framebuffer as it is before that frame runs
// TEXT may hold \n, \r, \t, \\ and \xNN escapes. Blank lines and lines
// starting with # are skipped. Each "keys" line is one sequence of at most
// 16 bytes, queued whole once the guest has read the keys before it; so
// typed text can span many frames, and every other event waits until the
// keys before it have been queued.
//
// The PBM has the top row of the picture first, and a 1 (black in a viewer)
// for every lit pixel. Exit code 0, or 1 on bad arguments or files.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard.h"
#include "monitor.h"
#include "risc.h"
#include "sdl-ps2.h"
#include "session-options.h"
#include "session.h"

namespace {

struct Event {
  int frame;
  std::string kind;
  std::string arg;
};

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == 'x' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
        out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

bool write_pbm(RISC *risc, int width, int height, const std::string &path) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "risc-headless: can't write %s\n", path.c_str());
    return false;
  }
  fprintf(f, "P4\n%d %d\n", width, height);
  const uint32_t *fb = risc_get_framebuffer_ptr(risc);
  int words = width / 32;
  std::vector<uint8_t> row(size_t(width / 8));
  for (int y = height - 1; y >= 0; y--) {  // line 0 is the bottom row
    for (int x = 0; x < width; x++) {
      if (x % 8 == 0) row[size_t(x / 8)] = 0;
      if (fb[size_t(y) * words + x / 32] >> (x % 32) & 1) row[size_t(x / 8)] |= 0x80 >> (x % 8);
    }
    fwrite(row.data(), 1, row.size(), f);
  }
  return fclose(f) == 0;
}

[[noreturn]] void usage(const std::string &why) {
  if (!why.empty()) fprintf(stderr, "%s\n", why.c_str());
  fputs(usage_text(Program::HEADLESS).c_str(), stderr);
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  std::optional<Settings> parsed = parse_options(Program::HEADLESS, argc, argv, &why);
  if (!parsed) usage(why);
  const Settings &settings = *parsed;
  if (settings.help || settings.version) {
    fputs((settings.help ? help_text(Program::HEADLESS) : version_text(Program::HEADLESS)).c_str(), stdout);
    return 0;
  }
  const int frames = settings.frames;
  const std::string out = settings.out != nullptr ? settings.out : "";
  const std::string script = settings.script != nullptr ? settings.script : "";
  const std::string clipboard_out = settings.clipboard_out != nullptr ? settings.clipboard_out : "";
  auto host_clipboard = std::make_unique<MemoryClipboard>();
  MemoryClipboard &clipboard = *host_clipboard;  // the session's from start-up on
  if (settings.clipboard != nullptr) clipboard.text = unescape(settings.clipboard);

  std::vector<Event> events;
  if (!script.empty()) {
    std::ifstream in(script);
    if (!in) {
      fprintf(stderr, "risc-headless: can't read %s\n", script.c_str());
      return 1;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      number++;
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      Event e;
      if (!(words >> e.frame >> e.kind)) {
        fprintf(stderr, "risc-headless: %s:%d: expected FRAME KIND ...\n", script.c_str(), number);
        return 1;
      }
      std::getline(words, e.arg);
      if (!e.arg.empty() && e.arg[0] == ' ') e.arg.erase(0, 1);
      events.push_back(e);
    }
  }

  std::string error, warning;
  std::unique_ptr<Session> session = Session::create(settings, std::move(host_clipboard), &error, &warning);
  if (session == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
  RISC *risc = session->machine();
  // A run from a snapshot goes on where the timer stood: its frame 0 is the saved run's next frame.
  if (settings.load_state != nullptr) {
    std::string note;
    SnapshotLoad how;
    how.force = settings.force_state;
    if (!session->load_state(settings.load_state, how, &error, &note)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    if (!note.empty()) printf("%s\n", note.c_str());
  }
  const int width = session->width(), height = session->height();

  std::unique_ptr<Monitor> monitor;
  LineReader input(0);
  if (settings.monitor) {
    monitor = std::make_unique<Monitor>(*session, [](std::string_view text) {
      fwrite(text.data(), 1, text.size(), stdout);
      fflush(stdout);
    });
    monitor->set_force_state(settings.force_state);
    monitor->begin(0);
  }

  std::deque<std::vector<uint8_t>> keys;  // sequences waiting for room in the queue
  size_t next = 0;
  int frame = 0;
  while (frame < frames) {
    // The host's events come between frames; a frame the monitor stopped is not over yet.
    const bool between_frames = monitor == nullptr || !monitor->in_frame();
    for (; between_frames && next < events.size() && events[next].frame <= frame; next++) {
      const Event &e = events[next];
      bool typing = e.kind == "keys" || e.kind == "type";
      if (!typing && !keys.empty()) break;  // after the keys before it have been read
      if (e.kind == "keys") {
        std::istringstream hex(e.arg);
        std::vector<uint8_t> bytes;
        for (unsigned b; hex >> std::hex >> b;) bytes.push_back(uint8_t(b));
        keys.push_back(bytes);
      } else if (e.kind == "type") {
        for (char c : unescape(e.arg)) {
          uint8_t bytes[8];
          int n = ps2_type(c, bytes);
          if (n > 0) keys.push_back(std::vector<uint8_t>(bytes, bytes + n));
        }
      } else if (e.kind == "mouse") {
        int x = 0, y = 0;
        sscanf(e.arg.c_str(), "%d %d", &x, &y);
        risc_mouse_moved(risc, x, y);
      } else if (e.kind == "button") {
        int button = 0;
        char state[8] = "";
        sscanf(e.arg.c_str(), "%d %7s", &button, state);
        risc_mouse_button(risc, button, strcmp(state, "down") == 0);
      } else if (e.kind == "clipboard") {
        clipboard.text = unescape(e.arg);
      } else if (e.kind == "write") {
        size_t space = e.arg.find(' ');
        std::string name = e.arg.substr(0, space);
        std::string text = space == std::string::npos ? "" : unescape(e.arg.substr(space + 1));
        FILE *f = fopen(name.c_str(), "wb");
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
          fprintf(stderr, "risc-headless: can't write %s\n", name.c_str());
          return 1;
        }
      } else if (e.kind == "reset") {
        risc_reset(risc);
      } else if (e.kind == "shot") {
        if (!write_pbm(risc, width, height, e.arg)) return 1;
      } else {
        fprintf(stderr, "risc-headless: unknown script event \"%s\"\n", e.kind.c_str());
        return 1;
      }
    }
    // Sequences go in whole, and only once the guest has read what was queued.
    if (between_frames && risc_keyboard_queued(risc) == 0) {
      size_t queued = 0;
      while (!keys.empty() && queued + keys.front().size() <= 16) {
        risc_keyboard_input(risc, keys.front().data(), uint32_t(keys.front().size()));
        queued += keys.front().size();
        keys.pop_front();
      }
    }
    const uint32_t now = uint32_t(frame) * FRAME_MS;
    RISC_RunResult run;
    if (monitor != nullptr) {
      monitor->serve(input, true);  // nothing else to do while the guest is stopped
      if (monitor->quit_requested()) break;
      MonitorFrame f = monitor->frame(now);
      if (f.frames_done == 0) continue;
      frame += int(f.frames_done) - 1;
      run = f.last;
    } else {
      run = session->frame(now);
    }
    frame++;
    bool idle = run.reason == RISC_Stop::IDLE && !session->job_file_waiting();
    if (idle && next == events.size() && keys.empty()) break;
  }
  fprintf(stderr, "risc-headless: %d frames\n", frame);

  if (settings.save_state != nullptr && !session->save_state(settings.save_state, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  if (!out.empty() && !write_pbm(risc, width, height, out)) return 1;
  if (!clipboard_out.empty()) {
    FILE *f = fopen(clipboard_out.c_str(), "wb");
    if (!f || fwrite(clipboard.text.data(), 1, clipboard.text.size(), f) != clipboard.text.size() ||
        fclose(f) != 0) {
      fprintf(stderr, "risc-headless: can't write %s\n", clipboard_out.c_str());
      return 1;
    }
  }
  return 0;
}
