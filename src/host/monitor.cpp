#include "monitor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "risc-disasm.h"
#include "risc-io-map.h"
#include "risc-ops.h"
#include "session.h"

namespace {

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

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A number as the monitor takes it: hexadecimal, with or without 0x, at most 32 bits.
std::optional<uint32_t> parse_hex(const std::string &text) {
  std::string s = text;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 +
        static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : tolower(c) - 'a' + 10);
  }
  return v;
}

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool is_call(uint32_t ir) { return ir_p(ir) && ir_q(ir) && ir_v(ir); }
bool is_memory(uint32_t ir) { return ir_p(ir) && !ir_q(ir); }

// The registers an instruction changed, as " R1=00000005 Z=1".
std::string changes(const RISC_CpuState &a, const RISC_CpuState &b) {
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
  if (eof_) return;
  pollfd p = {fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready <= 0) return;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n > 0) {
    buffer_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    eof_ = true;
  }
}

std::optional<std::string> LineReader::next() {
  size_t end = buffer_.find('\n');
  if (end == std::string::npos) {
    if (!eof_ || buffer_.empty()) return std::nullopt;
    end = buffer_.size();
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, std::min(end + 1, buffer_.size()));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---------------------------------------------------------------------------
// The monitor

Monitor::Monitor(Session &session, Output out)
    : session_(session), parts_(session.parts()), risc_(parts_.risc), out_(std::move(out)) {}

Monitor::~Monitor() {
  if (trace_ != nullptr) fclose(trace_);
}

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
      {"x", "ADDR [WORDS]", "memory as words and characters (8 words), as loads see it", &Monitor::do_x},
      {"dis", "[ADDR [N]]", "disassemble N words (8) from ADDR (the PC), as fetches see them",
       &Monitor::do_dis},
      {"io", "", "the I/O registers, read without the side effects of a load", &Monitor::do_io},
      {"trace", "on FILE | off", "write every instruction the guest runs to FILE", &Monitor::do_trace},
      {"save", "FILE", "save a snapshot of the machine", &Monitor::do_save},
      {"load", "FILE [force]", "load a snapshot (force: also on a changed disk image)", &Monitor::do_load},
      {"reset", "", "the reset key: the processor restarts in the boot ROM", &Monitor::do_reset},
      {"quit", "", "end the program", &Monitor::do_quit},
  };
  return table;
}

void Monitor::print(const std::string &text) { out_(text); }

void Monitor::prompt() { out_("(risc) "); }

