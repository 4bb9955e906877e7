// The headless runner's script on arbitrary text: the parser names the line
// of every fault, and the steps it takes (those that write files aside) run
// on a machine, frame after frame, queueing only whole key sequences that fit.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz-input.h"
#include "headless.h"
#include "risc.h"

namespace {

RISC *machine = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  machine = risc_new();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  std::optional<std::vector<ScriptStep>> steps = parse_script(text, &error);
  if (!steps) {
    fuzz_check(!error.empty() && std::isdigit(static_cast<unsigned char>(error[0])),
               "the error names its line");
    return 0;
  }
  std::vector<ScriptStep> kept;
  for (const ScriptStep &s : *steps) {
    for (const std::vector<uint8_t> &k : s.keys)
      fuzz_check(!k.empty() && k.size() <= 16, "a sequence that fits");
    fuzz_check(s.line >= 1, "a line number");
    if (s.kind != StepKind::WRITE && s.kind != StepKind::SHOT) kept.push_back(s);
  }
  ScriptRunner runner(std::move(kept));
  SerialWatch serial(nullptr, {}, {}, runner.serial_waits());
  LedWatch leds(false, {}, runner.led_waits());
  MemoryClipboard clipboard;
  ScriptTarget target = {machine, &clipboard, &serial, &leds,
                         [](const std::string &, std::string *) { return true; }};
  while (risc_keyboard_queued(machine) > 0) risc_load_io(machine, RISC_IO_KEYBOARD);
  for (int frame = 0; frame < 64; frame++) {
    fuzz_check(runner.before_frame(frame, target, &error), "a step failed");
    fuzz_check(risc_keyboard_queued(machine) <= 16, "the keyboard queue");
    // The guest reads every other frame's keys, and says something now and then.
    if (frame % 2 == 1) {
      while (risc_keyboard_queued(machine) > 0) risc_load_io(machine, RISC_IO_KEYBOARD);
    }
    if (size > 0) {
      serial.write_data(static_cast<uint32_t>(data[frame % size]));
      leds.write(static_cast<uint32_t>(data[(frame * 7) % size]));
    }
  }
  return 0;
}
