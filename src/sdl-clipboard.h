// The clipboard device on the desktop's clipboard, through SDL's clipboard
// functions (the protocol is ClipboardDevice's). SDL's video subsystem must be
// initialised before the guest first reaches it.
#pragma once

#include <optional>
#include <string>

#include "clipboard.h"

class SDLClipboard final : public ClipboardDevice {
 protected:
  std::optional<std::string> get_host_text() override;
  void set_host_text(const char *text) override;
};

// The emulator's one instance; tests make their own.
extern SDLClipboard sdl_clipboard;
