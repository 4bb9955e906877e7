// The monitor: a debugger for guest programs, on text commands. A host (risc
// or risc-headless) runs its frames through it and hands it the lines that
// come in on standard input:
//
//     Monitor monitor(session, [](std::string_view text) { fwrite(text.data(), 1, text.size(), stdout); });
//     LineReader input(0);
//     monitor.begin(0);                      // stopped before the first instruction, with a prompt
//     for (uint32_t now = 0; !monitor.quit_requested(); now += FRAME_MS) {
//       monitor.serve(input, false);         // the commands typed while the guest is stopped
//       MonitorFrame f = monitor.frame(now); // one frame of the guest, unless it is stopped
//       ...                                  // f.frames_done: frames that ended, also by `step`
//     }
//
// The guest runs the session's frames in parts. With no breakpoint,
// watchpoint, trace or step the machine's own engine runs them, as without
// the monitor; otherwise the monitor is the machine's step hook, and the
// reference engine asks it before each instruction and after each store. A
// frame that a stop cuts short goes on with its time, budget and idle count,
// so a run that stops at a breakpoint and goes on is the run that never
// stopped.
// Commands and their output: `help`, and the README's monitor section.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor-expr.h"
#include "session.h"
#include "snapshot.h"

// Lines from a file descriptor, read without blocking the frame loop. A
// line longer than MAX_LINE bytes is dropped whole, up to its line end, and
// take_overflow says so once: what is held stays bounded whatever comes in.
class LineReader {
 public:
  static constexpr size_t MAX_LINE = 4096;
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads whatever has come, waiting up to timeout_ms for something (-1: as long as it takes).
  void fill(int timeout_ms);
  std::optional<std::string> next();  // a whole line without its line end
  bool at_end() const { return eof_ && lines_.empty() && partial_.empty(); }
  bool take_overflow();  // a line was dropped since the last call

 private:
  int fd_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool dropping_ = false;
  bool overflowed_ = false;
  bool eof_ = false;
};

struct MonitorFrame {
  uint32_t frames_done = 0;                   // frames that ended since the last call, by it or by commands
  uint64_t executed = 0;                      // instructions run since the last call, also in frames not over
  RISC_RunResult last{0, RISC_Stop::BUDGET};  // how the last of them ended
  bool stopped = false;                       // the guest is stopped and waits for commands
};

// What the host's check says between steps: go on, stop the guest (Ctrl+C), or end the run.
enum class MonitorInterrupt : uint8_t { NONE, STOP, END };

// The check both programs give their monitor: the first Ctrl+C stops the
// guest (or, at the prompt, says how to end the run), a second within a
// second ends the run, as do SIGTERM and the deadline (--timeout). Reads the
// flags of catch_stop_signals.
class MonitorWatch {
 public:
  enum class End : uint8_t { NONE, TIMEOUT, SIGNAL };
  explicit MonitorWatch(std::optional<std::chrono::steady_clock::time_point> deadline);
  MonitorInterrupt check();
  End ended() const { return ended_; }  // why check said END

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  unsigned seen_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  End ended_ = End::NONE;
};

class Monitor final : private RISC_StepHook {
 public:
  using Output = std::function<void(std::string_view)>;
  Monitor(Session &session, Output out);
  ~Monitor();
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  void set_force_state(bool force) { force_state_ = force; }  // `load` takes a changed disk image
  // --symbols and the symbols command: false with one line in *error.
  bool load_symbols(const std::string &path, std::string *error);
  // Read between frames, every few thousand steps and while waiting for input.
  void set_interrupt(std::function<MonitorInterrupt()> check) { interrupt_ = std::move(check); }

  // Says where the guest stands and prompts; the first frame's timer will read now_ms.
  void begin(uint32_t now_ms);
  // Runs one command line; while the guest stays stopped the prompt follows.
  void command(std::string_view line);
  // Runs the lines that have come in, as long as the guest is stopped; with
  // wait it waits for them, looking at the interrupt check every 100 ms. When
  // the input ends, a stopped monitor quits.
  void serve(LineReader &input, bool wait);
  // The Pause key: the guest stops before its next instruction, and the prompt comes.
  void pause();
  // The same, saying why (the guest idled, the frames ran out); nothing when stopped already.
  void halt(const std::string &why);
  bool stopped() const { return stopped_; }
  bool in_frame() const { return session_.frame_open(); }  // a stop cut the current frame short
  bool quit_requested() const { return quit_; }

  // Runs the guest for a frame whose timer reads now_ms, or for the rest of
  // the frame a stop cut short (which keeps its time); nothing while stopped.
  MonitorFrame frame(uint32_t now_ms);

