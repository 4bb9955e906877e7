// The host clipboard, through SDL's clipboard functions.
//
// Get: the guest reads the control register for the character count, then
// reads the data register once per character. Put: the guest writes the
// length to the control register, then that many bytes to the data register.
// The guest ends lines with CR, the host with LF; both directions convert.
#pragma once

#include <cstddef>
#include <cstdint>

#include "risc-io.h"

class SDLClipboard final : public RISC_Clipboard {
 public:
  SDLClipboard() = default;
  SDLClipboard(const SDLClipboard &) = delete;
  SDLClipboard &operator=(const SDLClipboard &) = delete;
  ~SDLClipboard() { reset(); }

  void write_control(uint32_t len) override;  // clipboard_control_write
  uint32_t read_control() override;           // clipboard_control_read
  void write_data(uint32_t c) override;       // clipboard_data_write
  uint32_t read_data() override;              // clipboard_data_read

 private:
  enum State : uint8_t { IDLE = 0, GET = 1, PUT = 2 };

  void reset();

  State state = IDLE;
  // GET: the host text from SDL, zero-terminated. PUT: data_len + 1 bytes of our own.
  char *data = nullptr;
  size_t data_len = 0;
  size_t data_ptr = 0;
};

// The emulator's one instance; tests make their own.
extern SDLClipboard sdl_clipboard;
