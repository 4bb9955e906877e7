#include "session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "host-output.h"

void LedLogger::write(uint32_t value) {
  char lit[9];
  for (int i = 7; i >= 0; i--) lit[7 - i] = value & (1u << i) ? static_cast<char>('0' + i) : '-';
  lit[8] = '\0';
  host_printf("LEDs: %s\n", lit);
}

namespace {

void add_line(std::string *lines, const std::string &line) {
  if (lines == nullptr) return;
  if (!lines->empty()) *lines += "\n";
  *lines += line;
}

// The guest's serial line would write over its own disk, or read it as a stream.
bool refuse_image_as_serial(const Disk &disk, const Settings &settings, std::string *error) {
  const std::pair<const char *, const char *> files[] = {{settings.serial_in, "input"},
                                                         {settings.serial_out, "output"}};
  for (const auto &[name, side] : files) {
    struct stat st;
    if (name == nullptr) continue;
    // "-" is the program's own standard input or output.
    bool standard = std::strcmp(name, "-") == 0;
    int got = standard ? fstat(side[0] == 'i' ? 0 : 1, &st) : stat(name, &st);
    if (got != 0 || !disk.is_image(st)) continue;
    if (error != nullptr) {
      *error = std::string("The serial ") + side + " file \"" + printable_name(name) + "\" is the disk image";
    }
    return false;
  }
  return true;
}

// "12 of "disk.img"": an image sector, for the messages about it.
std::string sector_of(const Disk &disk, uint64_t sector) {
  return std::to_string(sector) + " of \"" + printable_name(disk.name()) + "\"";
}

}  // namespace

std::unique_ptr<Session> Session::create(const Settings &settings, std::unique_ptr<ClipboardDevice> clipboard,
                                         std::string *error, std::string *warning) {
  std::optional<RISC_Engine> engine = risc_engine_from_env(error);
  if (!engine) return nullptr;
  std::unique_ptr<Session> s(new Session);
  s->risc_ = risc_new(error);
  if (s->risc_ == nullptr) return nullptr;
  risc_set_engine(s->risc_, *engine);

  s->clipboard_ = std::move(clipboard);
  s->serial_ = &s->zuride_;
  risc_set_serial(s->risc_, s->serial_);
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

  s->disk_ = disk_new(settings.disk_image, error, settings.overlay ? DiskWrites::OVERLAY : DiskWrites::IMAGE);
  if (s->disk_ == nullptr) return nullptr;
  if (!refuse_image_as_serial(*s->disk_, settings, error)) return nullptr;
  if (s->disk_->has_image() && !s->disk_->bootable()) {
    add_line(warning, "Warning: the boot ROM will find no system on \"" + printable_name(s->disk_->name()) +
                          "\" (not a partition image, and nothing in a whole card's boot sector)");
  }
  risc_set_spi(s->risc_, 1, s->disk_.get());
  if (s->disk_->has_image()) s->kept_.add_fd(s->disk_->image_fd(), "the disk image");
  // No ZURide job may replace the image or a serial file, which this process holds open.
  if (settings.disk_image != nullptr) s->zuride_.protect(settings.disk_image);
  s->zuride_.set_clock([session = s.get()] { return session->clock_ms_; });
  // The clock moves once a frame: job files are looked for once a frame while there are none.
  s->zuride_.look_once_per_tick(true);

  if (settings.serial_in != nullptr || settings.serial_out != nullptr) {
    std::string serial_error;
    // The headless runner makes its serial log, and can't run on without one.
    const bool headless = settings.program == Program::HEADLESS;
    s->serial_line_ = raw_serial_new(settings.serial_in != nullptr ? settings.serial_in : "/dev/null",
                                     settings.serial_out != nullptr ? settings.serial_out : "/dev/null",
                                     &serial_error, headless);
    if (!serial_error.empty() && headless) {
      if (error != nullptr) *error = "risc-headless: " + serial_error;
      return nullptr;
    }
    if (!serial_error.empty()) add_line(warning, serial_error);
    s->serial_ = s->serial_line_.get();
    risc_set_serial(s->risc_, s->serial_);  // none when it failed: ZURide is not put back
    s->serial_kind_ = s->serial_line_ != nullptr ? SerialKind::RAW : SerialKind::NONE;
    if (s->serial_line_ != nullptr) {
      s->zuride_.protect(s->serial_line_->fd_in);
      s->zuride_.protect(s->serial_line_->fd_out);
      s->kept_.add_fd(s->serial_line_->fd_in, "the serial input file");
      s->kept_.add_fd(s->serial_line_->fd_out, "the serial output file");
    }
  }
  s->serial_tap_.line = s->serial_;
  s->serial_tap_.recorder = &s->recorder_;
  s->serial_tap_.history = &s->history_rec_;
  s->serial_tap_.writes_in_replay = s->serial_kind_ == SerialKind::RAW;
  risc_set_serial(s->risc_, s->serial_line());
  s->clipboard_tap_.clipboard = s->clipboard_.get();
  s->clipboard_tap_.recorder = &s->recorder_;
  s->clipboard_tap_.history = &s->history_rec_;
  risc_set_clipboard(s->risc_, &s->clipboard_tap_);
  return s;
}

