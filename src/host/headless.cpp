/*
 * Parses a step script and plays it against the machine frame by frame, while two watches look at
 * the guest's serial output and LEDs. parse_script checks every line and encodes all keys to bytes
 * up front, so a bad step is reported before any step runs. ScriptRunner then walks the steps in
 * order and keeps its place between frames. Its wait lists must be the ones the watches are built
 * with, because before_frame compares the watches' counts of met waits with its own counts of
 * finished ones. Exit and fail conditions end the run through request_stop, not through the
 * script.
 */
#include "headless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host-output.h"
#include "sdl-ps2.h"
#include "session-options.h"

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for that before they
// combine two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at runs of spaces and tabs, so no word is empty and callers may read its first character
// unchecked. The views point into text, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: std::tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<int> whole_int(std::string_view text, int min, int max) {
  // The scanner takes a C string, and a view needn't end in a NUL, hence the copy.
  return scan_whole_int(std::string(text).c_str(), min, max);
}

// The modifiers a chord may hold down around its key.
constexpr const char *modifier_names[] = {"shift", "lshift", "rshift", "ctrl", "lctrl", "rctrl",
                                          "alt",   "lalt",   "ralt",   "gui",  "lgui",  "rgui"};

bool is_modifier(std::string_view name) {
  for (const char *m : modifier_names) {
    if (equal_folded(name, m)) return true;
  }
  return false;
}

// "ctrl+shift+Up": the modifiers go down in order, the key goes down and up,
// the modifiers come up in reverse; every transition is a sequence of its own.
bool chord_keys(std::string_view chord, std::vector<std::vector<uint8_t>> *keys, std::string *error) {
  std::vector<int> modifiers;
  // The search starts at index 1, so a + in front counts as the key itself: ctrl++ splits into the
  // modifier ctrl and the key name +. A prefix that is no modifier ends the loop, and the whole
  // remainder is looked up as a key.
  for (size_t plus; (plus = chord.find('+', 1)) != std::string_view::npos && plus + 1 < chord.size();) {
    if (!is_modifier(chord.substr(0, plus))) break;
    int scancode = 0;
    ps2_key_named(chord.substr(0, plus), &scancode);
    modifiers.push_back(scancode);
    chord.remove_prefix(plus + 1);
  }
  int key = 0;
  if (!ps2_key_named(chord, &key)) {
    *error = "key: unknown key \"" + printable_name(chord) + "\"";
    return false;
  }
  Ps2Shift shift;
  for (int m : modifiers) {
    shift.left = shift.left || m == HID_LSHIFT;
    shift.right = shift.right || m == HID_RSHIFT;
  }
  auto send = [&](int scancode, bool make, Ps2Shift held) {
    uint8_t bytes[8];
    int n = ps2_encode(scancode, make, held, bytes);
    if (n > 0) keys->emplace_back(bytes, bytes + n);
  };
  // Grows as the modifiers go down, so each press is encoded with only the shifts pressed before
  // it.
  Ps2Shift held;
  for (int m : modifiers) {
    send(m, true, held);
    held.left = held.left || m == HID_LSHIFT;
    held.right = held.right || m == HID_RSHIFT;
  }
  send(key, true, shift);
  send(key, false, shift);
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) send(*m, false, held);
  return true;
}

std::string shown_byte(char c) {
  char buf[8];
  // A space, a control byte or a byte above 126 comes out as hex, so a space shows as \x20 in an
  // error message.
  if (c > ' ' && c < 127) {
    snprintf(buf, sizeof buf, "%c", c);
  } else {
    snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
  }
  return buf;
}