void Monitor::begin(uint32_t now_ms) {
  pending_now_ = now_ms;
  print("The guest is stopped; cont runs it, help lists the commands.\n" +
        instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
  prompt();
}

void Monitor::command(std::string_view line) {
  std::vector<std::string> words = split(line);
  if (!words.empty()) {
    const CommandSpec *found = nullptr;
    for (const CommandSpec &c : commands()) {
      if (words[0] == c.name) found = &c;
    }
    if (found == nullptr) {
      print("unknown command \"" + words[0] + "\"; help lists the commands\n");
    } else {
      words.erase(words.begin());
      (this->*found->run)(words);
    }
  }
  if (stopped_ && !quit_) prompt();
}

void Monitor::serve(LineReader &input, bool wait) {
  while (stopped_ && !quit_) {
    std::optional<std::string> line = input.next();
    if (!line) {
      if (input.at_end()) {
        print("\n");
        quit_ = true;
        return;
      }
      input.fill(wait ? -1 : 0);
      line = input.next();
      if (!line) {
        if (!wait && !input.at_end()) return;
        continue;
      }
    }
    command(*line);
  }
}

void Monitor::pause() {
  if (stopped_ || quit_) return;
  stop("stopped by the Pause key");
  prompt();
}

void Monitor::stop(const std::string &why) {
  stopped_ = true;
  temp_break_.reset();
  print(why + "\n" + instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

// ---------------------------------------------------------------------------
// Running

bool Monitor::fast() const {
  if (trace_ != nullptr || temp_break_) return false;
  return std::none_of(points_.begin(), points_.end(),
                      [](const Point &p) { return p.kind != PointKind::VOID; });
}

// The session may hold a frame back (a disk transfer that waits): it is over at once, as Session::frame's is.
bool Monitor::begin_frame(uint32_t now_ms) {
  frame_now_ = now_ms;
  if (!session_.start_frame(now_ms)) {
    frames_done_++;
    last_ = {0, RISC_Stop::REQUESTED};
    pending_now_ = frame_now_ + FRAME_MS;
    return false;
  }
  in_frame_ = true;
  left_ = session_.frame_budget();
  idle_left_ = RISC_IDLE_BUDGET;
  executed_ = 0;
  return true;
}

void Monitor::end_frame(RISC_RunResult result) {
  in_frame_ = false;
  frames_done_++;
  last_ = result;
  pending_now_ = frame_now_ + FRAME_MS;
  session_.end_frame();
}

bool Monitor::fetchable(uint32_t pc) const {
  return pc < risc_get_mem_size(risc_) / 4 || pc - ROM_START / 4 < ROM_WORDS;
}

uint32_t Monitor::fetch(uint32_t pc) const {
  if (pc < risc_get_mem_size(risc_) / 4) return risc_read_ram(risc_)[pc];
  return risc_get_rom(risc_)[pc - ROM_START / 4];
}

std::string Monitor::instruction_line(uint32_t pc) const {
  if (!fetchable(pc)) return hex8(pc * 4) + "  --------  (outside memory)";
  uint32_t ir = fetch(pc);
  return hex8(pc * 4) + "  " + hex8(ir) + "  " + risc_disassemble(ir, pc * 4);
}

// The same run as Session::frame: whole runs on the machine's engine, a branch into the void going on.
void Monitor::run_fast() {
  bool catch_void =
      std::any_of(points_.begin(), points_.end(), [](const Point &p) { return p.kind == PointKind::VOID; });
  while (left_ > 0) {
    RISC_RunResult run = risc_run(risc_, static_cast<int>(left_));
    if (run.executed > 0) skip_break_ = false;
    left_ -= run.executed;
    executed_ += run.executed;
    // A replayed frame runs exactly its recorded instructions, whatever ends a run on the way.
    if (session_.replaying() && left_ > 0 && run.executed > 0) continue;
    if (run.reason != RISC_Stop::VOID) {
      end_frame({executed_, run.reason});
      return;
    }
    idle_left_ = RISC_IDLE_BUDGET;  // the next run starts with a full idle budget
    const bool over = left_ == 0 || run.executed == 0;
    if (over) end_frame({executed_, RISC_Stop::VOID});
    if (catch_void) {
      for (Point &p : points_) {
        if (p.kind == PointKind::VOID) p.hits++;
      }
      stop("stopped: branched into the void; the processor was reset");
      return;
    }
    if (over) return;
  }
}

Monitor::Step Monitor::step_one(bool check_break, std::string *report) {
  const RISC_CpuState before = risc_get_cpu_state(risc_);
  const uint32_t pc = before.PC;
  if (check_break && !skip_break_) {
    if (temp_break_ && *temp_break_ == pc) {
      stop("stopped after the call");
      return Step::STOPPED;
    }
    for (Point &p : points_) {
      if (p.kind == PointKind::BREAK && p.address / 4 == pc) {
        p.hits++;
        stop("stopped at breakpoint " + std::to_string(p.number) + ", " + hex8(p.address));
        return Step::STOPPED;
      }
    }
  }
  skip_break_ = false;

  // What the instruction will do that the monitor must know: a store for the
  // watchpoints, an idle poll for the frame's idle count.
  const bool known = fetchable(pc);
  const uint32_t ir = known ? fetch(pc) : 0;
  bool store = false, byte = false, idle_poll = false;
  uint32_t address = 0;
  if (known && is_memory(ir)) {
    address = before.R[ir_b(ir)] + ir_offset(ir);
    store = ir_u(ir);
    byte = ir_v(ir);
    idle_poll = !store &&
                (address == RISC_IO_TIMER || (address == RISC_IO_MOUSE && risc_keyboard_queued(risc_) == 0));
  }

  RISC_RunResult run = risc_run(risc_, 1);
  const bool exact = session_.replaying();  // a replayed frame ends only with its recorded instructions
  if (run.executed == 0 && exact) run = risc_run(risc_, 1);
  if (run.executed == 0) {  // a stop that was asked for before the instruction
    end_frame({executed_, RISC_Stop::REQUESTED});
    return Step::FRAME_ENDED;
  }
  left_--;
  executed_++;
  if (trace_ != nullptr || report != nullptr) {
    std::string line = run.reason == RISC_Stop::VOID
                           ? hex8(pc * 4) + "  --------  (outside memory)"
                           : hex8(pc * 4) + "  " + hex8(ir) + "  " + risc_disassemble(ir, pc * 4);
    if (trace_ != nullptr) fprintf(trace_, "%s\n", line.c_str());
    if (report != nullptr) {
      std::string changed = changes(before, risc_get_cpu_state(risc_));
      if (run.reason == RISC_Stop::VOID) {
        *report = line + "  branched into the void; the processor was reset";
      } else {
        *report = changed.empty() ? line : pad(line, 47) + changed;
      }
    }
  }

  if (run.reason == RISC_Stop::VOID) {
    idle_left_ = RISC_IDLE_BUDGET;
  } else if (idle_poll && idle_left_ > 0) {
    idle_left_--;
  }
  Step result = Step::DONE;
  if (run.reason == RISC_Stop::REQUESTED && !(exact && left_ > 0)) {
    end_frame({executed_, RISC_Stop::REQUESTED});
    result = Step::FRAME_ENDED;
  } else if (run.reason != RISC_Stop::VOID && idle_left_ == 0 && !exact) {
    end_frame({executed_, RISC_Stop::IDLE});
    result = Step::FRAME_ENDED;
  } else if (left_ == 0) {
    end_frame({executed_, run.reason == RISC_Stop::VOID ? RISC_Stop::VOID : RISC_Stop::BUDGET});
    result = Step::FRAME_ENDED;
  }

  std::string why;
  if (store && run.reason != RISC_Stop::VOID) {
    // A word store in RAM writes the aligned word; an I/O register gets the address as it is.
    uint64_t lo = !byte && address < risc_get_mem_size(risc_) ? address & ~3u : address;
    uint64_t hi = lo + (byte ? 1 : 4);
    for (Point &p : points_) {
      if (p.kind == PointKind::WATCH && lo < uint64_t{p.address} + p.length && p.address < hi) {
        p.hits++;
        if (why.empty()) {
          why = "stopped by watchpoint " + std::to_string(p.number) + ": " + (byte ? "STB" : "STW") + " at " +
                hex8(pc * 4) + " stored " + (byte ? hex2(before.R[ir_a(ir)]) : hex8(before.R[ir_a(ir)])) +
                " to " + hex8(address);
        }
      }
    }
  }
  if (why.empty() && run.reason == RISC_Stop::VOID) {
    for (Point &p : points_) {
      if (p.kind == PointKind::VOID) {
        p.hits++;
        why = "stopped: branched into the void at " + hex8(pc * 4) + "; the processor was reset";
      }
    }
  }
  if (!why.empty()) {
    if (report != nullptr && !report->empty()) print(*report + "\n");
    if (report != nullptr) report->clear();
    stop(why);
    return Step::STOPPED;
  }
  return result;
}

void Monitor::run_stepping() {
  RISC_Engine engine = risc_get_engine(risc_);
  risc_set_engine(risc_, RISC_Engine::REFERENCE);
  while (in_frame_ && !stopped_) step_one(true, nullptr);
  risc_set_engine(risc_, engine);
  sync_progress();
}

// Runs of one instruction each start with a full idle budget: the state record gets what one run would have
// left.
void Monitor::sync_progress() {
  RISC_State s = risc_get_state(risc_);
  s.progress = idle_left_;
  risc_set_state(risc_, s, nullptr);
}

MonitorFrame Monitor::frame(uint32_t now_ms) {
  const bool was_stopped = stopped_;
  if (stopped_ && !in_frame_) pending_now_ = now_ms;
  if (!stopped_ && !quit_ && (in_frame_ || begin_frame(now_ms))) {
    if (fast() && idle_left_ == RISC_IDLE_BUDGET) {
      run_fast();
    } else {
      run_stepping();
    }
    if (stopped_ && !was_stopped) prompt();
  }
  MonitorFrame f;
  f.frames_done = frames_done_;
  f.last = last_;
  f.stopped = stopped_;
  frames_done_ = 0;
  return f;
}

// ---------------------------------------------------------------------------
// Looking without touching

std::optional<uint32_t> Monitor::peek(uint32_t address) const {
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
  std::string text = "Numbers are hexadecimal, with or without 0x. Commands wait while the guest runs.\n";
  for (const CommandSpec &c : commands()) {
    text += "  " + pad(std::string(c.name) + " " + c.arguments, 22) + c.help + "\n";
  }
  print(text);
}

void Monitor::do_regs(const std::vector<std::string> &) {
  RISC_CpuState s = risc_get_cpu_state(risc_);
  char line[96];
  snprintf(line, sizeof line, "PC  %08X   H   %08X   Z %d  N %d  C %d  V %d\n", s.PC * 4, s.H, s.Z, s.N, s.C,
           s.V);
  std::string text = line;
  for (size_t i = 0; i < s.R.size(); i += 4) {
    snprintf(line, sizeof line, "R%-2zu %08X   R%-2zu %08X   R%-2zu %08X   R%-2zu %08X\n", i, s.R[i], i + 1,
             s.R[i + 1], i + 2, s.R[i + 2], i + 3, s.R[i + 3]);
    text += line;
  }
  print(text);
}

void Monitor::do_set(const std::vector<std::string> &args) {
  if (args.size() != 2) return print("set REG VALUE, e.g. set R1 1F\n");
  std::optional<uint32_t> v = parse_hex(args[1]);
  if (!v) return print("not a hexadecimal number: " + args[1] + "\n");
  RISC_CpuState s = risc_get_cpu_state(risc_);
  std::string reg = lower(args[0]);
  bool *flag = reg == "z" ? &s.Z : reg == "n" ? &s.N : reg == "c" ? &s.C : reg == "v" ? &s.V : nullptr;
  if (flag != nullptr) {
    if (*v > 1) return print("a flag is 0 or 1\n");
    *flag = *v == 1;
  } else if (reg == "pc") {
    if (*v % 4 != 0) return print("the PC holds a word address: " + hex8(*v) + " is not a multiple of 4\n");
    s.PC = *v / 4;
    skip_break_ = true;
    temp_break_.reset();
  } else if (reg == "h") {
    s.H = *v;
  } else if (reg.size() >= 2 && reg[0] == 'r' &&
             reg.find_first_not_of("0123456789", 1) == std::string::npos && reg.size() <= 3 &&
             std::stoi(reg.substr(1)) < 16) {
    s.R[static_cast<size_t>(std::stoi(reg.substr(1)))] = *v;
  } else {
    return print("no register " + args[0] + " (R0 to R15, PC, H, Z, N, C, V)\n");
  }
  risc_set_cpu_state(risc_, s);
  print(args[0] + " = " + hex8(*v) + "\n");
}

void Monitor::do_step(const std::vector<std::string> &args) {
  uint32_t n = 1;
  if (!args.empty()) {
    std::optional<uint32_t> v = parse_hex(args[0]);
    if (!v || *v == 0) return print("step N: N is a hexadecimal count above 0\n");
    n = *v;
  }
  RISC_Engine engine = risc_get_engine(risc_);
  risc_set_engine(risc_, RISC_Engine::REFERENCE);
  bool stopped_early = false;
  for (uint32_t i = 0; i < n && !stopped_early; i++) {
    if (!in_frame_ && !begin_frame(pending_now_)) {
      print("the guest waits for the SD card: the frame did not run\n");
      break;
    }
    std::string report;
    stopped_early = step_one(i > 0, &report) == Step::STOPPED;
    if (!report.empty()) print(report + "\n");
  }
  risc_set_engine(risc_, engine);
  sync_progress();
}

void Monitor::do_next(const std::vector<std::string> &args) {
  if (!args.empty()) return print("next takes no arguments\n");
  uint32_t pc = risc_get_cpu_state(risc_).PC;
  if (!fetchable(pc) || !is_call(fetch(pc))) return do_step({});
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
  std::optional<uint32_t> a = args.size() == 1 ? parse_hex(args[0]) : std::nullopt;
  if (!a) return print("break ADDR, a hexadecimal byte address\n");
  if (*a % 4 != 0) return print("instructions are words: " + hex8(*a) + " is not a multiple of 4\n");
  points_.push_back({next_number_++, PointKind::BREAK, *a, 4});
  print("breakpoint " + std::to_string(points_.back().number) + " at " + hex8(*a) + "\n");
}

void Monitor::do_watch(const std::vector<std::string> &args) {
  std::optional<uint32_t> a = !args.empty() && args.size() <= 2 ? parse_hex(args[0]) : std::nullopt;
  std::optional<uint32_t> len = args.size() == 2 ? parse_hex(args[1]) : std::optional<uint32_t>(4);
  if (!a || !len || *len == 0) return print("watch ADDR [LEN], a hexadecimal byte address and length\n");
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
  std::optional<uint32_t> n = args.size() == 1 ? parse_hex(args[0]) : std::nullopt;
  for (auto it = points_.begin(); n && it != points_.end(); ++it) {
    if (static_cast<uint32_t>(it->number) == n.value()) {
      points_.erase(it);
      return print("deleted " + args[0] + "\n");
    }
  }
  print("no breakpoint, watchpoint or catchpoint " + (args.empty() ? "" : args[0]) + "\n");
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
  std::optional<uint32_t> a = !args.empty() && args.size() <= 2 ? parse_hex(args[0]) : std::nullopt;
  std::optional<uint32_t> n = args.size() == 2 ? parse_hex(args[1]) : std::optional<uint32_t>(8);
  if (!a || !n || *n == 0) return print("x ADDR [WORDS], a hexadecimal address and count\n");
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
    text += hex8(line_at) + "  " + pad(hexes, 36) + " " + chars + "\n";
  }
  print(text);
}

void Monitor::do_dis(const std::vector<std::string> &args) {
  uint32_t pc = risc_get_cpu_state(risc_).PC;
  std::optional<uint32_t> a = args.empty() ? std::optional<uint32_t>(pc * 4) : parse_hex(args[0]);
  std::optional<uint32_t> n = args.size() == 2 ? parse_hex(args[1]) : std::optional<uint32_t>(8);
  if (args.size() > 2 || !a || !n || *n == 0)
    return print("dis [ADDR [N]], a hexadecimal address and count\n");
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

void Monitor::do_io(const std::vector<std::string> &) {
  const RISC_State s = risc_get_state(risc_);
  auto row = [&](uint32_t address, std::string_view name, const std::string &note) {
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
    fclose(trace_);
    trace_ = nullptr;
    return print("trace " + trace_name_ + " closed\n");
  }
  if (args.size() != 2 || args[0] != "on") return print("trace on FILE, or trace off\n");
  FILE *f = fopen(args[1].c_str(), "w");
  if (f == nullptr) return print("can't write " + args[1] + ": " + strerror(errno) + "\n");
  if (trace_ != nullptr) fclose(trace_);
  trace_ = f;
  trace_name_ = args[1];
  print("tracing to " + args[1] + "\n");
}

void Monitor::do_save(const std::vector<std::string> &args) {
  if (args.size() != 1) return print("save FILE\n");
  std::string error;
  if (!snapshot_save(parts_, args[0], &error)) return print(error + "\n");
  print("saved " + args[0] + "\n");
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
  in_frame_ = false;
  temp_break_.reset();
  skip_break_ = true;
  print((note.empty() ? "" : note + "\n") + "loaded " + args[0] + "\n" +
        instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

void Monitor::do_reset(const std::vector<std::string> &) {
  risc_reset(risc_);
  skip_break_ = true;
  temp_break_.reset();
  print(instruction_line(risc_get_cpu_state(risc_).PC) + "\n");
}

void Monitor::do_quit(const std::vector<std::string> &) { quit_ = true; }
