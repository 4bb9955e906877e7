// The page's machine: one session, driven by the page's JavaScript through
// the functions below. The page owns the clock, the canvas, the storage and
// the events; everything that decides what the guest sees is shared with the
// desktop (the session, the PS/2 table, the snapshot format).
#include <emscripten.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "file-drop.h"
#include "host-output.h"
#include "key-table.h"
#include "risc.h"
#include "sdl-ps2.h"
#include "session.h"
#include "snapshot.h"
#include "web-keys.h"

namespace {

// The host clipboard is the page's: a paste sets its text, the guest's puts
// go to the page, which offers them to navigator.clipboard.
class PageClipboard final : public ClipboardDevice {
 public:
  std::string text;

 protected:
  std::optional<std::string> get_host_text() override { return text; }
  void set_host_text(const char *t) override {
    text = t;
    EM_ASM(
        {
          if (Module.onGuestClipboard) Module.onGuestClipboard(UTF8ToString($0));
        },
        t);
  }
};

class PageLeds final : public RISC_LED {
 public:
  uint32_t value = 0;
  void write(uint32_t v) override { value = v; }
};

struct Page {
  std::unique_ptr<Session> session;
  PageClipboard *clipboard = nullptr;
  PageLeds leds;
  Ps2Shift shift;
  RISC_RunResult last{0, RISC_Stop::IDLE};
  int32_t damage[4] = {0, 0, 0, 0};
  std::vector<uint32_t> pixels;
  std::array<std::array<uint32_t, 8>, 256> byte_pixels{};
  bool redraw = true;
  std::unique_ptr<FileDrops> drops;
  std::string message;
  std::string note;
  // A snapshot on its way in or out (see web_save_begin).
  unsigned sessions = 0;           // sessions started, to tell a save's machine from a later one
  unsigned state_session = 0;      // the session a save began on
  std::optional<Snapshot> saving;  // taken, its RAM not yet packed
  std::string state;               // the RAM's bytes to pack, or the file made
  std::string loading;             // the file being loaded
  size_t stream_at = 0, stream_size = 0, room = 0;
  std::string state_name;
};

void write_file(const char *path, const uint8_t *bytes, size_t n) {
  FILE *f = fopen(path, "wb");
  if (f == nullptr) return;
  fwrite(bytes, 1, n, f);
  fclose(f);
}

Page page;

const char *state_error(const char *what, const std::string &why) {
  page.message = std::string("Can't ") + what + " snapshot \"" + page.state_name + "\": " + why;
  return page.message.c_str();
}

}  // namespace

