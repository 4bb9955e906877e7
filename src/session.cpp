#include "session.h"

#include <cstdio>
#include <optional>

void LedLogger::write(uint32_t value) {
  printf("LEDs: ");
  for (int i = 7; i >= 0; i--) {
    if (value & (1u << i)) {
      printf("%d", i);
    } else {
      printf("-");
    }
  }
  printf("\n");
}

std::unique_ptr<Session> Session::create(const Settings &settings, std::unique_ptr<ClipboardDevice> clipboard,
                                         std::string *error, std::string *warning) {
  std::optional<RISC_Engine> engine = risc_engine_from_env(error);
  if (!engine) return nullptr;
  std::unique_ptr<Session> s(new Session);
  s->risc_ = risc_new(error);
  if (s->risc_ == nullptr) return nullptr;
  risc_set_engine(s->risc_, *engine);

  s->clipboard_ = std::move(clipboard);
  risc_set_serial(s->risc_, &s->zuride_);
  risc_set_clipboard(s->risc_, s->clipboard_.get());

  if (settings.leds) risc_set_leds(s->risc_, &s->leds_);
  if (settings.boot_from_serial) risc_set_switches(s->risc_, 1);

  // --mem 0 alone keeps the default layout; --size alone gives 1 MiB below the framebuffer.
  if (settings.mem_option != 0 || settings.size_option) {
    if (!risc_configure_memory(s->risc_, settings.mem_option, settings.width, settings.height, error)) {
      return nullptr;
    }
    s->width_ = settings.width;
    s->height_ = settings.height;
  }

  s->disk_ = disk_new(settings.disk_image, error);
  if (s->disk_ == nullptr) return nullptr;
  risc_set_spi(s->risc_, 1, s->disk_.get());
  // No ZURide job may replace the image or a serial file, which this process holds open.
  if (settings.disk_image != nullptr) s->zuride_.protect(settings.disk_image);
  s->zuride_.set_clock([session = s.get()] { return session->clock_ms_; });

  if (settings.serial_in != nullptr || settings.serial_out != nullptr) {
    s->serial_line_ =
        raw_serial_new(settings.serial_in != nullptr ? settings.serial_in : "/dev/null",
                       settings.serial_out != nullptr ? settings.serial_out : "/dev/null", warning);
    risc_set_serial(s->risc_, s->serial_line_.get());  // none when it failed: ZURide is not put back
    s->serial_ = s->serial_line_ != nullptr ? SerialKind::RAW : SerialKind::NONE;
    if (s->serial_line_ != nullptr) {
      s->zuride_.protect(s->serial_line_->fd_in);
      s->zuride_.protect(s->serial_line_->fd_out);
    }
  }
  return s;
}

SnapshotParts Session::parts() {
  return {risc_, disk_.get(), serial_ == SerialKind::ZURIDE ? &zuride_ : nullptr, serial_, clipboard_.get()};
}

bool Session::load_state(const std::string &path, const SnapshotLoad &how, std::string *error,
                         std::string *note) {
  // A refused snapshot leaves the session's size and timer fields alone.
  if (!snapshot_load(parts(), path, how, error, note)) return false;
  RISC_State state = risc_get_state(risc_);
  // fb_width counts 32-pixel words: 32 of them make 1024 pixels.
  width_ = state.fb_width * 32;
  height_ = state.fb_height;
  resume_at_ = state.current_tick + FRAME_MS;
  return true;
}

bool Session::save_state(const std::string &path, std::string *error) {
  return snapshot_save(parts(), path, error);
}

Session::~Session() {
  // The members are destroyed after this body, so the devices are still there while the machine is
  // freed. The pointer is null when risc_new failed in create.
  if (risc_ != nullptr) risc_free(risc_);
}

void Session::start_frame(uint32_t now_ms) {
  if (resume_at_) {
    // The first frame after a snapshot reads FRAME_MS more than the snapshot's last.
    time_offset_ = now_ms - *resume_at_;
    resume_at_.reset();
    if (paused_) paused_at_ = now_ms;
  } else if (paused_) {
    // A frame the monitor steps while the guest is held: the time held so far is kept from the timer.
    time_offset_ += now_ms - paused_at_;
    paused_at_ = now_ms;
  }
  risc_set_time(risc_, now_ms - time_offset_);
  clock_ms_ += now_ms - last_now_ms_;
  last_now_ms_ = now_ms;
}

RISC_RunResult Session::frame(uint32_t now_ms) {
  if (paused_) return {0, RISC_Stop::IDLE};
  start_frame(now_ms);
  RISC_RunResult frame = {0, RISC_Stop::BUDGET};
  while (frame.executed < static_cast<uint32_t>(INSTRUCTIONS_PER_FRAME)) {
    RISC_RunResult run = risc_run(risc_, INSTRUCTIONS_PER_FRAME - static_cast<int>(frame.executed));
    frame.executed += run.executed;
    frame.reason = run.reason;
    if (run.reason != RISC_Stop::VOID || run.executed == 0) break;
  }
  return frame;
}

void Session::pause(uint32_t now_ms) {
  if (paused_) return;
  paused_ = true;
  paused_at_ = now_ms;
}

void Session::resume(uint32_t now_ms) {
  if (!paused_) return;
  paused_ = false;
  // Paused at 1000 and resumed at 1500, the offset grows by 500, and a frame at 1516 reads 1016.
  // Frames stepped meanwhile have moved paused_at_ on, so only the rest is added here.
  time_offset_ += now_ms - paused_at_;  // wraps with the host's 32-bit clock, as the guest's timer does
}
