// The clipboard's state machine, on SDL's own clipboard (dummy video driver)
// and on a memory clipboard side by side. A model of the protocol predicts
// every count and character the guest reads, and after every access each host
// text must be the bytes of the last completed put, CR turned into LF, up to
// the first zero byte. A transfer taken out and put into a fresh device goes
// on unchanged.
#include "clipboard.h"

#include <SDL.h>

#include <memory>
#include <string>

#include "fuzz-input.h"
#include "sdl-clipboard.h"

namespace {

struct Model {
  std::string host;  // what SDL holds
  enum { Idle, Get, Put } state = Idle;
  std::string get;  // the host text of a get
  size_t get_pos = 0;
  std::string put;  // bytes of a put so far
  uint64_t put_len = 0;

  uint32_t read_control() {
    state = Idle;
    if (host.empty()) return 0;
    state = Get;
    get = host;
    get_pos = 0;
    uint32_t crlf = 0;
    for (size_t i = 0; i + 1 < get.size(); i++) crlf += get[i] == '\r' && get[i + 1] == '\n';
    return static_cast<uint32_t>(get.size() - crlf);
  }
  uint32_t read_data() {
    if (state != Get) return 0;
    uint8_t c = static_cast<uint8_t>(get[get_pos++]);
    if (c == '\r' && get_pos < get.size() && get[get_pos] == '\n') {
      get_pos++;
    } else if (c == '\n') {
      c = '\r';
    }
    if (get_pos == get.size()) state = Idle;
    return c;
  }
  void write_control(uint32_t len) {
    state = Idle;
    if (len == 0xFFFFFFFF) return;
    state = Put;
    put.clear();
    put_len = len;
  }
  void write_data(uint32_t value) {
    if (state != Put) return;
    if (put_len == 0) {
      state = Idle;
      return;
    }
    char c = static_cast<char>(value & 0xFF);
    put.push_back(c == '\r' ? '\n' : c);
    if (put.size() == put_len) {
      host = put.substr(0, put.find('\0'));
      state = Idle;
    }
  }
};

std::string host_text() {
  char *text = SDL_GetClipboardText();
  std::string s = text != nullptr ? text : "";
  SDL_free(text);
  return s;
}

}  // namespace

// Guest-sized puts up to 4 GiB would each cost a second of shadow memory here;
// refusing allocations over 64 MiB keeps the fuzzer fast and drives the
// failed-allocation path instead.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=64:allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) fuzz_fail(SDL_GetError());
  return 0;
}

// Input: the host text to start from (length byte, bytes), then operations:
// 0 control read, 1 data read, 2 control write of a short length, 3 control
// write of any word, 4 data write of a byte, 5 data write of a word, 6 the
// memory clipboard's transfer moved into a fresh device, 7 a new host text,
// 8 an arbitrary transfer record offered to a copy of the memory clipboard.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  std::vector<uint8_t> start = in.bytes(in.u8());
  Model m;
  m.host.assign(start.begin(), start.end());
  m.host = m.host.substr(0, m.host.find('\0'));
  SDL_SetClipboardText(m.host.c_str());
  fuzz_check(host_text() == m.host, "SDL keeps the text it was given");

  auto clip = std::make_unique<SDLClipboard>();
  auto mem = std::make_unique<MemoryClipboard>();
  mem->text = m.host;
  auto each = [&](auto access) {
    auto sdl_result = access(*clip);
    fuzz_check(access(*mem) == sdl_result, "the memory clipboard differs from SDL's");
    return sdl_result;
  };
  while (!in.empty()) {
    uint8_t op = in.u8() % 9;
    switch (op) {
      case 0:
        fuzz_check(each([](ClipboardDevice &d) { return d.read_control(); }) == m.read_control(),
                   "count of a get");
        break;
      case 1:
        fuzz_check(each([](ClipboardDevice &d) { return d.read_data(); }) == m.read_data(),
                   "character of a get");
        break;
      case 2:
      case 3: {
        uint32_t len = op == 2 ? in.u8() : in.u32();
        each([&](ClipboardDevice &d) {
          d.write_control(len);
          return 0;
        });
        m.write_control(len);
        break;
      }
      case 4:
      case 5: {
        uint32_t c = op == 4 ? in.u8() : in.u32();
        each([&](ClipboardDevice &d) {
          d.write_data(c);
          return 0;
        });
        m.write_data(c);
        break;
      }
      case 6: {
        ClipboardTransfer t = mem->get_transfer();
        auto fresh = std::make_unique<MemoryClipboard>();
        fresh->text = mem->text;
        std::string error;
        fuzz_check(fresh->set_transfer(t, &error), error.c_str());
        fuzz_check(fresh->get_transfer() == t, "the transfer changed on its way");
        mem = std::move(fresh);
        break;
      }
      case 7: {
        std::vector<uint8_t> text = in.bytes(in.u8() % 8);
        m.host.assign(text.begin(), text.end());
        m.host = m.host.substr(0, m.host.find('\0'));
        SDL_SetClipboardText(m.host.c_str());
        mem->text.assign(text.begin(), text.end());
        break;
      }
      case 8: {
        // Any record: taken whole or refused, leaving the device as it was.
        ClipboardTransfer t;
        t.state = static_cast<ClipboardState>(in.u8() % 4);
        std::vector<uint8_t> get = in.bytes(in.u8() % 8), put = in.bytes(in.u8() % 8);
        t.get_text.assign(get.begin(), get.end());
        t.put_data.assign(put.begin(), put.end());
        t.get_pos = in.u8() % 2 ? in.u8() : in.u32();
        t.put_len = in.u8() % 2 ? in.u8() : in.u32();
        MemoryClipboard scratch;
        ClipboardTransfer before = mem->get_transfer();
        fuzz_check(scratch.set_transfer(before, nullptr), "a reachable transfer refused");
        std::string error;
        if (scratch.set_transfer(t, &error)) {
          fuzz_check(scratch.get_transfer() == t, "an accepted transfer changed");
        } else {
          fuzz_check(!error.empty(), "a refusal without a reason");
          fuzz_check(scratch.get_transfer() == before, "a refused transfer changed the device");
        }
        break;
      }
    }
    fuzz_check(host_text() == m.host, "host text is not the last completed put");
    fuzz_check(mem->text.substr(0, mem->text.find('\0')) == m.host,
               "memory text is not the last completed put");
  }
  clip.reset();
  fuzz_check(host_text() == m.host, "destroying the device changed the host text");
  return 0;
}
