// The whole machine: a RAM image, register values and a stream of host
// events, run for a bounded number of instructions with every device
// attached on scratch files. A fresh machine and fresh devices for every
// input, so each finding reproduces on its own.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "disk.h"
#include "fake-devices.h"
#include "fuzz-input.h"
#include "raw-serial.h"
#include "risc.h"
#include "zuride.h"

namespace {

constexpr int STEP_LIMIT = 100000;  // instructions per input

// The host clipboard, kept in a string, answering a recording fake with the
// same protocol as the real clipboard.
class HostClipboard {
 public:
  std::string host;

  void serve(support::FakeClipboard &fake) {
    fake.on_write = [this](uint8_t op, uint32_t value) {
      if (op == support::CLIPBOARD_WRITE_CONTROL) write_control(value);
      if (op == support::CLIPBOARD_WRITE_DATA) write_data(value);
    };
    fake.answer = [this](uint8_t op) {
      return op == support::CLIPBOARD_READ_CONTROL ? read_control() : read_data();
    };
  }

 private:
  void write_control(uint32_t len) {
    put.clear();
    getting = false;
    putting = len != 0xFFFFFFFF;
    put_len = len;
  }
  uint32_t read_control() {
    putting = false;
    getting = !host.empty();
    get_pos = 0;
    return static_cast<uint32_t>(host.size());
  }
  void write_data(uint32_t c) {
    if (!putting || put.size() >= put_len) {
      putting = false;
      return;
    }
    put.push_back(static_cast<char>(c == '\r' ? '\n' : c));
    if (put.size() == put_len) {
      host = put.substr(0, put.find('\0'));
      putting = false;
    }
  }
  uint32_t read_data() {
    if (!getting) return 0;
    uint8_t c = static_cast<uint8_t>(host[get_pos++]);
    if (get_pos == host.size()) getting = false;
    return c == '\n' ? '\r' : c;
  }

  bool getting = false, putting = false;
  size_t get_pos = 0;
  std::string put;
  uint64_t put_len = 0;
};

void append_file(const char *path, const std::vector<uint8_t> &bytes) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, bytes.data(), bytes.size()) < 0) fuzz_fail("serial input");
  close(fd);
}

