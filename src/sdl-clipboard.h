// The host clipboard, through SDL's clipboard functions.
#pragma once

#include <cstdint>

#include "risc-io.h"

class SDLClipboard final : public RISC_Clipboard {
 public:
  void write_control(uint32_t len) override;  // clipboard_control_write
  uint32_t read_control() override;           // clipboard_control_read
  void write_data(uint32_t c) override;       // clipboard_data_write
  uint32_t read_data() override;              // clipboard_data_read
};

// The emulator's one instance; tests make their own.
extern SDLClipboard sdl_clipboard;
