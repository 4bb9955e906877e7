/*
 * Passes text between the host clipboard and a guest that moves one byte per register access.
 * Reading the control register starts a get and returns its length, and data reads then hand out
 * the text. Writing a length to control starts a put, and data writes fill a buffer that goes to
 * the host at the last byte. Lines end in CR for the guest, so both directions convert. Either
 * control access drops a transfer in progress, and get_transfer and set_transfer save and restore
 * one halfway.
 */
#include "clipboard.h"

#include <cstdlib>
#include <utility>

// The put buffer comes from malloc, so it must go back through free, not delete.
void ClipboardDevice::Free::operator()(char *p) const { std::free(p); }

void ClipboardDevice::reset() {
  state_ = ClipboardState::IDLE;
  get_text_.clear();
  get_pos_ = 0;
  put_buf_.reset();
  put_len_ = 0;
  put_pos_ = 0;
}

uint32_t ClipboardDevice::read_control() {
  reset();
  std::optional<std::string> text = get_host_text();
  if (!text) {
    return 0;
  }
  // The text is cut at its first zero byte.
  size_t zero = text->find('\0');
  if (zero != std::string::npos) {
    text->resize(zero);
  }
  size_t len = text->size();
  if (len == 0 || len > UINT32_MAX) {
    return 0;
  }
  size_t crlf = 0;
  for (size_t i = 0; i + 1 < len; i++) {
    if ((*text)[i] == '\r' && (*text)[i + 1] == '\n') {
      crlf++;
    }
  }
  state_ = ClipboardState::GET;
  get_text_ = std::move(*text);
  // Each CR LF pair reaches the guest as one CR, so the length must leave out its LF: "a\r\nb" has
  // 4 bytes and announces 3. A different count would leave the guest reading too few or too many.
  return static_cast<uint32_t>(len - crlf);
}

uint32_t ClipboardDevice::read_data() {
  if (state_ != ClipboardState::GET) {
    return 0;
  }
  uint8_t c = static_cast<uint8_t>(get_text_[get_pos_++]);
  // At the last byte the string's terminating zero makes the look-ahead safe.
  if (c == '\r' && get_text_[get_pos_] == '\n') {
    // Skips the LF of a pair. A lone LF becomes CR below, so both host line endings look alike to
    // the guest.
    get_pos_++;
  } else if (c == '\n') {
    c = '\r';
  }
  if (get_pos_ == get_text_.size()) {
    reset();
  }
  return c;
}

void ClipboardDevice::write_control(uint32_t len) {
  reset();
  // All ones cancels a transfer and starts none.
  if (len == UINT32_MAX) {
    return;
  }
  // The guest chooses the size, so a failed allocation just leaves the device idle.
  char *buf = static_cast<char *>(std::malloc(size_t{len} + 1));
  if (buf == nullptr) {
    return;
  }
  state_ = ClipboardState::PUT;
  put_buf_.reset(buf);
  put_len_ = len;
}

void ClipboardDevice::write_data(uint32_t c) {
  if (state_ != ClipboardState::PUT) {
    return;
  }
  // A put of length 0 has no room: drop the byte and end the put unchanged.
  if (put_pos_ >= put_len_) {
    reset();
    return;
  }
  uint8_t b = static_cast<uint8_t>(c);
  put_buf_.get()[put_pos_++] = static_cast<char>(b == '\r' ? '\n' : b);
  // The last announced byte completes the put. The extra byte allocated in write_control holds the
  // terminator.
  if (put_pos_ == put_len_) {
    put_buf_.get()[put_len_] = '\0';
    set_host_text(put_buf_.get());
    reset();
  }
}

ClipboardTransfer ClipboardDevice::get_transfer() const {
  ClipboardTransfer t;
  t.state = state_;
  if (state_ == ClipboardState::GET) {
    t.get_text = get_text_;
    t.get_pos = static_cast<uint32_t>(get_pos_);
  } else if (state_ == ClipboardState::PUT) {
    t.put_len = static_cast<uint32_t>(put_len_);
    // Copies only the bytes received so far, since the rest of the buffer is not yet written.
    t.put_data.assign(put_buf_.get(), put_pos_);
  }
  return t;
}

bool ClipboardDevice::set_transfer(const ClipboardTransfer &t, std::string *error) {
  auto refuse = [&](const std::string &why) {
    if (error != nullptr) *error = "Clipboard transfer refused: " + why;
    return false;
  };
  bool no_get = t.get_text.empty() && t.get_pos == 0;
  bool no_put = t.put_data.empty() && t.put_len == 0;
  switch (t.state) {
    case ClipboardState::IDLE:
      if (!no_get || !no_put) return refuse("an idle device holds no text");
      reset();
      return true;
    case ClipboardState::GET: {
      const std::string &text = t.get_text;
      if (!no_put) return refuse("a get holds no put");
      if (text.empty() || text.size() > UINT32_MAX || text.find('\0') != std::string::npos) {
        return refuse("not a host text");
      }
      // A get ends at its last byte, and never stops between the CR and LF of a pair.
      if (t.get_pos >= text.size() ||
          (t.get_pos > 0 && text[t.get_pos - 1] == '\r' && text[t.get_pos] == '\n')) {
        return refuse("position outside the text");
      }
      reset();
      state_ = ClipboardState::GET;
      get_text_ = text;
      get_pos_ = t.get_pos;
      return true;
    }
    case ClipboardState::PUT: {
      if (!no_get) return refuse("a put holds no get");
      // A put ends at its last byte; only an empty one has nothing left to fill.
      if (t.put_data.size() >= t.put_len && !(t.put_len == 0 && t.put_data.empty())) {
        return refuse("more bytes than announced");
      }
      if (t.put_len == UINT32_MAX) return refuse("all ones only cancels");
      if (t.put_data.find('\r') != std::string::npos)
        return refuse("a CR the device would have turned into LF");
      // Allocated before the reset, so a failure keeps the current transfer.
      char *buf = static_cast<char *>(std::malloc(size_t{t.put_len} + 1));
      if (buf == nullptr) return refuse("no memory for " + std::to_string(t.put_len) + " bytes");
      reset();
      state_ = ClipboardState::PUT;
      put_buf_.reset(buf);
      put_len_ = t.put_len;
      put_pos_ = t.put_data.size();
      t.put_data.copy(buf, put_pos_);
      return true;
    }
  }
  return refuse("unknown state");
}
