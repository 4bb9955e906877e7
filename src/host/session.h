// A machine and its devices as the command line sets them up, advanced one
// frame at a time. risc (SDL) and risc-headless are hosts around it: they
// keep the window or the script, the session keeps the machine.
//
//     std::string error, warning;
//     auto clipboard = std::make_unique<MemoryClipboard>();
//     std::unique_ptr<Session> session = Session::create(settings, std::move(clipboard), &error, &warning);
//     if (!session) { fprintf(stderr, "%s\n", error.c_str()); exit(1); }
//     if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
//     for (uint32_t now = 0;; now += FRAME_MS) {
//       RISC_RunResult run = session->frame(now);  // run.reason == RISC_Stop::IDLE: the guest waits
//       ...                                        // draw risc_get_framebuffer_damage(session->machine())
//     }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "clipboard.h"
#include "disk.h"
#include "history.h"
#include "output-file.h"
#include "raw-serial.h"
#include "record.h"
#include "risc.h"
#include "session-options.h"
#include "snapshot.h"
#include "zuride.h"

inline constexpr uint32_t FRAME_MS = 16;
inline constexpr int INSTRUCTIONS_PER_FRAME = 416666;
inline constexpr uint32_t TURBO_RUN_MS = 14;  // of each frame in turbo, leaving the rest to the host

// The --leds logger: one "LEDs: 7------0" line on standard output per guest write.
class LedLogger final : public RISC_LED {
 public:
  void write(uint32_t value) override;
};

// After --load-state: the line that says --mem and --size were given but the
// snapshot's memory layout is used, e.g. "risc: --size is not used: the
// snapshot's layout is (1024x768 framebuffer, 1 MiB below it)"; empty when
// neither was given.
std::string layout_options_unused(const Settings &settings, RISC *risc);

class Session {
 public:
  // Builds the machine in this order: the engine from RISC_ENGINE, the machine
  // in its default layout, ZURide as the serial line and the host's clipboard,
  // the LED logger and the serial-boot switch, the memory layout the options
  // ask for, the SD card with the disk image (read-only, under an overlay, with
  // --overlay), and a raw serial line in place of ZURide when serial files are
  // named. None, with the one line to print in *error, when the engine is
  // unknown, memory can't be had, the image can't be opened or a serial file
  // is the image. Not fatal, with the lines to print in *warning: an image the
  // boot ROM finds no system on, and a serial file that can't be opened (the
  // guest then runs with no serial line at all).
  static std::unique_ptr<Session> create(const Settings &settings, std::unique_ptr<ClipboardDevice> clipboard,
                                         std::string *error, std::string *warning);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // One frame: the timer reads now_ms (less the time spent paused), and the
  // processor runs for up to INSTRUCTIONS_PER_FRAME instructions. A branch
  // into the void does not end the frame: the reset processor runs on with
  // what is left, as if in one run. Returns the frame's count and why it ended
  // (VOID only when the void was its last instruction). While paused nothing
  // runs: {0, IDLE}.
  //
  // A sector the image can't take or give holds the guest: standard error
  // gets one line, and the frames run nothing (0, REQUESTED) while the card
  // retries about once a second; a line says when it went through. What the
  // guest wrote is synced to the storage at most about once a second.
  //
  // In turbo the frame runs the guest for one budget after another until most
  // of the frame's time is used (or the guest idles or asks to stop); the
  // timer still reads now_ms, so the guest's time stays real.
  RISC_RunResult frame(uint32_t now_ms);
  // A frame in two halves, for a host that runs the frame's instructions
  // itself, such as the monitor. Before: the timer and ZURide's clock read
  // now_ms (the timer less the time held), also while paused, and a held disk
  // transfer is retried; false when it still holds, and the frame must not run.
  // After: a transfer the image refused is reported, and written sectors are
  // synced now and then.
  bool start_frame(uint32_t now_ms);
  void end_frame();
  // The frame in parts, for a host that stops the guest inside one (the
  // monitor, through the machine's step hook): a run the hook ended (HOOK),
  // or with stop_at_void a branch into the void, leaves the frame open, and
  // the next part goes on with its time, budget and idle count (now_ms is
  // then not read). A part runs also while paused: the monitor steps a held
  // guest. Returns what this part ran and why it ended; the frame is over when
  // frame_open() is false, and frame_count() is then its count.
  RISC_RunResult frame_part(uint32_t now_ms, bool stop_at_void);
  bool frame_open() const { return frame_open_; }
  uint32_t frame_count() const { return frame_executed_; }
  bool frame_held() const { return frame_held_; }  // the last part ran nothing: a disk transfer holds
  // A snapshot loaded or the processor reset: the next part starts a frame.
  void drop_frame() { frame_open_ = false; }
  void set_turbo(bool on) { turbo_ = on; }
  bool turbo() const { return turbo_; }
  bool disk_paused() const { return disk_->failure().has_value(); }

