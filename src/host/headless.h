// The headless runner's script and what it watches, without the process
// around them (tools/risc-headless.cpp is that).
//
//     std::string error;
//     std::optional<std::vector<ScriptStep>> steps = parse_script(text, &error);   // error: "3: ..."
//     ScriptRunner script(std::move(*steps));
//     SerialWatch serial(session->serial_line(), {"PASS"}, {"FAIL"}, script.serial_waits());
//     risc_set_serial(risc, &serial);
//     for (int frame = 0;; frame++) {
//       if (!script.before_frame(frame, target, &error)) ...   // steps due now, then the keys that fit
//       session->frame(frame * FRAME_MS);
//       if (serial.exit_met() || serial.fail_met()) break;
//     }
//
// A script is one step a line. A line that starts with a number runs in that
// frame at the earliest; every step runs only once the step before it is
// done. Key steps are done once their bytes wait in the runner's queue; every
// other step first waits until the keys before it are in the guest's
// keyboard queue, which takes them sixteen bytes at most at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard.h"
#include "output-file.h"
#include "risc-io.h"
#include "risc.h"
#include "session.h"

// Text with the escapes \n, \r, \t, \\ and \xNN; a backslash before any
// other character stands for that character.
std::string unescape(std::string_view text);

enum class StepKind : uint8_t {
  KEYS,         // keys HEX...: one PS/2 sequence
  KEY,          // key CHORD...: named keys, each pressed and released inside its modifiers
  TYPE,         // type TEXT: typed on a US keyboard
  MOUSE,        // mouse X Y
  BUTTON,       // button N down|up
  CLIPBOARD,    // clipboard TEXT
  WRITE,        // write NAME TEXT: a file in the current directory, through no symbolic link
  RESET,        // reset
  SHOT,         // shot FILE
  WAIT_SERIAL,  // wait serial TEXT
  WAIT_LEDS,    // wait leds VALUE
  WAIT_FRAMES,  // wait frames N
};

struct ScriptStep {
  int line = 0;              // in the script, from 1
  std::optional<int> frame;  // the earliest frame it runs in
  StepKind kind = StepKind::RESET;
  std::vector<std::vector<uint8_t>> keys;  // KEYS, KEY, TYPE: sequences, each queued whole
  std::string text;                        // CLIPBOARD, WRITE, WAIT_SERIAL: the text, unescaped
  std::string name;                        // WRITE, SHOT: the file
  int x = 0, y = 0;                        // MOUSE
  int button = 0;                          // BUTTON: 1 to 3
  bool down = false;                       // BUTTON
  uint32_t value = 0;                      // WAIT_LEDS: 0 to 255; WAIT_FRAMES: the count
};

// The steps of a script, or none with *error = "LINE: what is wrong" for the
// first bad line. Blank lines and lines starting with # are skipped.
std::optional<std::vector<ScriptStep>> parse_script(std::string_view text, std::string *error);

// A byte stream searched for texts in turn: each search starts after the end
// of the match before it, as a person reading the output would.
class TextSequence {
 public:
  explicit TextSequence(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  void add(uint8_t byte);
  size_t matched() const { return matched_; }

 private:
  std::vector<std::string> texts_;
  size_t matched_ = 0;
  std::string window_;  // the last bytes since the last match, fewer than the next text's
};

// Sits between the machine and its serial line (ZURide, a raw serial line or
// none) and sees every byte the guest writes; the line's own behaviour is
// unchanged. Each exit and fail text is looked for in all of the output, so a
// text split over writes or frames counts; the run ends after the write that
// completes the first one (a fail text wins when one write completes both).
class SerialWatch final : public RISC_Serial {
 public:
  SerialWatch(RISC_Serial *line, std::vector<std::string> exit_texts, std::vector<std::string> fail_texts,
              std::vector<std::string> waits);

  uint32_t read_status() override;
  uint32_t read_data() override;
  void write_data(uint32_t value) override;

  // Which text of its list was seen first, or none.
  std::optional<size_t> exit_met() const { return exit_met_; }
  std::optional<size_t> fail_met() const { return fail_met_; }
  size_t waits_met() const { return waits_.matched(); }

 private:
  void pass_on_stop();

  RISC_Serial *line_;
  std::vector<TextSequence> exits_, fails_;
  std::optional<size_t> exit_met_, fail_met_;
  TextSequence waits_;
};

// The guest's LEDs: the --leds lines when asked for, the exit values and the
// script's waits on the low eight bits of every value the guest stores. The
// run ends after the store that shows an exit value.
class LedWatch final : public RISC_LED {
 public:
  LedWatch(bool log, std::vector<uint32_t> exit_values, std::vector<uint32_t> waits)
      : log_(log), exits_(std::move(exit_values)), waits_(std::move(waits)) {}
  void write(uint32_t value) override;

  std::optional<uint32_t> exit_met() const { return exit_met_; }  // the value shown
  size_t waits_met() const { return waits_met_; }

 private:
  bool log_;
  LedLogger logger_;
  std::vector<uint32_t> exits_;
  std::optional<uint32_t> exit_met_;
  std::vector<uint32_t> waits_;
  size_t waits_met_ = 0;
};

// What the steps act on.
struct ScriptTarget {
  RISC *risc = nullptr;
  MemoryClipboard *clipboard = nullptr;
  const SerialWatch *serial = nullptr;  // needed when the script waits for serial text
  const LedWatch *leds = nullptr;       // needed when it waits for LEDs
  std::function<bool(const std::string &path, std::string *error)> shot;
  const KeptFiles *kept = nullptr;  // files no write step may replace
};

class ScriptRunner {
 public:
  explicit ScriptRunner(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}

  // The texts and values the script waits for, in order, for the watches.
  std::vector<std::string> serial_waits() const;
  std::vector<uint32_t> led_waits() const;

  // Runs the steps that are due before frame `frame` runs, then moves the
  // waiting keys that fit into an empty keyboard queue. False with *error
  // ("LINE: ...") when a step fails: a file that can't be written.
  bool before_frame(int64_t frame, const ScriptTarget &target, std::string *error);
  // Every step has run and every key is in the guest's queue.
  bool done() const { return next_ == steps_.size() && keys_.empty(); }
  // The sequences waiting for room in the guest's queue, which a snapshot keeps.
  std::deque<std::vector<uint8_t>> &pending_keys() { return keys_; }

 private:
  std::vector<ScriptStep> steps_;
  size_t next_ = 0;
  std::optional<int64_t> wait_started_;  // the frame the current wait began in
  size_t serial_waits_done_ = 0, led_waits_done_ = 0;
  std::deque<std::vector<uint8_t>> keys_;  // sequences waiting for room in the guest's queue
};

// The clock register's value at a time given as seconds since
// 1970-01-01T00:00:00 (in the guest's own time zone).
uint32_t clock_at(int64_t seconds);
