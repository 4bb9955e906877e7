// The monitor's way back: its commands put the machine back as it stood at
// an earlier instruction, by running the frames the session keeps forward
// from the snapshot before it (Session::travel_to). reverse-next and
// reverse-continue first look at the stretch they go back over with a step
// hook of their own, a snapshot's stretch at a time.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor.h"
#include "risc-ops.h"

namespace {

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Sees every instruction run from the snapshot on and says where each stands.
class Scan : public RISC_StepHook {
 public:
  explicit Scan(uint64_t start) : position_(start) {}
  bool before_step(uint32_t pc) override {
    at(position_, pc);
    position_++;
    return false;
  }
  bool stored(uint32_t address, uint32_t, uint32_t bytes) override {
    store(position_, address, bytes);  // the position after the storing instruction
    return false;
  }
  bool after_step(uint32_t pc, bool into_void) override {
    done(pc, into_void);
    return false;
  }

 protected:
  virtual void at(uint64_t position, uint32_t pc) = 0;
  virtual void store(uint64_t, uint32_t, uint32_t) {}
  virtual void done(uint32_t, bool) {}

 private:
  uint64_t position_;
};

}  // namespace

void Monitor::travel(uint64_t position, const std::string &what) {
  std::string error;
  if (!session_.travel_to(position, &error)) return print(error + "\n");
  // Going on runs the instruction at the PC first, without stopping at it again.
  skip_break_ = true;
  temp_break_.reset();
  stop(what + ": instruction " + std::to_string(position) + ", frame " +
       std::to_string(session_.timeline_frame()));
}

void Monitor::do_reverse_step(const std::vector<std::string> &args) {
  uint64_t n = 1;
  if (args.size() > 1) return print("reverse-step [N]\n");
  if (!args.empty()) {
    std::string error;
    std::optional<uint32_t> v = value(args[0], &error);
    if (!v) return print(error + "\n");
    if (*v == 0) return print("reverse-step N: N is a count above 0\n");
    n = *v;
  }
  if (session_.history() == nullptr) return print("this run keeps no way back\n");
  const uint64_t now = session_.position();
  if (now < n || now - n < session_.oldest_position()) {
    return print("only " + std::to_string(now - session_.oldest_position()) +
                 " instructions back are kept (from instruction " +
                 std::to_string(session_.oldest_position()) + ")\n");
  }
  travel(now - n, "back");
}

void Monitor::do_goto_frame(const std::vector<std::string> &args) {
  if (args.size() != 1) return print("goto-frame N\n");
  std::string error;
  std::optional<uint32_t> v = value(args[0], &error);
  if (!v) return print(error + "\n");
  if (session_.history() == nullptr) return print("this run keeps no way back\n");
  if (*v < session_.oldest_frame()) {
    return print("frame " + std::to_string(*v) + " is before the oldest frame kept, frame " +
                 std::to_string(session_.oldest_frame()) + "\n");
  }
  std::optional<uint64_t> at = session_.frame_position(*v);
  if (!at) return print("frame " + std::to_string(*v) + " has not run yet\n");
  travel(*at, "at frame " + std::to_string(*v));
}

// The last instruction before this one at this call's depth or above: one
// back, or, when a call returned to here, back to that call.
void Monitor::do_reverse_next(const std::vector<std::string> &args) {
  if (!args.empty()) return print("reverse-next takes no arguments\n");
  if (session_.history() == nullptr) return print("this run keeps no way back\n");
  const uint64_t now = session_.position();
  if (now == session_.oldest_position()) return print("no instruction before this one is kept\n");

  class Depths : public Scan {
   public:
    Depths(uint64_t start, RISC *risc) : Scan(start), risc_(risc) {}
    std::map<int, uint64_t> last;  // by depth, the last position at it
    int depth = 0;

   protected:
    void at(uint64_t position, uint32_t pc) override {
      last[depth] = position;
      ir_ = risc_fetch(risc_, pc);
    }
    void done(uint32_t pc, bool into_void) override {
      if (into_void || !ir_ || !ir_p(*ir_) || !ir_q(*ir_)) return;
      const bool taken = risc_get_cpu_state(risc_).PC != pc + 1;
      if (!taken) return;
      if (ir_v(*ir_)) {
        depth++;  // a call
      } else if (!ir_u(*ir_) && (*ir_ & 15) == 15) {
        depth--;  // a return through the link register
      }
    }

   private:
    RISC *risc_;
    std::optional<uint32_t> ir_;
  };

  // From the snapshot before this instruction, then from earlier ones, until one's stretch holds it.
  std::optional<uint64_t> latest = now - 1;
  for (;;) {
    std::string error;
    std::optional<uint64_t> from = session_.travel_start(now, latest);
    if (!from) return print("no instruction before this one is kept\n");
    Depths scan(*from, risc_);
    if (!session_.travel_to(now, &error, &scan, latest)) return print(error + "\n");
    std::optional<uint64_t> found;
    for (const auto &[d, p] : scan.last) {
      if (d <= scan.depth && p < now && (!found || p > *found)) found = p;
    }
    if (found) return travel(*found, "back");
    if (*from == session_.oldest_position() || *from == 0) {
      return travel(*from, "back to the oldest instruction kept");
    }
    latest = *from - 1;
  }
}

void Monitor::do_reverse_continue(const std::vector<std::string> &args) {
  if (!args.empty()) return print("reverse-continue takes no arguments\n");
  if (session_.history() == nullptr) return print("this run keeps no way back\n");
  const uint64_t now = session_.position();

  class Hits : public Scan {
   public:
    Hits(uint64_t start, const std::vector<Point> &points, uint64_t before)
        : Scan(start), points_(points), before_(before) {}
    std::optional<uint64_t> last;
    std::string what;

   protected:
    void at(uint64_t position, uint32_t pc) override {
      if (position >= before_) return;
      for (const Point &p : points_) {
        if (p.kind == PointKind::BREAK && p.address / 4 == pc) {
          last = position;
          what = "back at breakpoint " + std::to_string(p.number);
        }
      }
    }
    void store(uint64_t position, uint32_t address, uint32_t bytes) override {
      if (position >= before_) return;
      const uint64_t lo = address & (bytes == 4 ? ~3u : ~0u), hi = lo + bytes;
      for (const Point &p : points_) {
        if (p.kind == PointKind::WATCH && lo < uint64_t{p.address} + p.length && p.address < hi) {
          last = position;
          what = "back after a store to watchpoint " + std::to_string(p.number) + ", at " + hex(address);
        }
      }
    }

   private:
    const std::vector<Point> &points_;
    uint64_t before_;
  };

  uint64_t hi = now;
  std::optional<uint64_t> latest = now == 0 ? std::nullopt : std::optional<uint64_t>(now - 1);
  while (hi > session_.oldest_position() && latest) {
    std::string error;
    std::optional<uint64_t> from = session_.travel_start(hi, latest);
    if (!from) break;
    Hits scan(*from, points_, now);
    if (!session_.travel_to(hi, &error, &scan, latest)) return print(error + "\n");
    if (scan.last) return travel(*scan.last, scan.what);
    hi = *from;
    latest = hi == 0 ? std::nullopt : std::optional<uint64_t>(hi - 1);
  }
  travel(session_.oldest_position(), "no breakpoint or watchpoint was hit since the oldest instruction kept");
}