// A bootable image: a partition image with the program from sector 2, or a
// sparse whole-card image with it at card sector 0x80004.
void make_image(bool partition, const std::vector<uint8_t> &program) {
  int fd = open("card.img", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fuzz_fail("image");
  off_t at = partition ? 1024 : off_t{0x80004} * 512;
  if (partition) {
    uint8_t magic[4];
    for (int i = 0; i < 4; i++) magic[i] = static_cast<uint8_t>(DISK_PARTITION_MAGIC >> (8 * i));
    if (pwrite(fd, magic, 4, 0) != 4) fuzz_fail("image");
  }
  if (pwrite(fd, program.data(), program.size(), at) < 0) fuzz_fail("image");
  if (ftruncate(fd, at + 8 * 512) != 0) fuzz_fail("image");
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_scratch_dir("fuzz-machine");
  return 0;
}

// Input: flags (bit 0 raw serial instead of ZURide, bit 1 partition image,
// bit 2 start in the boot ROM, bit 3 a small memory layout), registers R0-R15,
// H, flags, PC, a program (word count, words) placed at address 0 and on the
// disk, then host events until the end of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clear_dir(".");
  const int baseline = open_fds();
  Input in(data, size);
  uint8_t flags = in.u8();
  RISC_CpuState cpu{};
  for (uint32_t &r : cpu.R) r = in.u32();
  cpu.H = in.u32();
  uint8_t nzcv = in.u8();
  cpu.Z = nzcv & 1;
  cpu.N = nzcv & 2;
  cpu.C = nzcv & 4;
  cpu.V = nzcv & 8;
  uint32_t pc = in.u32();
  uint8_t layout_w = in.u8(), layout_h = in.u8();
  std::vector<uint8_t> program = in.bytes(size_t{in.u16()} * 4);

  RISC *risc = risc_new();
  int fb_words = 1024 / 32, fb_lines = 768;
  if (flags & 8) {
    fb_words = 1 + layout_w % 64;
    fb_lines = 1 + layout_h * 8;
    risc_configure_memory(risc, 1 + (layout_w >> 7), 32 * fb_words, fb_lines);
  }
  uint32_t mem_words = risc_get_mem_size(risc) / 4;
  uint32_t *ram = risc_get_ram(risc);
  for (size_t i = 0; i + 3 < program.size() && i / 4 < mem_words; i += 4) {
    ram[i / 4] = uint32_t{program[i]} | uint32_t{program[i + 1]} << 8 | uint32_t{program[i + 2]} << 16 |
                 uint32_t{program[i + 3]} << 24;
  }
  cpu.PC = (flags & 4) ? ROM_START / 4 : pc % mem_words;
  risc_set_cpu_state(risc, cpu);

  make_image(flags & 2, program);
  std::unique_ptr<Disk> disk = disk_new("card.img", nullptr);
  fuzz_check(disk != nullptr, "card on a scratch image");
  risc_set_spi(risc, 1, disk.get());
  std::unique_ptr<RISC_Serial> serial;
  if (flags & 1) {
    write_file("serial.in", {});
    write_file("serial.out", {});
    serial = raw_serial_new("serial.in", "serial.out", nullptr);
    fuzz_check(serial != nullptr, "raw serial on scratch files");
  } else {
    serial = std::make_unique<ZURide>();
  }
  risc_set_serial(risc, serial.get());
  support::FakeClipboard clipboard_line;
  HostClipboard clipboard;
  clipboard.serve(clipboard_line);
  support::FakeLED leds;
  risc_set_clipboard(risc, &clipboard_line);
  risc_set_leds(risc, &leds);

  int steps = 0;
  uint32_t tick = 0;
  while (!in.empty() && steps < STEP_LIMIT) {
    switch (in.u8() % 10) {
      case 0: {
        int n = 1 + in.u16() * 4;
        if (n > STEP_LIMIT - steps) n = STEP_LIMIT - steps;
        risc_set_time(risc, tick);
        risc_run(risc, n);
        steps += n;
        break;
      }
      case 1: {
        std::vector<uint8_t> keys = in.bytes(in.u8() % 20);
        risc_keyboard_input(risc, keys.data(), static_cast<uint32_t>(keys.size()));
        break;
      }
      case 2: {
        int x = static_cast<int16_t>(in.u16()), y = static_cast<int16_t>(in.u16());
        risc_mouse_moved(risc, x, y);
        break;
      }
      case 3: {
        uint8_t b = in.u8();
        risc_mouse_button(risc, b % 6, b & 0x80);
        break;
      }
      case 4:
        risc_reset(risc);
        break;
      case 5:
        tick += in.u16();
        break;
      case 6:
        risc_set_switches(risc, static_cast<int>(in.u32()));
        break;
      case 7: {
        std::vector<uint8_t> text = in.bytes(in.u8());
        clipboard.host.assign(text.begin(), text.end());
        clipboard.host = clipboard.host.substr(0, clipboard.host.find('\0'));
        break;
      }
      case 8: {
        uint8_t which = in.u8();
        write_file(which & 1 ? "ZURide.SND" : "ZURide.REC", confined_name(in.bytes(which % 40)));
        break;
      }
      case 9:
        append_file("serial.in", in.bytes(in.u8()));
        break;
    }
    Damage d = risc_get_framebuffer_damage(risc);
    if (d.y1 <= d.y2) {
      fuzz_check(d.x1 >= 0 && d.x1 <= d.x2 && d.x2 < fb_words && d.y1 >= 0 && d.y2 < fb_lines,
                 "damage rectangle");
    }
  }

  risc_free(risc);
  serial.reset();
  disk.reset();
  fuzz_check(open_fds() == baseline, "a descriptor outlived the machine");
  return 0;
}