// No absolute path and no ".." component, as for ZURide's jobs.
bool inside_current_directory(const std::string &path) {
  // Compares whole components: a/../b is refused at its second one, while a/..b passes. An empty
  // name is refused too.
  if (path.empty() || path[0] == '/') return false;
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Writes a write step's file: no symbolic link on the way is followed, and
// no file the run holds (the disk image, a serial file) is replaced.
bool write_step_file(const std::string &name, const std::string &text, const KeptFiles *kept,
                     std::string *why) {
  // Looks at each leading part and then the name itself: a, a/b and a/b/c for a/b/c. The last pass
  // has slash at npos, which makes substr give the whole name. A part that doesn't exist is no
  // link, so a failing lstat isn't an error here.
  for (size_t slash = 0; slash != std::string::npos;) {
    slash = name.find('/', slash + 1);
    struct stat st;
    if (lstat(name.substr(0, slash).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      *why = "a symbolic link, not followed";
      return false;
    }
  }
  OutputFile out;
  if (!out.open(name, kept, OutputUse::WHOLE, why)) return false;
  // write may take fewer bytes than offered, so the loop resumes at done. An interrupted call is
  // repeated, and a result of 0 is reported as EIO because it sets no errno. Any failure returns
  // before commit.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(out.fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = strerror(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return out.commit(why);
}

// One step from the words after its frame; false with *error when it is bad.
bool parse_step(std::string_view kind, std::string_view arg, ScriptStep *s, std::string *error) {
  // Steps with separate operands use args; those that carry free text read arg itself, so that the
  // blanks in the text survive.
  const std::vector<std::string_view> args = words(arg);
  if (kind == "keys") {
    s->kind = StepKind::KEYS;
    std::vector<uint8_t> bytes;
    for (std::string_view w : args) {
      // One or two digits make a byte: 5 gives 5, and F0 gives 15 * 16 + 0 = 240. For one digit lo
      // is 0, so that it passes the sign test.
      int hi = hex_digit(w[0]), lo = w.size() == 2 ? hex_digit(w[1]) : 0;
      if (w.size() > 2 || hi < 0 || lo < 0) {
        *error = "keys: \"" + printable_name(w) + "\" is not a hex byte";
        return false;
      }
      bytes.push_back(static_cast<uint8_t>(w.size() == 2 ? hi * 16 + lo : hi));
    }
    // before_frame queues at most 16 bytes at a time and never splits a sequence, so a longer one
    // would block the keys behind it for good.
    if (bytes.empty() || bytes.size() > 16) {
      *error = "keys: one sequence of 1 to 16 bytes";
      return false;
    }
    s->keys.push_back(bytes);
  } else if (kind == "key") {
    s->kind = StepKind::KEY;
    if (args.empty()) {
      *error = "key: expected a key name, e.g. Enter or ctrl+v";
      return false;
    }
    for (std::string_view chord : args) {
      if (!chord_keys(chord, &s->keys, error)) return false;
    }
  } else if (kind == "type") {
    s->kind = StepKind::TYPE;
    // Each character becomes its own sequence, so a long text can be spread over frames between
    // characters but not inside one.
    for (char c : unescape(arg)) {
      uint8_t bytes[8];
      int n = ps2_type(c, bytes);
      if (n == 0) {
        *error = "type: no key types \"" + shown_byte(c) + "\"";
        return false;
      }
      s->keys.emplace_back(bytes, bytes + n);
    }
  } else if (kind == "mouse") {
    s->kind = StepKind::MOUSE;
    // The word count is tested before args is indexed; a wrong count leaves x and y empty and ends
    // in the same error as a bad number.
    std::optional<int> x = args.size() == 2 ? whole_int(args[0], 0, 4095) : std::nullopt;
    std::optional<int> y = args.size() == 2 ? whole_int(args[1], 0, 4095) : std::nullopt;
    if (!x || !y) {
      *error = "mouse: expected X Y, each 0 to 4095";
      return false;
    }
    s->x = *x;
    s->y = *y;
  } else if (kind == "button") {
    s->kind = StepKind::BUTTON;
    std::optional<int> n = args.size() == 2 ? whole_int(args[0], 1, 3) : std::nullopt;
    if (!n || (args[1] != "down" && args[1] != "up")) {
      *error = "button: expected N down or N up, N 1 to 3";
      return false;
    }
    s->button = *n;
    s->down = args[1] == "down";
  } else if (kind == "clipboard") {
    s->kind = StepKind::CLIPBOARD;
    s->text = unescape(arg);
  } else if (kind == "write") {
    s->kind = StepKind::WRITE;
    // The name ends at the first space and the text is all that follows, further spaces included.
    // With no space the text is empty.
    size_t space = arg.find(' ');
    s->name = std::string(arg.substr(0, space));
    if (s->name.empty()) {
      *error = "write: expected NAME TEXT";
      return false;
    }
    s->text = space == std::string_view::npos ? "" : unescape(arg.substr(space + 1));
    if (!inside_current_directory(s->name)) {
      *error = "write: " + printable_name(s->name) + " is outside the current directory";
      return false;
    }
  } else if (kind == "reset") {
    s->kind = StepKind::RESET;
    if (!args.empty()) {
      *error = "reset: takes nothing after it";
      return false;
    }
  } else if (kind == "shot") {
    s->kind = StepKind::SHOT;
    // The name is the whole argument, inner blanks included; args only serves to refuse a blank
    // one.
    s->name = std::string(arg);
    if (args.empty()) {
      *error = "shot: expected FILE";
      return false;
    }
  } else if (kind == "wait") {
    std::string_view what = args.empty() ? "" : args[0];
    // TEXT is everything after the one blank that ends "serial".
    std::string_view rest = args.empty() ? "" : arg.substr(arg.find_first_not_of(" \t") + what.size());
    // rest still begins with the blank after the first word. Dropping just one means that two
    // spaces before OK make the wanted text start with a space.
    if (!rest.empty()) rest.remove_prefix(1);
    if (what == "serial") {
      s->kind = StepKind::WAIT_SERIAL;
      s->text = unescape(rest);
      if (s->text.empty()) {
        *error = "wait serial: expected TEXT";
        return false;
      }
      // unescape accepts whatever follows a backslash, so a mistyped escape has to be caught in
      // the raw text.
      if (!serial_text(rest)) {
        *error = "wait serial: expected TEXT with only the escapes \\n, \\r, \\t, \\\\ and \\xNN: \"" +
                 printable_name(rest) + "\"";
        return false;
      }
    } else if (what == "leds") {
      s->kind = StepKind::WAIT_LEDS;
      std::optional<uint32_t> v =
          args.size() == 2 ? scan_led_value(std::string(args[1]).c_str()) : std::nullopt;
      if (!v) {
        *error = "wait leds: expected a VALUE of 0 to 255, or 0x00 to 0xFF";
        return false;
      }
      s->value = *v;
    } else if (what == "frames") {
      s->kind = StepKind::WAIT_FRAMES;
      std::optional<int> n = args.size() == 2 ? whole_int(args[1], 0, INT_MAX) : std::nullopt;
      if (!n) {
        *error = "wait frames: expected a number N";
        return false;
      }
      s->value = static_cast<uint32_t>(*n);
    } else {
      *error = "wait: expected serial TEXT, leds VALUE or frames N";
      return false;
    }
  } else {
    *error = "unknown step \"" + printable_name(kind) + "\"";
    return false;
  }
  return true;
}

}  // namespace

// Has no failure case: a lone backslash at the end stays, and \x without two hex digits gives a
// plain x. \x41 gives 4 * 16 + 1 = 65, the letter A.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == 'x' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
        out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
        i += 2;
      } else {
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::vector<ScriptStep>> parse_script(std::string_view text, std::string *error) {
  std::vector<ScriptStep> steps;
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    number++;
    // Without this, a script with CRLF line ends would carry the CR into its last word or text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);

    ScriptStep step;
    step.line = number;
    // Takes the next word off the line but leaves the blank behind it, so the caller decides how
    // many blanks to drop.
    auto word = [&] {
      size_t space = line.find_first_of(" \t");
      std::string_view w = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space);
      return w;
    };
    std::string_view kind = word();
    // A leading digit commits the word to being a frame number: 12x is a bad frame, while -5 is
    // read as a step name. kind can't be empty here, since line starts at a non-blank.
    if (std::isdigit(static_cast<unsigned char>(kind[0]))) {
      step.frame = whole_int(kind, 0, INT_MAX);
      if (!step.frame) {
        *error = std::to_string(number) + ": \"" + printable_name(kind) + "\" is not a frame number";
        return std::nullopt;
      }
      // With nothing after the frame the search gives npos, which min cuts to the line's length;
      // kind then comes out empty and is reported below.
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
      kind = word();
    }
    // The argument is everything after the one blank that ends the kind.
    if (!line.empty()) line.remove_prefix(1);
    std::string why;
    if (kind.empty()) {
      why = "expected a step after the frame";
    } else if (!parse_step(kind, line, &step, &why)) {
    } else {
      // Only a good step continues the loop; the other branches leave their reason in why and fall
      // through to the error.
      steps.push_back(std::move(step));
      continue;
    }
    *error = std::to_string(number) + ": " + why;
    return std::nullopt;
  }
  return steps;
}