std::string layout_options_unused(const Settings &settings, RISC *risc) {
  const bool mem = settings.mem_option != 0, size = settings.size_option;
  if (!mem && !size) return "";
  RISC_State s = risc_get_state(risc);
  std::string layout = std::to_string(s.fb_width * 32) + "x" + std::to_string(s.fb_height) + " framebuffer, ";
  layout += s.display_start % 0x100000 != 0 ? "the default 1 MiB below it"
                                            : std::to_string(s.display_start / 0x100000) + " MiB below it";
  const char *program = settings.program == Program::HEADLESS ? "risc-headless" : "risc";
  const char *given = mem && size ? "--mem and --size are" : mem ? "--mem is" : "--size is";
  return std::string(program) + ": " + given + " not used: the snapshot's layout is (" + layout + ")";
}

SnapshotParts Session::parts() {
  return {risc_,        disk_.get(),      serial_kind_ == SerialKind::ZURIDE ? &zuride_ : nullptr,
          serial_kind_, clipboard_.get(), serial_kind_ == SerialKind::RAW ? serial_line_.get() : nullptr,
          host_keys_};
}

bool Session::load_state(const std::string &path, const SnapshotLoad &how, std::string *error,
                         std::string *note) {
  if (!snapshot_load(parts(), path, how, error, note)) return false;
  state_loaded();
  return true;
}

bool Session::restore_state(const Snapshot &snapshot, const SnapshotLoad &how, std::string *error,
                            std::string *note) {
  if (!snapshot_restore(parts(), snapshot, how, error, note)) return false;
  state_loaded();
  return true;
}

void Session::state_loaded() {
  frame_open_ = false;
  // The frame the load cut short ends where it stood (a replay of a recording leaves its path there),
  // and the way back starts again from the loaded machine: it can't run forward across a load.
  recorder_.end_frame(risc_, disk_.get());
  timeline_in_frame_ = false;
  if (history_) {
    if (catch_up_) finish_catch_up();
    if (replayer_ == nullptr) {
      enable_history(history_->keep(), history_->every());
    } else {
      history_.reset();
      disk_->set_write_observer(nullptr);
    }
  }
  RISC_State state = risc_get_state(risc_);
  // ZURide's clock, as the timer, reads FRAME_MS more in the next frame than in the snapshot's last.
  if (serial_kind_ == SerialKind::ZURIDE) {
    std::array<ZURideWatch, 2> watches = zuride_.get_watches();
    for (ZURideWatch &w : watches) {
      if (w.waiting) w.waited_ms += FRAME_MS;
    }
    zuride_.set_watches(watches);
  }
  width_ = state.fb_width * 32;
  height_ = state.fb_height;
  resume_at_ = state.current_tick + FRAME_MS;
}