 private:
  enum class PointKind : uint8_t { BREAK, WATCH, VOID };
  struct Point {
    int number;
    PointKind kind;
    uint32_t address, length;  // a breakpoint's byte address; a watched range
    uint32_t hits = 0;
  };

  void print(const std::string &text);
  void prompt();
  void stop(const std::string &why);
  bool needs_hook() const;
  bool catches_void() const;
  void run_part(uint32_t now_ms);
  std::optional<std::string> interrupted();
  MonitorInterrupt poll_interrupt();
  void check_trace();
  bool before_step(uint32_t pc) override;
  bool stored(uint32_t address, uint32_t value, uint32_t bytes) override;
  bool after_step(uint32_t pc, bool into_void) override;
  std::string instruction_line(uint32_t pc) const;
  std::string instruction_text(uint32_t pc, std::optional<uint32_t> ir) const;
  std::string label(uint32_t address) const;
  std::optional<uint32_t> value(const std::string &text, std::string *error) const;
  std::string peek_text(uint32_t address) const;
  std::optional<uint32_t> peek(uint32_t address) const;

  void do_help(const std::vector<std::string> &args);
  void do_regs(const std::vector<std::string> &args);
  void do_set(const std::vector<std::string> &args);
  void do_step(const std::vector<std::string> &args);
  void do_next(const std::vector<std::string> &args);
  void do_cont(const std::vector<std::string> &args);
  void do_break(const std::vector<std::string> &args);
  void do_watch(const std::vector<std::string> &args);
  void do_catch(const std::vector<std::string> &args);
  void do_delete(const std::vector<std::string> &args);
  void do_info(const std::vector<std::string> &args);
  void do_x(const std::vector<std::string> &args);
  void do_dis(const std::vector<std::string> &args);
  void do_print(const std::vector<std::string> &args);
  void do_symbols(const std::vector<std::string> &args);
  void do_io(const std::vector<std::string> &args);
  void do_trace(const std::vector<std::string> &args);
  void do_save(const std::vector<std::string> &args);
  void do_load(const std::vector<std::string> &args);
  void do_reset(const std::vector<std::string> &args);
  void do_quit(const std::vector<std::string> &args);
  // The way back, in monitor-travel.cpp.
  void do_reverse_step(const std::vector<std::string> &args);
  void do_reverse_next(const std::vector<std::string> &args);
  void do_reverse_continue(const std::vector<std::string> &args);
  void do_goto_frame(const std::vector<std::string> &args);
  void travel(uint64_t position, const std::string &what);

  struct CommandSpec {
    const char *name;
    const char *arguments;
    const char *help;
    void (Monitor::*run)(const std::vector<std::string> &args);
  };
  static const std::vector<CommandSpec> &commands();

  Session &session_;
  SnapshotParts parts_;
  RISC *risc_;
  Output out_;
  bool force_state_ = false;

  bool stopped_ = true;
  bool quit_ = false;
  std::vector<Point> points_;
  int next_number_ = 1;
  std::optional<uint32_t> temp_break_;  // `next`: the word after the call
  bool skip_break_ = false;             // on going on, the instruction at the PC runs without a check
  FILE *trace_ = nullptr;
  std::string trace_name_;
  bool trace_registers_ = false;
  bool trace_failed_ = false;  // said once, when it happens
  Symbols symbols_;

  std::function<MonitorInterrupt()> interrupt_;

  // What the steps of the current part look at.
  std::optional<uint32_t> steps_left_;  // `step`: the instructions still to run
  bool reporting_ = false;              // `step`: each instruction shown as it runs
  std::string why_;                     // the stop the hook asked for
  uint32_t stops_ = 0;
  uint32_t polls_ = 0;
  uint32_t step_pc_ = 0;
  std::optional<uint32_t> step_ir_;
  RISC_CpuState before_{};
  uint32_t void_pc_ = 0;

  uint32_t frame_now_ = 0;    // the time of the frame the session has open
  uint32_t pending_now_ = 0;  // the time of the next frame when a command starts it
  uint64_t executed_ = 0;
  uint32_t frames_done_ = 0;
  RISC_RunResult last_{0, RISC_Stop::BUDGET};
};

// --monitor as both programs set it up: its output on standard output,
// --force-state for `load`, the --symbols files, stopped before the first
// instruction with a prompt, the first frame's timer reading now_ms. None,
// with one line in *error, when a symbol file can't be read.
std::unique_ptr<Monitor> monitor_start(Session &session, const Settings &settings, uint32_t now_ms,
                                       std::string *error);