  // At the end of the run: what the guest wrote reaches the storage. False,
  // with the lines to print in *error, when the card still holds a sector
  // that is not in the image, or the sync failed.
  bool finish(std::string *error);

  // Pausing stops the guest and its timer; after resume the timer goes on
  // from where it stood, as if the pause had not been. Pausing twice, or
  // resuming a running session, changes nothing.
  void pause(uint32_t now_ms);
  void resume(uint32_t now_ms);
  bool paused() const { return paused_; }

  RISC *machine() const { return risc_; }
  Disk *disk() const { return disk_.get(); }
  // The guest's serial line as the options set it up: ZURide, a raw serial line, or none.
  RISC_Serial *serial_line() { return serial_ != nullptr ? &serial_tap_ : nullptr; }
  // A ZURide job file waits to be complete: a host that ends the run when the guest idles goes on.
  bool job_file_waiting() const { return zuride_.job_file_waiting(); }
  // The files no output of the run may be: the disk image and the serial files.
  const KeptFiles &kept_files() const { return kept_; }
  int width() const { return width_; }  // framebuffer pixels
  int height() const { return height_; }

  // The machine and its devices, for snapshots and the monitor.
  SnapshotParts parts();
  // A host's own queue of keys not yet given to the guest (the headless
  // runner's), which snapshots keep and loading fills; none by default.
  void set_host_keys(std::deque<std::vector<uint8_t>> *keys) { host_keys_ = keys; }
  // The framebuffer's size follows the snapshot's layout (any layout when
  // how.keep_layout is not set), and the timer the snapshot's: the next frame
  // reads FRAME_MS more than its last. *note: lines to print, e.g. a ZURide job ended.
  bool load_state(const std::string &path, const SnapshotLoad &how, std::string *error, std::string *note);
  // As load_state, with a snapshot the host decoded itself (the web page).
  bool restore_state(const Snapshot &snapshot, const SnapshotLoad &how, std::string *error,
                     std::string *note);
  // --load-state as both programs start: the snapshot and its note, printed on standard output.
  bool load_start_state(const Settings &settings, std::string *error);
  bool save_state(const std::string &path, std::string *error);

  // A recording of everything that reaches the guest from now on (the
  // session sets the clock register each frame from the host's time when no
  // host does); false with *error when the machine can't be captured.
  bool start_recording(std::string *error);
  // Ends the recording and writes it to path; false with *error when it can't be written (it is lost).
  bool stop_recording(const std::string &path, std::string *error);
  bool recording() const { return recorder_.active(); }
  uint64_t recorded_frames() const { return recorder_.frames(); }

  // Plays a recording in place of the host's input: the machine takes its
  // snapshot (as load_state does; how.force takes a changed disk image), then
  // each frame takes its time, clock, keys, mouse, registers and device
  // answers from the recording and runs exactly its instructions. The host's
  // own input must not reach the machine meanwhile. Errors read:
  // Can't replay "PATH": REASON
  bool start_replay(const std::string &path, const SnapshotLoad &how, std::string *error, std::string *note);
  bool replaying() const { return replayer_ != nullptr; }
  // Every frame has been played, or one left the recorded path.
  bool replay_done() const { return replayer_ == nullptr || replayer_->done(); }
  const Replayer *replayer() const { return replayer_.get(); }
  // The instructions the frame begun by start_frame may run: a replayed
  // frame's recorded count, else INSTRUCTIONS_PER_FRAME.
  uint32_t frame_budget() const { return replayer_ != nullptr ? replay_left_ : INSTRUCTIONS_PER_FRAME; }