// After each byte the last text.size() bytes are compared with the wanted text, so a false start
// loses nothing: looking for aab in aaab, the window goes a, aa, aaa, aab. Once every text is
// matched, bytes are ignored.
void TextSequence::add(uint8_t byte) {
  if (matched_ >= texts_.size()) return;
  const std::string &text = texts_[matched_];
  window_ += static_cast<char>(byte);
  if (window_.size() > text.size()) window_.erase(0, window_.size() - text.size());
  if (window_ == text) {
    matched_++;
    // Keeps the bytes of this match out of the next one: with aba and then ab wanted, abab meets
    // only the first.
    window_.clear();
  }
}

SerialWatch::SerialWatch(RISC_Serial *line, std::vector<std::string> exit_texts,
                         std::vector<std::string> fail_texts, std::vector<std::string> waits)
    : line_(line), waits_(std::move(waits)) {
  // Each exit or fail text gets a sequence of its own, so they are searched independently, whereas
  // waits_ is one sequence whose texts must come in turn.
  for (std::string &t : exit_texts) exits_.emplace_back(std::vector<std::string>{std::move(t)});
  for (std::string &t : fail_texts) fails_.emplace_back(std::vector<std::string>{std::move(t)});
}

// Moves a stop request from the wrapped line to the watch. Each access calls it after the line has
// done its part, so a request raised by that very access is passed on.
void SerialWatch::pass_on_stop() {
  if (line_ != nullptr && line_->take_stop_request()) request_stop();
}