extern "C" {

// Boots the image at path (in the page's file system); "" or the one line that says why not.
EMSCRIPTEN_KEEPALIVE const char *web_start(const char *image) {
  // ZURide's files, dropped ones and those the guest sends, live in a directory of their own.
  // The module's file system starts with a mask of 0777, which would give the files ZURide makes no
  // permissions.
  umask(022);
  mkdir("/transfer", 0755);
  chdir("/transfer");
  Settings settings;
  settings.disk_image = image;
  std::string error, warning;
  auto clipboard = std::make_unique<PageClipboard>();
  PageClipboard *clip = clipboard.get();
  std::unique_ptr<Session> session = Session::create(settings, std::move(clipboard), &error, &warning);
  page.message = session ? warning : error;
  if (!session) return page.message.c_str();
  page.session = std::move(session);
  page.sessions++;
  page.clipboard = clip;
  page.leds.value = 0;
  page.shift = {};
  risc_set_leds(page.session->machine(), &page.leds);
  page.drops = std::make_unique<FileDrops>(page.session->serial_line() != nullptr);
  return page.message.c_str();
}

// "" when the bytes are an image the boot ROM finds a system on, else why not.
EMSCRIPTEN_KEEPALIVE const char *web_check_image(const uint8_t *bytes, size_t n) {
  const char *path = "/checked.img";
  write_file(path, bytes, n);
  std::string error;
  std::unique_ptr<Disk> disk = disk_new(path, &error, DiskWrites::OVERLAY);
  page.message = disk == nullptr          ? error
                 : n % 512 != 0 || n == 0 ? "its size is not a whole number of 512-byte sectors"
                 : !disk->bootable()      ? "the boot ROM finds no system on it (not a partition image, and "
                                            "nothing in a whole card's boot sector)"
                                          : "";
  disk.reset();
  unlink(path);
  return page.message.c_str();
}

// A file dropped on the page, for the guest as a ZURide receiving job: the
// line to show, or "!" and why it was refused.
EMSCRIPTEN_KEEPALIVE const char *web_drop_file(const char *name, const uint8_t *bytes, size_t n) {
  if (!page.drops) return "!No machine runs";
  mkdir("/dropped", 0755);
  std::string base = name;
  if (base.find('/') != std::string::npos) base = base.substr(base.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") base = "file";
  const std::string path = "/dropped/" + base;
  write_file(path.c_str(), bytes, n);
  const size_t before = page.drops->queued();
  page.message = page.drops->add(path);
  if (page.drops->queued() == before) page.message = "!" + page.message;
  unlink(path.c_str());
  return page.message.c_str();
}

// Ends the session: what the guest wrote reaches the image file. "" or why not.
EMSCRIPTEN_KEEPALIVE const char *web_stop() {
  page.message.clear();
  if (page.session) page.session->finish(&page.message);
  page.session.reset();
  page.clipboard = nullptr;
  return page.message.c_str();
}

// One frame at the page's clock; returns the instructions it ran. web_idle
// says whether the guest waited.
EMSCRIPTEN_KEEPALIVE uint32_t web_frame(uint32_t now_ms) {
  if (!page.session) return 0;
  std::string line = page.drops->poll();
  if (!line.empty()) host_printf("%s\n", line.c_str());
  page.last = page.session->frame(now_ms);
  return page.last.executed;
}
EMSCRIPTEN_KEEPALIVE int web_idle() { return page.last.reason == RISC_Stop::IDLE ? 1 : 0; }

EMSCRIPTEN_KEEPALIVE int web_width() { return page.session ? page.session->width() : 0; }
EMSCRIPTEN_KEEPALIVE int web_height() { return page.session ? page.session->height() : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t *web_framebuffer() {
  return page.session ? risc_get_framebuffer_ptr(page.session->machine()) : nullptr;
}
// The screen's colours as the canvas's bytes take them (R, G, B, A from the lowest byte up).
EMSCRIPTEN_KEEPALIVE void web_set_colors(uint32_t off, uint32_t on) {
  for (int b = 0; b < 256; b++) {
    for (int bit = 0; bit < 8; bit++) page.byte_pixels[b][bit] = (b >> bit) & 1 ? on : off;
  }
  page.redraw = true;
}

// The canvas's pixels, top line first, for the page's ImageData.
EMSCRIPTEN_KEEPALIVE uint32_t *web_pixels() { return page.pixels.data(); }

// Brings web_pixels up to date with the framebuffer, only where it changed
// (everywhere after a change of size or colours); returns the rectangle in
// pixels, x, y from the top left, width, height (zero: nothing changed).
EMSCRIPTEN_KEEPALIVE int32_t *web_draw() {
  page.damage[0] = page.damage[1] = page.damage[2] = page.damage[3] = 0;
  if (!page.session) return page.damage;
  const int w = page.session->width(), h = page.session->height();
  if (page.pixels.size() != size_t(w) * h) {
    page.pixels.assign(size_t(w) * h, 0);
    page.redraw = true;
  }
  Damage d = risc_get_framebuffer_damage(page.session->machine());
  if (page.redraw) d = {0, w / 32 - 1, 0, h - 1};
  page.redraw = false;
  if (d.y1 > d.y2 || d.x1 > d.x2) return page.damage;
  const uint32_t *fb = risc_get_framebuffer_ptr(page.session->machine());
  const int words = w / 32;
  for (int line = d.y1; line <= d.y2; line++) {
    const uint32_t *word = fb + size_t(line) * words;
    uint32_t *out = page.pixels.data() + size_t(h - 1 - line) * w + d.x1 * 32;
    for (int col = d.x1; col <= d.x2; col++) {
      const uint32_t v = word[col];
      for (int byte = 0; byte < 4; byte++, out += 8)
        memcpy(out, page.byte_pixels[(v >> (8 * byte)) & 0xFF].data(), 32);
    }
  }
  page.damage[0] = d.x1 * 32;
  page.damage[1] = h - 1 - d.y2;
  page.damage[2] = (d.x2 - d.x1 + 1) * 32;
  page.damage[3] = d.y2 - d.y1 + 1;
  return page.damage;
}

// A key by its KeyboardEvent.code; false when the guest has no such key.
EMSCRIPTEN_KEEPALIVE int web_key(const char *code, int down) {
  const HidUsage usage = web_key_usage(code);
  if (usage == HID_UNKNOWN) return 0;
  if (usage == HID_LSHIFT) page.shift.left = down != 0;
  if (usage == HID_RSHIFT) page.shift.right = down != 0;
  if (!page.session || page.session->paused()) return 1;
  uint8_t bytes[8];
  int n = ps2_encode(usage, down != 0, page.shift, bytes);
  if (n > 0) risc_keyboard_input(page.session->machine(), bytes, static_cast<uint32_t>(n));
  return n > 0 ? 1 : 0;
}

// The emulator's own key a key event is, by the desktop's table of host keys:
// the action's settings name ("pause", "mouse-middle", ...), or "" for a key of
// the guest's. mods: 1 Ctrl, 2 Shift, 4 Alt, 8 GUI, either side.
EMSCRIPTEN_KEEPALIVE const char *web_key_action(const char *code, int mods, int down) {
  static const KeyBindings bindings;
  const HidUsage usage = web_key_usage(code);
  if (usage == HID_UNKNOWN) return "";
  const Action action = bindings.match(usage, static_cast<uint8_t>(mods), down != 0);
  const HostKey *key = host_key(action);
  return action == ACTION_VARNEL_INPUT || key == nullptr || key->name == nullptr ? "" : key->name;
}

// The pointer at framebuffer pixel (x, y) from the top left.
EMSCRIPTEN_KEEPALIVE void web_mouse_move(int x, int y) {
  if (!page.session || page.session->paused()) return;
  risc_mouse_moved(page.session->machine(), x, page.session->height() - 1 - y);
}
// Buttons 1 (left), 2 (middle), 3 (right).
EMSCRIPTEN_KEEPALIVE void web_mouse_button(int button, int down) {
  if (!page.session || page.session->paused()) return;
  risc_mouse_button(page.session->machine(), button, down != 0);
}

EMSCRIPTEN_KEEPALIVE void web_set_turbo(int on) {
  if (page.session) page.session->set_turbo(on != 0);
}
EMSCRIPTEN_KEEPALIVE void web_pause(int on, uint32_t now_ms) {
  if (!page.session) return;
  if (on) {
    page.session->pause(now_ms);
  } else {
    page.session->resume(now_ms);
  }
}
EMSCRIPTEN_KEEPALIVE void web_reset() {
  if (page.session) risc_reset(page.session->machine());
}
EMSCRIPTEN_KEEPALIVE uint32_t web_leds() { return page.leds.value; }

// The text the guest gets when it asks for the host's clipboard.
EMSCRIPTEN_KEEPALIVE void web_set_clipboard(const char *text) {
  if (page.clipboard != nullptr) page.clipboard->text = text;
}

// Snapshots, in the desktop's format. The browser compresses and hashes them
// (CompressionStream, DecompressionStream, crypto.subtle), and answers later,
// so each goes in two calls around the script's waits:
//   saving:  web_save_begin takes the machine as it is, then gives its RAM's
//            bytes (web_state_bytes, web_state_size); the script packs them
//            and hashes the image, which does not change before it has its
//            copy, and web_save_finish makes the file (in web_state_bytes).
//   loading: web_load_check reads the file through, all but the RAM's stream,
//            and says where that lies (web_load_stream_at, web_load_stream_size) and
//            how many bytes it unpacks to (web_load_room); the script unpacks
//            it and, with the machine held, hashes the image, and
//            web_load_finish puts the snapshot into the machine.
// Each gives "" or the error, which names the file as name; web_note then
// holds lines to show, if any.
EMSCRIPTEN_KEEPALIVE const char *web_save_begin(const char *name) {
  page.message.clear();
  page.state.clear();
  page.saving.reset();
  page.state_name = name;
  if (!page.session) return page.message.c_str();
  Snapshot s;
  std::string why;
  if (!snapshot_capture(page.session->parts(), &s, &why, false)) return state_error("save", why);
  page.state = snapshot_ram_bytes(s.ram);
  page.saving = std::move(s);
  page.state_session = page.sessions;
  return page.message.c_str();
}
EMSCRIPTEN_KEEPALIVE const char *web_save_finish(const uint8_t *packed, size_t n, const uint8_t *sha256) {
  page.message.clear();
  page.state.clear();
  std::optional<Snapshot> s = std::move(page.saving);
  page.saving.reset();
  if (!s || !page.session || page.state_session != page.sessions) {
    return state_error("save", "the machine it was taken from has stopped");
  }
  if (s->card) memcpy(s->card->identity.sha256.data(), sha256, 32);
  try {
    page.state = snapshot_encode(*s, std::string_view(reinterpret_cast<const char *>(packed), n));
  } catch (const std::bad_alloc &) {
    return state_error("save", "not enough memory");
  }
  snapshot_saved(page.session->parts(), *s);
  return page.message.c_str();
}
EMSCRIPTEN_KEEPALIVE const uint8_t *web_state_bytes() {
  return reinterpret_cast<const uint8_t *>(page.state.data());
}
EMSCRIPTEN_KEEPALIVE size_t web_state_size() { return page.state.size(); }

EMSCRIPTEN_KEEPALIVE const char *web_note() { return page.note.c_str(); }
EMSCRIPTEN_KEEPALIVE const char *web_load_check(const char *name, const uint8_t *bytes, size_t n) {
  page.message.clear();
  page.note.clear();
  page.state.clear();
  page.loading.clear();
  page.state_name = name;
  if (!page.session) return page.message.c_str();
  page.loading.assign(reinterpret_cast<const char *>(bytes), n);
  // The image is hashed as it stands now: what the guest wrote reaches its file first.
  if (Disk *disk = page.session->disk()) disk->image_fd();
  // Read with the RAM taken as unpacked, to find its stream and see the rest whole.
  Snapshot s;
  std::string why;
  bool found = false;
  RamInflate find = [&](std::string_view stream, char *, size_t size) {
    found = true;
    page.stream_at = static_cast<size_t>(stream.data() - page.loading.data());
    page.stream_size = stream.size();
    page.room = size;
    return CodecInflated{CodecInflate::DONE, size, stream.size()};
  };
  if (!snapshot_decode(page.loading, &s, &why, find)) return state_error("load", why);
  if (!found) return state_error("load", "it has no RAM section (RAM.)");
  page.state_session = page.sessions;
  return page.message.c_str();
}
EMSCRIPTEN_KEEPALIVE size_t web_load_stream_at() { return page.stream_at; }
EMSCRIPTEN_KEEPALIVE size_t web_load_stream_size() { return page.stream_size; }
EMSCRIPTEN_KEEPALIVE size_t web_load_room() { return page.room; }
// status: 0 the stream ended and filled got bytes, 1 it holds more than the room, 2 it is damaged.
EMSCRIPTEN_KEEPALIVE const char *web_load_finish(const uint8_t *raw, size_t got, int status,
                                                 const uint8_t *sha256) {
  page.message.clear();
  page.note.clear();
  const std::string bytes = std::move(page.loading);
  page.loading.clear();
  if (!page.session || bytes.empty() || page.state_session != page.sessions) {
    return state_error("load", "the machine it was to go into has stopped");
  }
  RamInflate unpacked = [&](std::string_view stream, char *out, size_t size) {
    const size_t n = std::min(got, size);
    memcpy(out, raw, n);
    const CodecInflate how = status == 0   ? CodecInflate::DONE
                             : status == 1 ? CodecInflate::FULL
                                           : CodecInflate::DAMAGED;
    return CodecInflated{how, n, how == CodecInflate::DONE ? stream.size() : 0};
  };
  Snapshot s;
  std::string why;
  if (!snapshot_decode(bytes, &s, &why, unpacked)) return state_error("load", why);
  SnapshotLoad how;
  how.image_sha256.emplace();
  memcpy(how.image_sha256->data(), sha256, 32);
  std::string note;
  if (!page.session->restore_state(s, how, &why, &note)) return state_error("load", why);
  page.note = note;
  return page.message.c_str();
}

// A word of guest memory, for the page's tests and the status line.
EMSCRIPTEN_KEEPALIVE uint32_t web_peek(uint32_t address) {
  if (!page.session || address % 4 != 0 || address >= risc_get_mem_size(page.session->machine())) return 0;
  return risc_read_ram(page.session->machine())[address / 4];
}

}  // extern "C"