  // The way back: from now on snapshots kept in memory, `keep` of them
  // `every` frames apart, and the frames' input (a replay's own, or recorded in
  // memory), so that the machine can be put back as it stood at any
  // instruction since the oldest snapshot kept. Between frames only.
  void enable_history(uint32_t keep, uint32_t every);
  const History *history() const { return history_.get(); }
  // Instructions run since the history began; the furthest the frames kept reach; the oldest reachable.
  uint64_t position() const;
  uint64_t present() const;
  uint64_t oldest_position() const;
  uint64_t timeline_frame() const { return timeline_frame_; }    // the frame open, or the next one
  std::optional<uint64_t> frame_position(uint64_t frame) const;  // where the frame's first instruction is
  // The machine as it stood at that position, inside the frame that ran it
  // (or between frames at the present's end); with a hook, it sees every
  // instruction run on the way from the snapshot. False with *error when the
  // position is ahead of the present or before the oldest snapshot. After it,
  // frames run forward as recorded until the present is reached, and a live
  // run then takes the host's input again.
  // latest_start: a snapshot no later than this (to look at an earlier stretch).
  bool travel_to(uint64_t position, std::string *error, RISC_StepHook *hook = nullptr,
                 std::optional<uint64_t> latest_start = std::nullopt);
  // Where the snapshot travel_to would run from lies; none when none is kept.
  std::optional<uint64_t> travel_start(uint64_t position, std::optional<uint64_t> latest_start) const;
  // Frames are being run again from the way back (no host input is taken).
  bool catching_up() const { return catch_up_ && (frame_open_ || !replayer_->done()); }
  uint64_t live_frames() const { return history_rec_.frames(); }  // a live run's frames, also those dropped
  // The first frame the way back holds (a live run drops those before its oldest snapshot).
  uint64_t oldest_frame() const;
  // The bytes the way back holds in memory: its snapshots, the sectors' old
  // contents and a live run's frames (a replay's are its recording's).
  size_t history_bytes() const;

 private:
  Session() = default;
  // After a snapshot went in: the framebuffer's size, the timer and ZURide's clock follow it.
  void state_loaded();
  RISC_RunResult replay_frame(uint32_t now_ms);
  const Recording &timeline() const;
  // The frame that runs the instruction at target (the end when none does), and where it starts.
  uint64_t timeline_frame_of(uint64_t target, uint64_t *start) const;
  void finish_catch_up();
  void split_if_changed();
  bool run_recorded(uint64_t instructions, RISC_StepHook *hook);

  // The devices outlive the machine, which holds plain pointers to them.
  ZURide zuride_;
  std::unique_ptr<ClipboardDevice> clipboard_;
  LedLogger leds_;
  std::unique_ptr<Disk> disk_;
  std::unique_ptr<RawSerial> serial_line_;
  RISC_Serial *serial_ = nullptr;  // the one attached
  KeptFiles kept_;
  std::deque<std::vector<uint8_t>> *host_keys_ = nullptr;
  SerialKind serial_kind_ = SerialKind::ZURIDE;
  RISC *risc_ = nullptr;
  int width_ = 1024, height_ = 768;
  // ZURide's clock: the frames' times, which wrap after 49 days, as a count that never goes back.
  uint64_t clock_ms_ = 0;
  uint32_t last_now_ms_ = 0;
  uint64_t retry_at_ms_ = 0;   // the held sector's next try
  uint64_t synced_at_ms_ = 0;  // the last sync of the image
  bool sync_failed_ = false;   // said once until a sync works again
  bool paused_ = false;
  uint32_t paused_at_ = 0;    // the host's clock when the pause began
  uint32_t time_offset_ = 0;  // host milliseconds spent paused, kept from the guest's timer
  bool turbo_ = false;
  std::optional<uint32_t> resume_at_;  // after a snapshot: what the next frame's timer reads

  // Every answer the guest reads from its serial line and clipboard passes through these.
  SerialTap serial_tap_;
  ClipboardTap clipboard_tap_;
  Recorder recorder_;
  bool recording_clock_ = false;  // the recording sets the clock each frame, which was unset
  uint32_t paused_ms_ = 0;        // held since the last recorded frame
  std::unique_ptr<Replayer> replayer_;
  std::unique_ptr<History> history_;
  Recorder history_rec_;   // a live run's frames, to run forward again
  bool catch_up_ = false;  // replayer_ runs history_rec_'s frames back to the present
  uint64_t timeline_frame_ = 0, timeline_pos_ = 0;  // the frame open or next, and where it starts
  bool timeline_in_frame_ = false;
  RISC_CpuState held_cpu_{};       // the registers as a frame part stopped inside the frame left them
  uint64_t frame_started_at_ = 0;  // risc_instructions at the frame's start
  uint32_t replay_left_ = 0;       // instructions the replayed frame has yet to run
  // The frame a part left open.
  bool frame_open_ = false;
  bool frame_held_ = false;
  bool fresh_run_ = true;  // the next run starts with a full idle budget
  uint64_t frame_budget_ = 0;
  uint32_t frame_executed_ = 0;
  int empty_runs_ = 0;  // a replayed frame's runs in a row that ran nothing
};