uint32_t SerialWatch::read_status() {
  uint32_t status = line_ != nullptr ? line_->read_status() : 0;
  pass_on_stop();
  return status;
}

uint32_t SerialWatch::read_data() {
  uint32_t data = line_ != nullptr ? line_->read_data() : 0;
  pass_on_stop();
  return data;
}

void SerialWatch::write_data(uint32_t value) {
  if (line_ != nullptr) {
    line_->write_data(value);
    pass_on_stop();
  }
  const uint8_t byte = static_cast<uint8_t>(value);
  // Freezes the outcome: after the first exit or fail text neither list is searched again, while
  // the script's waits go on counting.
  const bool was_met = exit_met_ || fail_met_;
  auto look = [byte](std::vector<TextSequence> &texts, std::optional<size_t> &met) {
    for (size_t i = 0; i < texts.size(); i++) {
      // Every text is fed even after one has matched, as each keeps its own window. If one byte
      // completes several, the lowest index is kept.
      texts[i].add(byte);
      if (!met && texts[i].matched() > 0) met = i;
    }
  };
  if (!was_met) {
    look(fails_, fail_met_);
    if (!fail_met_) look(exits_, exit_met_);
  }
  waits_.add(byte);
  if (!was_met && (exit_met_ || fail_met_)) request_stop();
}

void LedWatch::write(uint32_t value) {
  // The logger gets the full value, the tests below only the low eight bits.
  if (log_) logger_.write(value);
  uint32_t shown = value & 0xFF;
  if (!exit_met_ && std::find(exits_.begin(), exits_.end(), shown) != exits_.end()) {
    exit_met_ = shown;
    request_stop();
  }
  // One store meets at most one wait, so two waits for the same value need two stores.
  if (waits_met_ < waits_.size() && shown == waits_[waits_met_]) waits_met_++;
}

std::vector<std::string> ScriptRunner::serial_waits() const {
  std::vector<std::string> texts;
  for (const ScriptStep &s : steps_) {
    if (s.kind == StepKind::WAIT_SERIAL) texts.push_back(s.text);
  }
  return texts;
}

std::vector<uint32_t> ScriptRunner::led_waits() const {
  std::vector<uint32_t> values;
  for (const ScriptStep &s : steps_) {
    if (s.kind == StepKind::WAIT_LEDS) values.push_back(s.value);
  }
  return values;
}

