// The clipboard device on the desktop's clipboard, through SDL's clipboard
// functions (the protocol is ClipboardDevice's). SDL's video subsystem must be
// initialised before the guest first reaches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "clipboard.h"

// The longest text a guest put may give the host. SDL sets the whole text in
// one X request, which an X server with 4-byte units of length refuses above
// 16 777 184 bytes (measured under Xvfb) and Xlib then ends the program.
inline constexpr size_t SDL_CLIPBOARD_MAX = size_t{8} << 20;

class SDLClipboard final : public ClipboardDevice {
 protected:
  // A text that can't be read (SDL gives up after a second on a large one)
  // reads as none; standard error says why, once.
  std::optional<std::string> get_host_text() override;
  // A longer text is refused, the host clipboard kept; standard error says so, once.
  void set_host_text(const char *text) override;

 private:
  bool said_unreadable_ = false;
  bool said_too_long_ = false;
};

// The emulator's one instance; tests make their own.
extern SDLClipboard sdl_clipboard;