bool Session::load_start_state(const Settings &settings, std::string *error) {
  if (settings.load_state == nullptr) return true;
  std::string note;
  SnapshotLoad how;
  how.force = settings.force_state;
  if (!load_state(settings.load_state, how, error, &note)) return false;
  if (!note.empty()) printf("%s\n", note.c_str());
  if (std::string unused = layout_options_unused(settings, risc_); !unused.empty()) {
    fprintf(stderr, "%s\n", unused.c_str());
  }
  return true;
}

bool Session::save_state(const std::string &path, std::string *error) {
  return snapshot_save(parts(), path, error, &kept_);
}

bool Session::start_recording(std::string *error) {
  if (replayer_ != nullptr) {
    if (error != nullptr) *error = "a replay can't be recorded";
    return false;
  }
  if (!recorder_.start(parts(), error)) return false;
  paused_ms_ = 0;
  return true;
}

bool Session::stop_recording(const std::string &path, std::string *error) {
  if (recording_clock_) risc_set_clock(risc_, std::nullopt);
  recording_clock_ = false;
  return recorder_.save(path, &kept_, error);
}

bool Session::start_replay(const std::string &path, const SnapshotLoad &how, std::string *error,
                           std::string *note) {
  Recording rec;
  if (!recording_load(path, &rec, error)) return false;
  std::string why;
  if (!snapshot_restore(parts(), rec.start, how, &why, note)) {
    if (error != nullptr) *error = "Can't replay \"" + path + "\": " + why;
    return false;
  }
  RISC_State state = risc_get_state(risc_);
  width_ = state.fb_width * 32;
  height_ = state.fb_height;
  replayer_ = std::make_unique<Replayer>(std::move(rec));
  serial_tap_.replayer = replayer_.get();
  clipboard_tap_.replayer = replayer_.get();
  return true;
}

Session::~Session() {
  if (risc_ != nullptr) risc_free(risc_);
}

bool Session::start_frame(uint32_t now_ms) {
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
  if (std::optional<DiskFailure> held = disk_->failure()) {
    if (clock_ms_ < retry_at_ms_ || !disk_->retry()) {
      if (clock_ms_ >= retry_at_ms_) retry_at_ms_ = clock_ms_ + 1000;
      return false;
    }
    fprintf(stderr, "Sector %s %s; the guest goes on\n", sector_of(*disk_, held->sector).c_str(),
            held->write ? "written" : "read");
  }
  if (replayer_ != nullptr) {
    if (replayer_->done()) return false;  // the recording has no more frames
    replay_left_ = replayer_->begin_frame(risc_);
  } else if (recorder_.active()) {
    // A host that leaves the clock unset has the guest read the host's time: the frame's is recorded.
    if (recording_clock_ || !risc_get_clock(risc_)) {
      time_t t = time(nullptr);
      struct tm local;
      if (localtime_r(&t, &local) != nullptr) {
        risc_set_clock(risc_, risc_clock_from_tm(local));
        recording_clock_ = true;
      }
    }
    recorder_.begin_frame(risc_, paused_ms_);
  }
  if (replayer_ == nullptr) {
    history_rec_.begin_frame(risc_, paused_ms_);
    paused_ms_ = 0;
  }
  timeline_in_frame_ = true;
  frame_started_at_ = risc_instructions(risc_);
  return true;
}

void Session::end_frame() {
  if (replayer_ != nullptr) replayer_->end_frame(risc_, disk_.get());
  recorder_.end_frame(risc_, disk_.get());
  history_rec_.end_frame(risc_, disk_.get());
  if (timeline_in_frame_) {
    timeline_pos_ += risc_instructions(risc_) - frame_started_at_;
    timeline_frame_++;
    timeline_in_frame_ = false;
    // Before the host's input for the next frame, which the frames kept hold.
    if (history_ && timeline_frame_ % history_->every() == 0) {
      history_->take(timeline_frame_, timeline_pos_, parts());
      // The frames before the oldest snapshot can't be reached again.
      if (replayer_ == nullptr && history_->oldest() != nullptr)
        history_rec_.drop_before(history_->oldest()->frame);
    }
  }
  if (std::optional<DiskFailure> held = disk_->failure()) {
    fprintf(stderr, "Can't %s sector %s: %s; the guest is paused until it can be %s\n",
            held->write ? "write" : "read", sector_of(*disk_, held->sector).c_str(), strerror(held->error),
            held->write ? "written" : "read");
    retry_at_ms_ = clock_ms_ + 1000;
  }
  // Off the path of each sector: a sync can take milliseconds.
  if (disk_->unsynced() && clock_ms_ - synced_at_ms_ >= 1000) {
    synced_at_ms_ = clock_ms_;
    int err = disk_->sync();
    if (err != 0 && !sync_failed_) {
      fprintf(stderr, "Can't sync \"%s\" to its storage: %s\n", printable_name(disk_->name()).c_str(),
              strerror(err));
    }
    sync_failed_ = err != 0;
  }
}

