/*
 * Runs a command prompt for a simulated RISC machine: it reads typed lines, looks up their first
 * word in a table and calls the handler, which inspects, changes or restarts the guest. A main
 * loop is expected to alternate between serve(), which takes commands while the guest is stopped,
 * and frame(), which runs one part of a frame while it isn't. During such a part the monitor can
 * be the processor's step hook; before_step() and stored() leave the reason for a stop in why_,
 * and run_part() turns it into a printed stop once the session has returned. Commands such as cont
 * and next merely clear stopped_, so their effect comes with later frames, while step runs its
 * parts itself. PC values are word indexes inside the machine and byte addresses in what the user
 * types and sees.
 */
#include "monitor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "host-output.h"
#include "monitor-expr.h"
#include "output-file.h"
#include "risc-disasm.h"
#include "risc-io-map.h"
#include "risc-ops.h"
#include "session.h"
#include "stop-signals.h"

namespace {

// How many steps go by between looks at Ctrl+C and the deadline.
constexpr uint32_t INTERRUPT_EVERY = 4096;
// How long a wait for input goes before it looks at them again.
constexpr int WAIT_SLICE_MS = 100;
constexpr uint32_t MAX_WORDS = 0x10000;  // what one x or dis shows at most

std::string hex8(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string hex2(uint32_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

// The cast to unsigned char is needed because tolower() is undefined for negative values, which a
// plain char above 0x7F can have.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// This looks at the form of the instruction and not at its condition, so a conditional call that
// won't be taken counts as well.
bool is_call(uint32_t ir) { return ir_p(ir) && ir_q(ir) && ir_v(ir); }

// The registers an instruction changed, as " R1=00000005 Z=1".
std::string changes(const RISC_CpuState &a, const RISC_CpuState &b) {
  // Compares the state before with the state after, so a register that was written with the value
  // it already held isn't listed, and an instruction that changed none of these gives an empty
  // string.
  std::string s;
  for (size_t i = 0; i < a.R.size(); i++) {
    if (a.R[i] != b.R[i]) s += " R" + std::to_string(i) + "=" + hex8(b.R[i]);
  }
  if (a.H != b.H) s += " H=" + hex8(b.H);
  if (a.Z != b.Z) s += std::string(" Z=") + (b.Z ? "1" : "0");
  if (a.N != b.N) s += std::string(" N=") + (b.N ? "1" : "0");
  if (a.C != b.C) s += std::string(" C=") + (b.C ? "1" : "0");
  if (a.V != b.V) s += std::string(" V=") + (b.V ? "1" : "0");
  return s;
}

// Text already at or over the width is returned whole, never cut, so a long entry pushes what
// follows it to the right.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

const char *disk_state_name(const DiskProtocol &p) {
  switch (p.state) {
    case diskCommand:
      return "waiting for a command";
    case diskRead:
      return "answering a read";
    case diskWrite:
      return "waiting for a write's data token";
    case diskWriting:
      return "receiving a write's data";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Input

void LineReader::fill(int timeout_ms) {
  // Reads at most one buffer per call and splits it into lines; what follows the last line end
  // waits in partial_ for the next call.
  if (eof_) return;
  pollfd p = {fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  // A timeout and a poll cut short by a signal both end here without touching the state, so the
  // caller gets to look at Ctrl+C again.
  if (ready <= 0) return;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  // A read of 0 bytes is the end of the input, and errors other than a passing EAGAIN or EINTR are
  // treated the same way. After those two n is -1 and the loop below runs zero times.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    eof_ = true;
    return;
  }
  for (ssize_t i = 0; i < n; i++) {
    const char c = buf[i];
    if (dropping_) {
      // The rest of a line too long to take goes, up to its line end.
      if (c == '\n') dropping_ = false;
      continue;
    }
    if (c == '\n') {
      lines_.push_back(std::move(partial_));
      // A moved-from string has an unspecified value, so it is cleared before the next line
      // collects in it.
      partial_.clear();
    } else if (partial_.size() == MAX_LINE) {
      // The test comes before the byte is added, so a line of exactly MAX_LINE bytes still passes;
      // one byte more that isn't a line end throws the whole line away, including what was
      // collected.
      partial_.clear();
      dropping_ = true;
      overflowed_ = true;
    } else {
      partial_ += c;
    }
  }
}

std::optional<std::string> LineReader::next() {
  if (lines_.empty()) {
    // Without a line end the last text counts as a line once the input is over; until then it is
    // held back, since more of it may come.
    if (!eof_ || partial_.empty()) return std::nullopt;
    lines_.push_back(std::move(partial_));
    partial_.clear();
  }
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  // Takes off the carriage return of a line that ended in CR LF, which would otherwise stick to
  // its last word.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Reading the mark clears it, so several long lines dropped between two calls give one message.
bool LineReader::take_overflow() {
  const bool o = overflowed_;
  overflowed_ = false;
  return o;
}

// ---------------------------------------------------------------------------
// The monitor

Monitor::Monitor(Session &session, Output out)
    : session_(session), parts_(session.parts()), risc_(parts_.risc), out_(std::move(out)) {}

Monitor::~Monitor() {
  // Closing also writes out what stdio still buffers of a running trace.
  if (trace_ != nullptr) fclose(trace_);
}

// Both the dispatch in command() and the text of help come from this table, so a new command needs
// one entry here and its handler.
const std::vector<Monitor::CommandSpec> &Monitor::commands() {
  static const std::vector<CommandSpec> table = {
      {"help", "", "list the commands", &Monitor::do_help},
      {"regs", "", "PC, R0 to R15, H and the flags", &Monitor::do_regs},
      {"set", "REG VALUE", "set R0 to R15, PC, H or a flag (Z, N, C, V)", &Monitor::do_set},
      {"step", "[N]", "run N instructions (1), each shown with the registers it changed", &Monitor::do_step},
      {"next", "", "step, running a call (BL) through to the instruction after it", &Monitor::do_next},
      {"cont", "", "run the guest until something stops it", &Monitor::do_cont},
      {"break", "ADDR", "stop before the instruction at ADDR", &Monitor::do_break},
      {"watch", "ADDR [LEN]", "stop after a store that touches LEN bytes (4) from ADDR", &Monitor::do_watch},
      {"catch", "void", "stop after a branch into the void", &Monitor::do_catch},
      {"delete", "[N]", "delete breakpoint, watchpoint or catchpoint N, or all of them", &Monitor::do_delete},
      {"info", "breaks", "list the breakpoints, watchpoints and catchpoints", &Monitor::do_info},
      {"print", "EXPR", "a value in hexadecimal, in decimal and as label+offset", &Monitor::do_print},
      {"symbols", "FILE", "add the labels of a symbol file (ADDRESS NAME lines)", &Monitor::do_symbols},
      {"x", "ADDR [WORDS]", "memory as words and characters (8 words), as loads see it", &Monitor::do_x},
      {"dis", "[ADDR [N]]", "disassemble N words (8) from ADDR (the PC), as fetches see them",
       &Monitor::do_dis},
      {"io", "", "the I/O registers, read without the side effects of a load", &Monitor::do_io},
      {"trace", "on FILE [regs] | off",
       "write every instruction the guest runs to FILE (regs: and what it changed)", &Monitor::do_trace},
      {"save", "FILE", "save a snapshot of the machine", &Monitor::do_save},
      {"load", "FILE [force]", "load a snapshot (force: also on a changed disk image)", &Monitor::do_load},
      {"reset", "", "the reset key: the processor restarts in the boot ROM", &Monitor::do_reset},
      {"reverse-step", "[N]", "back N instructions (1), to the state the run had there",
       &Monitor::do_reverse_step},
      {"reverse-next", "", "back one instruction, over a call that returned to here",
       &Monitor::do_reverse_next},
      {"reverse-continue", "", "back to the last breakpoint or watchpoint hit",
       &Monitor::do_reverse_continue},
      {"goto-frame", "N", "to the start of frame N of the run", &Monitor::do_goto_frame},
      {"quit", "", "end the program", &Monitor::do_quit},
  };
  return table;
}

void Monitor::print(const std::string &text) { out_(text); }

std::optional<uint32_t> Monitor::value(const std::string &text, std::string *error) const {
  // The registers are copied from the processor at every call, so an expression sees the state at
  // this moment. [ADDR] goes through peek(), which keeps evaluation from triggering the side
  // effects of a load.
  ExprContext context{risc_get_cpu_state(risc_), &symbols_, [this](uint32_t a) { return peek(a); }};
  return eval_expr(text, context, error);
}

bool Monitor::load_symbols(const std::string &path, std::string *error) { return symbols_.load(path, error); }

// " <loop+8>" where a label is known.
std::string Monitor::label(uint32_t address) const {
  std::string name = symbols_.name_of(address);
  return name.empty() ? "" : " <" + name + ">";
}

void Monitor::prompt() { out_("(risc) "); }

void Monitor::begin(uint32_t now_ms) {
  // Gives a step typed before the first call of frame() a time for the frame it opens.
  pending_now_ = now_ms;
  print("The guest is stopped; cont runs it, help lists the commands.\n" +
        instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
  prompt();
}

void Monitor::command(std::string_view line) {
  std::vector<std::string> words = split_words(line);
  // An empty line runs nothing and is answered with a new prompt.
  if (!words.empty()) {
    const CommandSpec *found = nullptr;
    for (const CommandSpec &c : commands()) {
      if (words[0] == c.name) found = &c;
    }
    if (found == nullptr) {
      print("unknown command \"" + printable_name(words[0]) + "\"; help lists the commands\n");
    } else {
      // Handlers get the arguments without the command's own name, so args[0] is the first
      // argument.
      words.erase(words.begin());
      (this->*found->run)(words);
    }
  }
  // No prompt after cont or next, which let the guest run: it follows from frame() or halt() when
  // the guest stops again.
  if (stopped_ && !quit_) prompt();
}

void Monitor::serve(LineReader &input, bool wait) {
  while (stopped_ && !quit_) {
    // The overflow mark is looked at before the next line is taken, so the message about a dropped
    // line comes ahead of the answers to lines still queued.
    if (input.take_overflow()) {
      print("\na line longer than " + std::to_string(LineReader::MAX_LINE) + " bytes: dropped\n");
      prompt();
    }
    switch (poll_interrupt()) {
      case MonitorInterrupt::NONE:
        break;
      case MonitorInterrupt::STOP:
        print("\nthe guest is stopped; Ctrl+C again within a second ends the run\n");
        prompt();
        break;
      case MonitorInterrupt::END:
        print("\n");
        // poll_interrupt() has already set quit_ here, so returning is enough to end the session.
        return;
    }
    std::optional<std::string> line = input.next();
    if (!line) {
      // The end of the input acts like quit, but not before next() has handed out the queued lines
      // and an unfinished last one.
      if (input.at_end()) {
        print("\n");
        quit_ = true;
        return;
      }
      // Waiting in slices, so Ctrl+C and the deadline are seen.
      input.fill(wait ? WAIT_SLICE_MS : 0);
      line = input.next();
      if (!line) {
        // Without waiting, the call returns as soon as no full line is there. At the end of the
        // input it goes round once more instead, so that the branch above can set quit_.
        if (!wait && !input.at_end()) {
          // The fill just done may have dropped a line; saying so now avoids leaving the message
          // until the next call.
          if (input.take_overflow()) {
            print("\na line longer than " + std::to_string(LineReader::MAX_LINE) + " bytes: dropped\n");
            prompt();
          }
          return;
        }
        continue;
      }
    }
    command(*line);
  }
}

void Monitor::pause() { halt("stopped by the Pause key"); }

void Monitor::halt(const std::string &why) {
  // A second request while the guest is already stopped does nothing, so it prints no second
  // reason and no extra prompt.
  if (stopped_ || quit_) return;
  stop(why);
  prompt();
}

// Prints the reason and the instruction at the PC, which has not run yet, but no prompt: the
// callers add it when their own output is done.
void Monitor::stop(const std::string &why) {
  stopped_ = true;
  // The count lets do_step() notice a stop, since stopped_ is already true while it runs.
  stops_++;
  // A stop for whatever reason abandons a pending next; otherwise its forgotten breakpoint would
  // end a later cont.
  temp_break_.reset();
  print(why + "\n" + instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

// ---------------------------------------------------------------------------
// Running

bool Monitor::needs_hook() const {
  if (trace_ != nullptr || temp_break_ || steps_left_) return true;
  return std::any_of(points_.begin(), points_.end(),
                     [](const Point &p) { return p.kind != PointKind::VOID; });
}

bool Monitor::catches_void() const {
  return std::any_of(points_.begin(), points_.end(),
                     [](const Point &p) { return p.kind == PointKind::VOID; });
}

std::string Monitor::instruction_line(uint32_t pc) const {
  return instruction_text(pc, risc_fetch(risc_, pc));
}

// Takes a word index and shows byte addresses: pc 6 appears as 00000018. A missing word gets
// dashes in place of its code, which keeps it apart from a word that is 0.
std::string Monitor::instruction_text(uint32_t pc, std::optional<uint32_t> ir) const {
  if (!ir) return hex8(pc * 4) + "  --------  (outside memory)" + label(pc * 4);
  return hex8(pc * 4) + "  " + hex8(*ir) + "  " + risc_disassemble(*ir, pc * 4) + label(pc * 4);
}

// One part of a frame on the session: the frame, or the rest of one a stop cut short (which keeps its time).
void Monitor::run_part(uint32_t now_ms) {
  // The time is taken when a frame opens and kept until it closes, so a frame continued after a
  // stop doesn't see the clock jump by however long the user sat at the prompt.
  if (!session_.frame_open()) frame_now_ = now_ms;
  // The hook is chosen anew for each part, so breakpoints or a trace added at the prompt take
  // effect with the next one. It is removed right after, leaving the processor without a pointer
  // to this object between parts.
  risc_set_step_hook(risc_, needs_hook() ? this : nullptr);
  const RISC_RunResult part = session_.frame_part(frame_now_, catches_void());
  risc_set_step_hook(risc_, nullptr);
  executed_ += part.executed;
  // Covers parts run without the hook, where before_step() can't clear the mark. If no instruction
  // ran, the mark stays, and the one at the PC can still be passed.
  if (part.executed > 0) skip_break_ = false;
  // The session has closed the frame: it is counted, and the time moves on by FRAME_MS so that
  // steps which run over into further frames see an even clock.
  if (!session_.frame_open()) {
    frames_done_++;
    last_ = {session_.frame_count(), part.reason};
    pending_now_ = frame_now_ + FRAME_MS;
  }
  if (why_.empty() && part.reason == RISC_Stop::VOID && catches_void()) {
    for (Point &p : points_) {
      if (p.kind == PointKind::VOID) p.hits++;
    }
    why_ = "stopped: branched into the void at " + hex8(void_pc_ * 4) + "; the processor was reset";
  }
  // Without the hook nothing polls during the part, so the interrupt is looked at here. After a
  // HOOK stop this is left out, because before_step() does its own polling and an interrupt it
  // took must not be overwritten or asked for twice.
  if (why_.empty() && part.reason != RISC_Stop::HOOK && !quit_) {
    if (std::optional<std::string> stop = interrupted()) why_ = *stop;
  }
  // Done before the stop is printed, so a failed trace is reported ahead of the reason and the
  // prompt.
  check_trace();
  if (!why_.empty()) {
    std::string why = std::move(why_);
    // why_ must be empty again before the next part, as the hook and the tests above take a filled
    // one for a reason already found.
    why_.clear();
    stop(why);
  }
}

// True stops the run before the instruction at pc. With step 2, the first two calls count
// steps_left_ down to 0 and a third, if the frame is still open, returns true here; this comes
// ahead of the breakpoints, so an instruction that isn't going to run adds no hit.
bool Monitor::before_step(uint32_t pc) {
  if (steps_left_ && *steps_left_ == 0) return true;
  // One call in 4096 polls, which keeps the check from being paid for at every instruction while
  // Ctrl+C still gets through in the middle of a part.
  if (++polls_ % INTERRUPT_EVERY == 0) {
    if (std::optional<std::string> stop = interrupted()) why_ = *stop;
    if (!why_.empty() || quit_) return true;
  }
  // The first instruction after a stop is let through, or cont at a breakpoint would stop on the
  // same spot forever. The mark is cleared below, so coming back to that address later stops as
  // usual.
  if (!skip_break_) {
    if (temp_break_ && *temp_break_ == pc) {
      why_ = "stopped after the call";
      return true;
    }
    for (Point &p : points_) {
      // Breakpoints hold byte addresses: one at 00000018 matches pc 6. The first match returns, so
      // of two breakpoints at the same address the earlier one counts the hit.
      if (p.kind == PointKind::BREAK && p.address / 4 == pc) {
        p.hits++;
        why_ =
            "stopped at breakpoint " + std::to_string(p.number) + ", " + hex8(p.address) + label(p.address);
        return true;
      }
    }
  }
  skip_break_ = false;
  if (steps_left_) --*steps_left_;
  step_pc_ = pc;
  // The word is fetched before the instruction runs, because a store may overwrite it and
  // after_step() has to show what was executed.
  step_ir_ = risc_fetch(risc_, pc);
  // The copy of the registers is made when a step report or a trace with registers may compare
  // against it, and is saved otherwise.
  if (trace_registers_ || reporting_) before_ = risc_get_cpu_state(risc_);
  return false;
}

bool Monitor::stored(uint32_t address, uint32_t value, uint32_t bytes) {
  // A word store in RAM writes the aligned word; an I/O register gets the address as it is.
  const bool byte = bytes == 1;
  // A word store to 1006 in RAM covers 1004 up to but not including 1008, so it hits a watchpoint
  // at 1004 and misses one of 4 bytes at 1000. The bounds have 64 bits so that a range ending at
  // the top of the address space, such as 4 bytes from FFFFFFFC, doesn't wrap to 0.
  uint64_t lo = !byte && address < risc_get_mem_size(risc_) ? address & ~3u : address;
  uint64_t hi = lo + bytes;
  bool hit = false;
  for (Point &p : points_) {
    // Two half-open ranges overlap when each starts before the other ends. There is no early
    // return: every watchpoint touched counts a hit, and the first one supplies the text.
    if (p.kind == PointKind::WATCH && lo < uint64_t{p.address} + p.length && p.address < hi) {
      p.hits++;
      if (!hit && why_.empty()) {
        why_ = "stopped by watchpoint " + std::to_string(p.number) + ": " + (byte ? "STB" : "STW") + " at " +
               hex8(step_pc_ * 4) + " stored " + (byte ? hex2(value) : hex8(value)) + " to " + hex8(address);
      }
      hit = true;
    }
  }
  return hit;
}

// Reports and never asks for a stop itself. The lines of step go to the user and those of a trace
// to its file; both can be on at once.
bool Monitor::after_step(uint32_t pc, bool into_void) {
  if (into_void) void_pc_ = pc;
  if (trace_ == nullptr && !reporting_) return false;
  std::string line = instruction_text(pc, into_void ? std::nullopt : step_ir_);
  const std::string changed =
      reporting_ || trace_registers_ ? changes(before_, risc_get_cpu_state(risc_)) : std::string();
  if (trace_ != nullptr) {
    const std::string traced = trace_registers_ && !changed.empty() ? pad(line, 47) + changed : line;
    // A failed write is just noted here, and check_trace() deals with it after the part, outside
    // the running processor.
    if (fprintf(trace_, "%s\n", traced.c_str()) < 0) trace_failed_ = true;
  }
  if (reporting_) {
    if (into_void) {
      line += "  branched into the void; the processor was reset";
    } else if (!changed.empty()) {
      line = pad(line, 47) + changed;
    }
    print(line + "\n");
  }
  return false;
}

// A trace that can't be written is said at once and closed: its lines would be lost without a word.
void Monitor::check_trace() {
  if (trace_ == nullptr) return;
  // Flushing once per part brings out write errors that buffering would hide, and lets the file be
  // read while the guest is stopped.
  if (fflush(trace_) == 0 && !trace_failed_ && !ferror(trace_)) return;
  // Kept now, since fclose() may change errno.
  const int err = errno;
  fclose(trace_);
  trace_ = nullptr;
  print("can't write the trace to " + printable_name(trace_name_) + ": " + strerror(err) +
        "; the trace is off\n");
}

// Ctrl+C, SIGTERM and the host's deadline, as the host's check reads them; END quits.
MonitorInterrupt Monitor::poll_interrupt() {
  if (!interrupt_) return MonitorInterrupt::NONE;
  MonitorInterrupt i = interrupt_();
  if (i == MonitorInterrupt::END) quit_ = true;
  return i;
}

// The stop an interrupt asks of a running guest: a reason to print, or none.
std::optional<std::string> Monitor::interrupted() {
  switch (poll_interrupt()) {
    case MonitorInterrupt::NONE:
      return std::nullopt;
    case MonitorInterrupt::STOP:
      return std::string("stopped by Ctrl+C");
    case MonitorInterrupt::END:
      // END gives no reason to print: poll_interrupt() has set quit_, and marking the guest as
      // stopped keeps it from running on without a stop message or a prompt.
      stopped_ = true;
      return std::nullopt;
  }
  return std::nullopt;
}

MonitorFrame Monitor::frame(uint32_t now_ms) {
  const bool was_stopped = stopped_;
  // While the guest stands between frames, the time for the next one follows the caller's clock.
  // With a frame still open it is left alone, as that frame keeps the time it began with.
  if (stopped_ && !session_.frame_open()) pending_now_ = now_ms;
  if (!stopped_ && !quit_) {
    run_part(now_ms);
    if (stopped_ && !was_stopped && !quit_) prompt();
  }
  MonitorFrame f;
  f.frames_done = frames_done_;
  f.executed = executed_;
  f.last = last_;
  f.stopped = stopped_;
  // The counts start over with each report, so it also includes frames and instructions that step
  // ran from the prompt since the last call.
  frames_done_ = 0;
  executed_ = 0;
  return f;
}

// ---------------------------------------------------------------------------
// Looking without touching

std::optional<uint32_t> Monitor::peek(uint32_t address) const {
  // RAM is indexed by word, so an address inside a word gives the whole word: 1006 reads the one
  // at 1004.
  if (address < risc_get_mem_size(risc_)) return risc_read_ram(risc_)[address / 4];
  std::optional<uint32_t> v = risc_peek_io(risc_, address);
  // The card's answer is a plain read of its queue.
  if (!v && address == RISC_IO_SPI_DATA && parts_.disk != nullptr &&
      risc_get_state(risc_).spi_selected == 1) {
    v = disk_read(parts_.disk);
  }
  return v;
}

std::string Monitor::peek_text(uint32_t address) const {
  std::optional<uint32_t> v = peek(address);
  return v ? hex8(*v) : "--------";
}

// ---------------------------------------------------------------------------
// Commands

void Monitor::do_help(const std::vector<std::string> &) {
  std::string text =
      "Numbers are hexadecimal (E7F00, 0xE7F00), decimal after # (#20); an address or number may be an\n"
      "expression of numbers, registers (PC, R0 to R15, SP, LNK, H), symbols, + - * / and ( ), and [ADDR] "
      "for\n"
      "the word at ADDR. Breakpoint numbers are decimal. Commands wait while the guest runs; Ctrl+C stops\n"
      "it, and a second Ctrl+C within a second ends the run.\n";
  size_t width = 0;  // the widest usage and two spaces, so that none runs into its text
  // The widest entry of the table is trace with its arguments: 5 + 1 + 20 + 2 gives 28 columns.
  for (const CommandSpec &c : commands())
    width = std::max(width, std::strlen(c.name) + 1 + std::strlen(c.arguments) + 2);
  for (const CommandSpec &c : commands()) {
    text += "  " + pad(std::string(c.name) + " " + c.arguments, width) + c.help + "\n";
  }
  print(text);
}

void Monitor::do_regs(const std::vector<std::string> &) {
  RISC_CpuState s = risc_get_cpu_state(risc_);
  char line[96];
  snprintf(line, sizeof line, "PC  %08X   H   %08X   Z %d  N %d  C %d  V %d\n", s.PC * 4, s.H, s.Z, s.N, s.C,
           s.V);
  std::string text = line;
  // Four registers to a line; the number of registers has to be a multiple of 4, or the last line
  // would read past the array.
  for (size_t i = 0; i < s.R.size(); i += 4) {
    snprintf(line, sizeof line, "R%-2zu %08X   R%-2zu %08X   R%-2zu %08X   R%-2zu %08X\n", i, s.R[i], i + 1,
             s.R[i + 1], i + 2, s.R[i + 2], i + 3, s.R[i + 3]);
    text += line;
  }
  print(text);
}

void Monitor::do_set(const std::vector<std::string> &args) {
  if (args.size() != 2) return print("set REG VALUE, e.g. set R1 1F\n");
  std::string error;
  std::optional<uint32_t> v = value(args[1], &error);
  if (!v) return print(error + "\n");
  RISC_CpuState s = risc_get_cpu_state(risc_);
  std::string reg = lower(args[0]);
  // The pointer leads into the local copy s. Nothing reaches the processor before
  // risc_set_cpu_state() below, so the early returns leave the machine as it was.
  bool *flag = reg == "z" ? &s.Z : reg == "n" ? &s.N : reg == "c" ? &s.C : reg == "v" ? &s.V : nullptr;
  if (flag != nullptr) {
    if (*v > 1) return print("a flag is 0 or 1\n");
    *flag = *v == 1;
  } else if (reg == "pc") {
    if (*v % 4 != 0) return print("the PC holds a word address: " + hex8(*v) + " is not a multiple of 4\n");
    // The processor counts the PC in words: set PC 18 stores 6.
    s.PC = *v / 4;
    skip_break_ = true;
    // A breakpoint left by next belongs to the path the guest was on before the PC moved, so it is
    // dropped.
    temp_break_.reset();
  } else if (reg == "h") {
    s.H = *v;
  } else if (reg.size() >= 2 && reg[0] == 'r' &&
             reg.find_first_not_of("0123456789", 1) == std::string::npos && reg.size() <= 3 &&
             std::stoi(reg.substr(1)) < 16) {
    // The condition allows one or two decimal digits, so std::stoi can't throw or overflow and the
    // index stays below 16. The register number is decimal although the value is hexadecimal: set
    // R10 10 puts 16 in the eleventh register.
    s.R[static_cast<size_t>(std::stoi(reg.substr(1)))] = *v;
  } else {
    return print("no register " + printable_name(args[0]) + " (R0 to R15, PC, H, Z, N, C, V)\n");
  }
  risc_set_cpu_state(risc_, s);
  print(args[0] + " = " + hex8(*v) + "\n");
}

void Monitor::do_step(const std::vector<std::string> &args) {
  uint32_t n = 1;
  if (args.size() > 1) return print("step [N]\n");
  if (!args.empty()) {
    std::string error;
    std::optional<uint32_t> v = value(args[0], &error);
    if (!v) return print(error + "\n");
    if (*v == 0) return print("step N: N is a count above 0\n");
    n = *v;
  }
  // Setting the count also turns the hook on, through needs_hook(), and reporting_ makes
  // after_step() print each instruction.
  steps_left_ = n;
  reporting_ = true;
  skip_break_ = true;
  const uint32_t stops = stops_;
  // One part ends at the latest with its frame, so many steps may take several. A breakpoint,
  // watchpoint or Ctrl+C on the way raises stops_ and ends the loop early.
  while (*steps_left_ > 0 && stops_ == stops && !quit_) {
    run_part(session_.frame_open() ? frame_now_ : pending_now_);
    // A held frame runs nothing, so the count would not fall and the loop would not end.
    if (session_.frame_held()) {
      print("the guest waits for the SD card: the frame did not run\n");
      break;
    }
  }
  // The count must go, not just reach 0: with 0 left in place before_step() would stop every later
  // run at its first instruction.
  steps_left_.reset();
  reporting_ = false;
}

void Monitor::do_next(const std::vector<std::string> &args) {
  if (!args.empty()) return print("next takes no arguments\n");
  uint32_t pc = risc_get_cpu_state(risc_).PC;
  std::optional<uint32_t> ir = risc_fetch(risc_, pc);
  // Anything but a call can't come back to the next instruction by itself, so it is a plain step,
  // shown with its changes.
  if (!ir || !is_call(*ir)) return do_step({});
  // The call isn't run here. The guest is let go and before_step() stops it at the following
  // instruction, unless a breakpoint or another stop comes first, and then stop() clears this one.
  // A conditional call that isn't taken arrives there directly.
  temp_break_ = pc + 1;
  stopped_ = false;
  skip_break_ = true;
}

void Monitor::do_cont(const std::vector<std::string> &args) {
  if (!args.empty()) return print("cont takes no arguments\n");
  stopped_ = false;
  skip_break_ = true;
}

void Monitor::do_break(const std::vector<std::string> &args) {
  if (args.size() != 1) return print("break ADDR, a byte address\n");
  std::string error;
  std::optional<uint32_t> a = value(args[0], &error);
  if (!a) return print(error + "\n");
  if (*a % 4 != 0) return print("instructions are words: " + hex8(*a) + " is not a multiple of 4\n");
  // Numbers go up and are not given back by delete, so an old number doesn't come to mean another
  // point.
  points_.push_back({next_number_++, PointKind::BREAK, *a, 4});
  print("breakpoint " + std::to_string(points_.back().number) + " at " + hex8(*a) + label(*a) + "\n");
}

void Monitor::do_watch(const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2) return print("watch ADDR [LEN], a byte address and length\n");
  std::string error;
  std::optional<uint32_t> a = value(args[0], &error);
  // The length isn't evaluated when the address failed, which leaves the first error in place. It
  // is hexadecimal too: watch 100 10 covers 16 bytes, and #10 means ten.
  std::optional<uint32_t> len = !a ? std::nullopt : args.size() == 2 ? value(args[1], &error) : 4;
  if (!a || !len) return print(error + "\n");
  if (*len == 0) return print("watch ADDR [LEN], a byte address and length\n");
  points_.push_back({next_number_++, PointKind::WATCH, *a, *len});
  print("watchpoint " + std::to_string(points_.back().number) + " at " + hex8(*a) + ", " + hex8(*len) +
        " bytes\n");
}

void Monitor::do_catch(const std::vector<std::string> &args) {
  if (args.size() != 1 || args[0] != "void") return print("catch void is the one catchpoint\n");
  points_.push_back({next_number_++, PointKind::VOID, 0, 0});
  print("catchpoint " + std::to_string(points_.back().number) + ": a branch into the void\n");
}

void Monitor::do_delete(const std::vector<std::string> &args) {
  if (args.empty()) {
    points_.clear();
    return print("deleted every breakpoint, watchpoint and catchpoint\n");
  }
  // Numbered as info breaks prints them: in decimal.
  std::optional<int> n;
  if (args.size() == 1) {
    std::string digits = args[0][0] == '#' ? args[0].substr(1) : args[0];
    // At most nine digits, so the number fits an int and std::stoi can't throw. Both 3 and #3 are
    // taken; other text leaves n empty and ends in the message below.
    if (!digits.empty() && digits.size() <= 9 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      n = std::stoi(digits);
    }
  }
  for (auto it = points_.begin(); n && it != points_.end(); ++it) {
    if (it->number == *n) {
      points_.erase(it);
      // Returning at once matters, since erase() has made the iterator invalid.
      return print("deleted " + args[0] + "\n");
    }
  }
  print("no breakpoint, watchpoint or catchpoint " + (args.empty() ? "" : printable_name(args[0])) + "\n");
}

void Monitor::do_info(const std::vector<std::string> &args) {
  if (args.size() != 1 || (args[0] != "breaks" && args[0] != "break" && args[0] != "b")) {
    return print("info breaks lists the breakpoints, watchpoints and catchpoints\n");
  }
  if (points_.empty()) return print("no breakpoints, watchpoints or catchpoints\n");
  std::string text;
  for (const Point &p : points_) {
    std::string what = p.kind == PointKind::BREAK ? "break  " + hex8(p.address)
                       : p.kind == PointKind::WATCH
                           ? "watch  " + hex8(p.address) + ", " + hex8(p.length) + " bytes"
                           : "catch  a branch into the void";
    text += pad(std::to_string(p.number), 4) + pad(what, 36) + "hits " + std::to_string(p.hits) + "\n";
  }
  print(text);
}

void Monitor::do_x(const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2) return print("x ADDR [WORDS], an address and count\n");
  std::string error;
  std::optional<uint32_t> a = value(args[0], &error);
  std::optional<uint32_t> n = !a ? std::nullopt : args.size() == 2 ? value(args[1], &error) : 8;
  if (!a || !n) return print(error + "\n");
  if (*n == 0) return print("x ADDR [WORDS], an address and count\n");
  // The start is rounded down to a word, and the count is cut at the end of the address space:
  // from FFFFFFF8 two words are left. The sum is done in 64 bits because 2^32 itself doesn't fit
  // in 32.
  uint64_t words = std::min({uint64_t{*n}, uint64_t{MAX_WORDS}, ((uint64_t{1} << 32) - (*a & ~3u)) / 4});
  std::string text;
  for (uint64_t i = 0; i < words; i += 4) {
    uint32_t line_at = static_cast<uint32_t>((*a & ~3u) + i * 4);
    std::string hexes, chars;
    for (uint64_t j = i; j < std::min(words, i + 4); j++) {
      uint32_t at = static_cast<uint32_t>((*a & ~3u) + j * 4);
      std::optional<uint32_t> v = peek(at);
      hexes += (v ? hex8(*v) : std::string("--------")) + " ";
      for (int b = 0; b < 4; b++) {
        unsigned char c = v ? static_cast<unsigned char>(*v >> (8 * b)) : '?';
        chars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
      }
    }
    // Four words take 9 columns each, so 36 keeps the characters in line when the last row is
    // short.
    text += hex8(line_at) + "  " + pad(hexes, 36) + " " + chars + "\n";
  }
  print(text);
}

void Monitor::do_dis(const std::vector<std::string> &args) {
  uint32_t pc = risc_get_cpu_state(risc_).PC;
  if (args.size() > 2) return print("dis [ADDR [N]], an address and count\n");
  std::string error;
  std::optional<uint32_t> a = args.empty() ? std::optional<uint32_t>(pc * 4) : value(args[0], &error);
  std::optional<uint32_t> n = !a ? std::nullopt : args.size() == 2 ? value(args[1], &error) : 8;
  if (!a || !n) return print(error + "\n");
  if (*n == 0) return print("dis [ADDR [N]], an address and count\n");
  // Counts in words, of which the address space holds 2^30. Dividing by 4 also rounds an address
  // inside an instruction down to its start.
  uint64_t words = std::min({uint64_t{*n}, uint64_t{MAX_WORDS}, (uint64_t{1} << 30) - *a / 4});
  std::string text;
  for (uint64_t i = 0; i < words; i++) {
    uint32_t at = *a / 4 + static_cast<uint32_t>(i);
    bool is_break = std::any_of(points_.begin(), points_.end(), [&](const Point &p) {
      return p.kind == PointKind::BREAK && p.address / 4 == at;
    });
    text += std::string(at == pc ? "=>" : "  ") + (is_break ? "*" : " ") + " " + instruction_line(at) + "\n";
  }
  print(text);
}

void Monitor::do_print(const std::vector<std::string> &args) {
  if (args.empty()) return print("print EXPR\n");
  std::string expr;
  // Joins the words again, so that an expression typed with spaces, such as print R1 + 4, is
  // evaluated as one.
  for (const std::string &a : args) expr += (expr.empty() ? "" : " ") + a;
  std::string error;
  std::optional<uint32_t> v = value(expr, &error);
  if (!v) return print(error + "\n");
  std::string text = hex8(*v) + "  #" + std::to_string(*v);
  // Values with the top bit set are also shown as signed: FFFFFFFE gives #4294967294 and #-2.
  if (static_cast<int32_t>(*v) < 0) text += "  #" + std::to_string(static_cast<int32_t>(*v));
  print(text + label(*v) + "\n");
}

void Monitor::do_symbols(const std::vector<std::string> &args) {
  if (args.size() != 1) return print("symbols FILE\n");
  const size_t before = symbols_.size();
  std::string error;
  if (!symbols_.load(args[0], &error)) return print(error + "\n");
  // The difference in size counts names that were not known before; a name loaded again doesn't
  // add to it.
  print("read " + std::to_string(symbols_.size() - before) + " new symbols from " + printable_name(args[0]) +
        "\n");
}

void Monitor::do_io(const std::vector<std::string> &) {
  const RISC_State s = risc_get_state(risc_);
  auto row = [&](uint32_t address, std::string_view name, const std::string &note) {
    // The value comes from peek_text(), so listing a register doesn't disturb it; the note beside
    // it is put together from the host's side of the device.
    return hex8(address) + "  " + pad(std::string(name), 16) + peek_text(address) +
           (note.empty() ? "" : "  " + note) + "\n";
  };
  std::string serial;
  switch (parts_.serial) {
    case SerialKind::NONE:
      serial = "no serial line";
      break;
    case SerialKind::RAW:
      serial = "raw serial line: a load reads its input";
      break;
    case SerialKind::ZURIDE: {
      ZURideJob job = parts_.zuride != nullptr ? parts_.zuride->get_job() : ZURideJob{};
      if (job.mode == 0) {
        serial = "ZURide, no job: a status load looks for job files";
      } else {
        serial = std::string("ZURide, the guest ") + (job.mode == 0x21 ? "receives " : "sends ") +
                 job.szFilename.data() + ": " + std::to_string(job.position) + " bytes moved";
      }
      break;
    }
  }
  std::string spi = "slot " + std::to_string(s.spi_selected);
  if (s.spi_selected == 1 && parts_.disk != nullptr) {
    DiskProtocol p = parts_.disk->get_protocol();
    spi += ", SD card " + std::string(disk_state_name(p));
    if (p.state == diskRead) spi += ", value " + std::to_string(p.tx_idx) + " of " + std::to_string(p.tx_cnt);
    if (p.state == diskWriting) spi += ", word " + std::to_string(p.rx_idx) + " of 128";
  } else if (!peek(RISC_IO_SPI_DATA)) {
    spi += ", a device of its own";
  } else {
    spi += ", nothing attached";
  }
  std::string keys = std::to_string(s.key_cnt) + " queued";
  // The second bound keeps the loop inside the buffer whatever the count says.
  for (uint32_t i = 0; i < s.key_cnt && i < s.key_buf.size(); i++) {
    keys += ' ';
    keys += hex2(s.key_buf[i]);
  }
  std::string clip;
  if (parts_.clipboard == nullptr) {
    clip = "no clipboard";
  } else {
    ClipboardTransfer t = parts_.clipboard->get_transfer();
    clip =
        t.state == ClipboardState::IDLE ? "idle: a control load takes the host's text"
        : t.state == ClipboardState::GET
            ? "getting: byte " + std::to_string(t.get_pos) + " of " + std::to_string(t.get_text.size())
            : "putting: " + std::to_string(t.put_data.size()) + " of " + std::to_string(t.put_len) + " bytes";
  }
  auto note = [&](uint32_t address) -> std::string {
    switch (address) {
      case RISC_IO_SWITCHES:
        return "LEDs " + hex2(s.leds) + " (the last value stored)";
      case RISC_IO_SERIAL_DATA:
        return serial;
      case RISC_IO_SPI_DATA:
        return spi;
      case RISC_IO_MOUSE:
        // The word holds x in bits 0 to 11, y in bits 12 to 23 and the buttons 1, 2 and 3 in bits
        // 26, 25 and 24. So 04064032 reads as x 50, y 100, buttons "1--".
        return "x " + std::to_string(s.mouse & 0xFFF) + ", y " + std::to_string((s.mouse >> 12) & 0xFFF) +
               ", buttons " + ((s.mouse >> 26) & 1 ? "1" : "-") + ((s.mouse >> 25) & 1 ? "2" : "-") +
               ((s.mouse >> 24) & 1 ? "3" : "-");
      case RISC_IO_KEYBOARD:
        return keys;
      case RISC_IO_CLIPBOARD_CONTROL:
        return clip;
      case RISC_IO_CLOCK:
        return "the host's local time";
      default:
        return "";
    }
  };
  std::string text;
  for (const RISC_IoRegister &r : risc_io_registers) text += row(r.address, r.name, note(r.address));
  print(text);
}

void Monitor::do_trace(const std::vector<std::string> &args) {
  if (args.size() == 1 && args[0] == "off") {
    if (trace_ == nullptr) return print("no trace is running\n");
    check_trace();
    // check_trace() has found a failure, told the user and closed the file, so there is nothing
    // left to close or say.
    if (trace_ == nullptr) return;
    // fclose() writes out the last of the buffer and can still fail, so its result decides the
    // message, and errno is kept before anything else can change it.
    const bool closed = fclose(trace_) == 0;
    const int err = errno;
    trace_ = nullptr;
    if (!closed) {
      return print("can't write the trace to " + printable_name(trace_name_) + ": " + strerror(err) + "\n");
    }
    return print("trace " + printable_name(trace_name_) + " closed\n");
  }
  if (args.size() < 2 || args.size() > 3 || args[0] != "on" || (args.size() == 3 && args[2] != "regs")) {
    return print("trace on FILE [regs], or trace off\n");
  }
  std::string why;
  const int fd = open_output_stream(args[1], &session_.kept_files(), &why);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (fd >= 0 && f == nullptr) {
    why = strerror(errno);
    // When fdopen() fails the descriptor is still open and has to be closed here; the reason is
    // taken first because close() may change errno.
    close(fd);
  }
  if (f == nullptr) return print("can't write " + printable_name(args[1]) + ": " + why + "\n");
  // The running trace is closed once the new file is open, so a name that can't be written leaves
  // the old trace going.
  if (trace_ != nullptr) fclose(trace_);
  trace_ = f;
  trace_name_ = args[1];
  trace_registers_ = args.size() == 3;
  trace_failed_ = false;
  print("tracing to " + printable_name(args[1]) + "\n");
}

void Monitor::do_save(const std::vector<std::string> &args) {
  if (args.size() != 1) return print("save FILE\n");
  std::string error;
  if (!session_.save_state(args[0], &error)) return print(error + "\n");
  print("saved " + printable_name(args[0]) + "\n");
}

void Monitor::do_load(const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "force")) {
    return print("load FILE [force]\n");
  }
  std::string error, note;
  SnapshotLoad how;
  how.force = force_state_ || args.size() == 2;
  how.keep_layout = true;  // the window and the screenshots keep the machine's size
  if (!session_.load_state(args[0], how, &error, &note)) return print(error + "\n");
  // A breakpoint left by next belongs to the machine state just replaced. The instruction at the
  // loaded PC has been shown, so skip_break_ lets the next run start with it even if a breakpoint
  // stands there.
  temp_break_.reset();
  skip_break_ = true;
  print((note.empty() ? "" : note + "\n") + "loaded " + printable_name(args[0]) + "\n" +
        instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

void Monitor::do_reset(const std::vector<std::string> &) {
  risc_reset(risc_);
  skip_break_ = true;
  temp_break_.reset();
  print(instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

// Sets a flag and no more: serve() leaves its loop, command() gives no further prompt and frame()
// runs nothing from then on.
void Monitor::do_quit(const std::vector<std::string> &) { quit_ = true; }

std::unique_ptr<Monitor> monitor_start(Session &session, const Settings &settings, uint32_t now_ms,
                                       std::string *error) {
  auto monitor = std::make_unique<Monitor>(session, [](std::string_view text) {
    fwrite(text.data(), 1, text.size(), stdout);
    // The prompt has no line end, so without the flush it could sit in the buffer while the
    // monitor waits for input.
    fflush(stdout);
  });
  monitor->set_force_state(settings.force_state);
  for (const char *path : settings.symbols) {
    // Symbol files are read before begin() prints anything. The first that fails gives up the
    // whole start, with the reason in *error.
    if (!monitor->load_symbols(path, error)) return nullptr;
  }
  monitor->begin(now_ms);
  return monitor;
}

// The count of interrupts starts from its present value, so a Ctrl+C caught earlier isn't taken
// for a new one.
MonitorWatch::MonitorWatch(std::optional<std::chrono::steady_clock::time_point> deadline)
    : deadline_(deadline), seen_(interrupts_caught()) {}

MonitorInterrupt MonitorWatch::check() {
  if (stop_signal() == SIGTERM) {
    ended_ = End::SIGNAL;
    return MonitorInterrupt::END;
  }
  const auto now = std::chrono::steady_clock::now();
  if (const unsigned n = interrupts_caught(); n != seen_) {
    // Two presses between two checks end the run at once. A single new one ends it if the press
    // before was seen less than a second ago: 0.4 s gives END, 1.5 s gives STOP. Time runs from
    // when a check noticed the press.
    const bool second = n - seen_ >= 2 || (last_ && now - *last_ < std::chrono::seconds(1));
    seen_ = n;
    last_ = now;
    if (second) {
      ended_ = End::SIGNAL;
      return MonitorInterrupt::END;
    }
    take_stop_signal();  // the first only stops the guest
    return MonitorInterrupt::STOP;
  }
  // The deadline is looked at last, so a new Ctrl+C is reported first, and a deadline that has
  // passed ends the run at the next check.
  if (deadline_ && now >= *deadline_) {
    ended_ = End::TIMEOUT;
    return MonitorInterrupt::END;
  }
  return MonitorInterrupt::NONE;
}