bool ScriptRunner::before_frame(int64_t frame, const ScriptTarget &t, std::string *error) {
  // Every break or failure leaves next_ on the current step, so the next call takes it up again.
  for (; next_ < steps_.size(); next_++) {
    const ScriptStep &s = steps_[next_];
    // A frame number holds back its own step and all those after it; one already past has no
    // effect.
    if (s.frame && *s.frame > frame) break;
    bool typing = s.kind == StepKind::KEYS || s.kind == StepKind::KEY || s.kind == StepKind::TYPE;
    // keys_ is emptied only at the end of this function, so a mouse step behind newly queued keys
    // runs in the next call at the earliest.
    if (!typing && !keys_.empty()) break;
    bool waiting = false;
    switch (s.kind) {
      case StepKind::KEYS:
      case StepKind::KEY:
      case StepKind::TYPE:
        keys_.insert(keys_.end(), s.keys.begin(), s.keys.end());
        break;
      case StepKind::MOUSE:
        risc_mouse_moved(t.risc, s.x, s.y);
        break;
      case StepKind::BUTTON:
        risc_mouse_button(t.risc, s.button, s.down);
        break;
      case StepKind::CLIPBOARD:
        t.clipboard->text = s.text;
        break;
      case StepKind::WRITE: {
        std::string why;
        if (!write_step_file(s.name, s.text, t.kept, &why)) {
          *error = std::to_string(s.line) + ": can't write " + printable_name(s.name) + ": " + why;
          return false;
        }
        break;
      }
      case StepKind::RESET:
        risc_reset(t.risc);
        break;
      case StepKind::SHOT: {
        std::string why;
        if (!t.shot(s.name, &why)) {
          *error = std::to_string(s.line) + ": " + why;
          return false;
        }
        break;
      }
      case StepKind::WAIT_SERIAL:
      case StepKind::WAIT_LEDS:
      case StepKind::WAIT_FRAMES: {
        // Set when the wait is first reached and cleared when it ends: wait frames 3 reached in
        // frame 10 is over in frame 13, and a count of 0 passes at once.
        if (!wait_started_) wait_started_ = frame;
        if (s.kind == StepKind::WAIT_SERIAL) {
          // The watch counts on its own, so text written before this step was reached still meets
          // it. For the second serial wait the done count is 1, and the wait ends once waits_met()
          // is at least 2.
          waiting = t.serial->waits_met() <= serial_waits_done_;
          if (!waiting) serial_waits_done_++;
        } else if (s.kind == StepKind::WAIT_LEDS) {
          waiting = t.leds->waits_met() <= led_waits_done_;
          if (!waiting) led_waits_done_++;
        } else {
          waiting = frame - *wait_started_ < static_cast<int64_t>(s.value);
        }
        if (!waiting) wait_started_.reset();
        break;
      }
    }
    if (waiting) break;
  }
  // Sequences go in whole, and only once the guest has read what was queued.
  if (risc_keyboard_queued(t.risc) == 0) {
    // Counts the bytes queued in this call: of sequences of 8, 8 and 1 bytes, the first two go in
    // and the third stays for a later call.
    size_t queued = 0;
    while (!keys_.empty() && queued + keys_.front().size() <= 16) {
      risc_keyboard_input(t.risc, keys_.front().data(), static_cast<uint32_t>(keys_.front().size()));
      queued += keys_.front().size();
      keys_.pop_front();
    }
  }
  return true;
}

uint32_t clock_at(int64_t seconds) {
  // The civil date of a day count from 1970-01-01, proleptic Gregorian.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // Days are rounded down, not toward zero, so secs is 0 to 86399 before 1970 too: -1 gives day -1
  // and second 86399, or 23:59:59.
  int64_t secs = seconds - days * 86400;
  // Counts from 0000-03-01, so that a leap day comes last in its year. An era is 400 years, or
  // 146097 days. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
  // January 1970.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  struct tm t {};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(secs / 3600);
  t.tm_min = static_cast<int>(secs / 60 % 60);
  t.tm_sec = static_cast<int>(secs % 60);
  return risc_clock_from_tm(t);
}