RISC_RunResult Session::replay_frame(uint32_t now_ms) {
  const auto start = std::chrono::steady_clock::now();
  RISC_RunResult frame = {0, RISC_Stop::BUDGET};
  // In turbo recorded frames follow each other until most of the host's frame is used.
  do {
    if (replayer_->done() || !start_frame(now_ms)) break;
    // Exactly the recorded instructions, however the runs end on the way.
    for (int empty = 0; replay_left_ > 0 && empty < 2;) {
      RISC_RunResult run = risc_run(risc_, static_cast<int>(std::min<uint32_t>(replay_left_, INT32_MAX)));
      replay_left_ -= run.executed;
      frame.executed += run.executed;
      frame.reason = run.reason;
      empty = run.executed == 0 ? empty + 1 : 0;
    }
    end_frame();
  } while (turbo_ && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(TURBO_RUN_MS));
  return frame;
}

RISC_RunResult Session::frame(uint32_t now_ms) {
  if (paused_) return {0, RISC_Stop::IDLE};
  if (catch_up_ && replayer_->done()) finish_catch_up();
  // A frame the way back left open goes on exactly as recorded.
  if (replayer_ != nullptr && !frame_open_) return replay_frame(now_ms);
  return frame_part(now_ms, false);
}

RISC_RunResult Session::frame_part(uint32_t now_ms, bool stop_at_void) {
  frame_held_ = false;
  // A replayed frame runs exactly its recorded instructions, whatever ends a run on the way.
  if (!frame_open_ && catch_up_ && replayer_->done()) finish_catch_up();
  if (frame_open_ && replayer_ == nullptr) split_if_changed();
  const bool exact = replayer_ != nullptr;
  if (!frame_open_) {
    if ((exact && replayer_->done()) || !start_frame(now_ms)) {
      frame_held_ = true;
      frame_executed_ = 0;
      return {0, exact ? RISC_Stop::BUDGET : RISC_Stop::REQUESTED};
    }
    frame_open_ = true;
    fresh_run_ = true;
    frame_budget_ = frame_budget();
    frame_executed_ = 0;
    empty_runs_ = 0;
  }
  const auto start = std::chrono::steady_clock::now();
  RISC_RunResult part = {0, RISC_Stop::BUDGET};
  for (;;) {
    const int left = static_cast<int>(frame_budget_ - frame_executed_);
    RISC_RunResult run = fresh_run_ ? risc_run(risc_, left) : risc_run_on(risc_, left);
    part.executed += run.executed;
    part.reason = run.reason;
    frame_executed_ += run.executed;
    fresh_run_ = run.reason != RISC_Stop::HOOK;
    const bool budget_left = frame_executed_ < frame_budget_;
    if (run.reason == RISC_Stop::HOOK && budget_left) {
      held_cpu_ = risc_get_cpu_state(risc_);
      return part;
    }
    if (exact) {
      empty_runs_ = run.executed == 0 ? empty_runs_ + 1 : 0;
      if (budget_left && empty_runs_ < 2) continue;
      break;
    }
    // A branch into the void does not end the frame: the reset processor runs on with what is left.
    if (run.reason == RISC_Stop::VOID && run.executed != 0 && budget_left) {
      if (stop_at_void) {
        held_cpu_ = risc_get_cpu_state(risc_);
        return part;
      }
      continue;
    }
    if (!turbo_ || run.reason != RISC_Stop::BUDGET ||
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(TURBO_RUN_MS) ||
        frame_budget_ + INSTRUCTIONS_PER_FRAME > UINT32_MAX) {
      break;
    }
    frame_budget_ += INSTRUCTIONS_PER_FRAME;
  }
  frame_open_ = false;
  end_frame();
  return part;
}

