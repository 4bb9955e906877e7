// The clipboard device: the guest reads and sets the host's clipboard text.
//
//     MemoryClipboard clipboard;          // or SDLClipboard for the desktop's own
//     clipboard.text = "hello\n";
//     risc_set_clipboard(risc, &clipboard);
//
// Get: the guest reads the control register for the character count, then
// reads the data register once per character. Put: the guest writes the
// length to the control register, then that many bytes to the data register;
// after the last one the host text is set. The guest ends lines with CR, the
// host with LF: CR LF and LF reach the guest as CR, and its CR reaches the
// host as LF. The host sees the guest's text up to its first zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "risc-io.h"

enum class ClipboardState : uint8_t { IDLE = 0, GET = 1, PUT = 2 };

// A transfer between two guest accesses.
struct ClipboardTransfer {
  ClipboardState state = ClipboardState::IDLE;
  std::string get_text;  // GET: the host text taken at the control read, no zero byte in it
  uint32_t get_pos = 0;  // GET: the next byte of get_text to deliver
  uint32_t put_len = 0;  // PUT: the bytes the guest announced
  std::string put_data;  // PUT: the bytes received so far, CR already turned into LF

  bool operator==(const ClipboardTransfer &) const = default;
};

// The protocol, on two host operations a subclass provides.
class ClipboardDevice : public RISC_Clipboard {
 public:
  ClipboardDevice() = default;
  ClipboardDevice(const ClipboardDevice &) = delete;
  ClipboardDevice &operator=(const ClipboardDevice &) = delete;

  void write_control(uint32_t len) override;  // starts a put of len bytes; all ones only cancels
  uint32_t read_control() override;           // starts a get: the characters the guest will read
  void write_data(uint32_t c) override;       // the next byte of a put
  uint32_t read_data() override;              // the next character of a get, 0 outside one

  ClipboardTransfer get_transfer() const;
  // Takes a transfer this device could be in the middle of; otherwise (or
  // when the announced put can't be allocated) false with *error, the device
  // unchanged.
  bool set_transfer(const ClipboardTransfer &transfer, std::string *error);

 protected:
  // The host's text, or none when it has none or it can't be had. Only the
  // part before a zero byte counts.
  virtual std::optional<std::string> get_host_text() = 0;
  virtual void set_host_text(const char *text) = 0;

 private:
  void reset();

  ClipboardState state_ = ClipboardState::IDLE;
  std::string get_text_;
  size_t get_pos_ = 0;
  struct Free {
    void operator()(char *p) const;
  };
  // A put's buffer: put_len_ + 1 bytes, taken when the length is announced
  // and without throwing, since the guest chooses the size.
  std::unique_ptr<char, Free> put_buf_;
  size_t put_len_ = 0;
  size_t put_pos_ = 0;
};

// The host clipboard kept in memory, with the host's LF line ends: for the
// headless runner and for tests.
class MemoryClipboard final : public ClipboardDevice {
 public:
  std::string text;

 protected:
  std::optional<std::string> get_host_text() override { return text; }
  void set_host_text(const char *t) override { text = t; }
};