bool Session::finish(std::string *error) {
  std::string lines;
  if (std::optional<DiskFailure> held = disk_->failure(); held && held->write) {
    add_line(&lines, "Sector " + sector_of(*disk_, held->sector) + " was not written" +
                         (held->error != 0 ? std::string(": ") + strerror(held->error) : ""));
  }
  if (int err = disk_->sync(); err != 0) {
    add_line(&lines, "Can't sync \"" + printable_name(disk_->name()) + "\" to its storage: " + strerror(err));
  }
  if (error != nullptr) *error = lines;
  return lines.empty();
}

void Session::pause(uint32_t now_ms) {
  if (paused_) return;
  paused_ = true;
  paused_at_ = now_ms;
}

void Session::resume(uint32_t now_ms) {
  if (!paused_) return;
  paused_ = false;
  paused_ms_ += now_ms - paused_at_;
  time_offset_ += now_ms - paused_at_;  // wraps with the host's 32-bit clock, as the guest's timer does
}

// ---------------------------------------------------------------------------
// The way back

void Session::enable_history(uint32_t keep, uint32_t every) {
  history_ = std::make_unique<History>(keep, every);
  timeline_frame_ = replayer_ != nullptr ? replayer_->frame() : 0;
  timeline_pos_ = 0;
  if (replayer_ == nullptr) history_rec_.start_in_memory(risc_);
  history_->take(timeline_frame_, 0, parts());
  disk_->set_write_observer([this](uint64_t sector) { history_->note_write(disk_.get(), sector); });
}

std::optional<uint64_t> Session::travel_start(uint64_t target, std::optional<uint64_t> latest_start) const {
  if (!history_) return std::nullopt;
  uint64_t start = 0;
  const uint64_t f = timeline_frame_of(target, &start);
  const HistorySnapshot *snap = history_->before(f, std::min(target, latest_start.value_or(target)));
  if (snap == nullptr) return std::nullopt;
  return snap->position;
}

const Recording &Session::timeline() const {
  return catch_up_ || replayer_ == nullptr ? history_rec_.recording() : replayer_->recording();
}

uint64_t Session::timeline_frame_of(uint64_t target, uint64_t *start) const {
  const Recording &t = timeline();
  *start = t.first_instruction;
  size_t i = 0;
  while (i < t.frames.size() && *start + t.frames[i].instructions <= target)
    *start += t.frames[i++].instructions;
  return t.first_frame + i;
}

uint64_t Session::position() const {
  return timeline_pos_ + (timeline_in_frame_ ? risc_instructions(risc_) - frame_started_at_ : 0);
}

uint64_t Session::present() const {
  if (!catch_up_ && replayer_ == nullptr) return position();
  return timeline().first_instruction + timeline().instructions;
}

uint64_t Session::oldest_position() const {
  return history_ && history_->oldest() != nullptr ? history_->oldest()->position : position();
}

std::optional<uint64_t> Session::frame_position(uint64_t frame) const {
  const Recording &t = timeline();
  if (frame < t.first_frame || frame - t.first_frame > t.frames.size()) return std::nullopt;
  uint64_t pos = t.first_instruction;
  for (uint64_t i = 0; i < frame - t.first_frame; i++) pos += t.frames[i].instructions;
  return pos;
}

uint64_t Session::oldest_frame() const { return timeline().first_frame; }

size_t Session::history_bytes() const {
  return history_ ? history_->bytes() + (replayer_ == nullptr || catch_up_ ? history_rec_.bytes() : 0) : 0;
}

void Session::finish_catch_up() {
  replayer_.reset();
  serial_tap_.replayer = nullptr;
  clipboard_tap_.replayer = nullptr;
  catch_up_ = false;
  history_rec_.resync(risc_);
  recorder_.resync(risc_);
}

// Runs the open replayed frame on by exactly that many instructions.
bool Session::run_recorded(uint64_t instructions, RISC_StepHook *hook) {
  risc_set_step_hook(risc_, hook);
  for (int empty = 0; instructions > 0 && empty < 2;) {
    RISC_RunResult run = risc_run(risc_, static_cast<int>(std::min<uint64_t>(instructions, INT32_MAX)));
    instructions -= run.executed;
    frame_executed_ += run.executed;
    empty = run.executed == 0 ? empty + 1 : 0;
  }
  risc_set_step_hook(risc_, nullptr);
  return instructions == 0;
}

bool Session::travel_to(uint64_t target, std::string *error, RISC_StepHook *hook,
                        std::optional<uint64_t> latest_start) {
  auto refuse = [&](const std::string &why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (!history_) return refuse("this run keeps no way back");
  const bool live = replayer_ == nullptr || catch_up_;
  // A live frame the present is in the middle of ends where it stands: it is kept as run so far.
  if (frame_open_ && replayer_ == nullptr) {
    frame_open_ = false;
    end_frame();
  }
  const uint64_t total = timeline().first_instruction + timeline().instructions;
  const uint64_t end = timeline().first_frame + timeline().frames.size();
  if (target > total)
    return refuse("instruction " + std::to_string(target) + " is ahead of the present, " +
                  std::to_string(total));
  // The frame that runs the target's instruction, and how far into it.
  uint64_t start = 0;
  const uint64_t f = timeline_frame_of(target, &start);
  const HistorySnapshot *snap = history_->before(f, std::min(target, latest_start.value_or(target)));
  if (snap == nullptr) {
    return refuse("instruction " + std::to_string(target) +
                  " is before the oldest snapshot kept, at instruction " + std::to_string(oldest_position()));
  }
  const uint64_t snap_frame = snap->frame, snap_pos = snap->position;
  history_->restore(*snap, parts());
  if (live && !catch_up_) {
    replayer_ = std::make_unique<Replayer>(history_rec_.recording());
    catch_up_ = true;
  }
  replayer_->seek(snap_frame);
  serial_tap_.replayer = replayer_.get();
  clipboard_tap_.replayer = replayer_.get();
  frame_open_ = false;
  timeline_in_frame_ = false;
  timeline_frame_ = snap_frame;
  timeline_pos_ = snap_pos;
  // Whole frames up to the target's, then its instructions before the target.
  while (timeline_frame_ < f || (timeline_frame_ == f && f < end)) {
    if (!start_frame(last_now_ms_)) return refuse("the frames kept can't be run again");
    frame_open_ = true;
    fresh_run_ = true;
    frame_budget_ = replay_left_;
    frame_executed_ = 0;
    const uint64_t want = timeline_frame_ < f ? replay_left_ : target - start;
    if (!run_recorded(want, hook)) return refuse("the frames kept can't be run again");
    if (timeline_frame_ == f) break;
    frame_open_ = false;
    end_frame();
  }
  if (catch_up_ && replayer_->done() && !frame_open_) finish_catch_up();
  return true;
}

// The host (the monitor's set or reset) changed the registers while a frame
// was stopped: the frame is recorded in two, the second starting with them.
void Session::split_if_changed() {
  const RISC_CpuState now = risc_get_cpu_state(risc_);
  if (now.PC == held_cpu_.PC && now.R == held_cpu_.R && now.H == held_cpu_.H && now.Z == held_cpu_.Z &&
      now.N == held_cpu_.N && now.C == held_cpu_.C && now.V == held_cpu_.V) {
    return;
  }
  // The first part ends as the guest left it, which its check holds.
  risc_set_cpu_state(risc_, held_cpu_);
  recorder_.split_end(risc_, disk_.get());
  history_rec_.split_end(risc_, disk_.get());
  risc_set_cpu_state(risc_, now);
  recorder_.split_begin(risc_, held_cpu_);
  history_rec_.split_begin(risc_, held_cpu_);
  if (timeline_in_frame_) {
    timeline_pos_ += risc_instructions(risc_) - frame_started_at_;
    timeline_frame_++;
    frame_started_at_ = risc_instructions(risc_);
  }
}
