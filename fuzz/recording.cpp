// Recording files replayed on a fresh machine with all its devices. Every
// input is tried as it is, and with its length and checksum made right so that
// the fuzzer's changes reach the sections and the event stream. A refused
// recording must say why in one line; a taken one must encode to the same
// recording again and replay without harm, however far it leaves its path.
#include <algorithm>
#include <string>

#include "fuzz-input.h"
#include "record.h"
#include "snapshot-codec.h"
#include "snapshot-rig.h"

namespace {

constexpr size_t FRAMES = 40;             // replayed of each recording
constexpr uint32_t INSTRUCTIONS = 20000;  // at most, of each frame

void try_file(const std::string &bytes) {
  Recording rec;
  std::string error;
  if (!recording_decode(bytes, &rec, &error)) {
    fuzz_check(!error.empty() && error.find('\n') == std::string::npos, "a refusal is not one line");
    return;
  }
  Recording again;
  fuzz_check(recording_decode(recording_encode(rec), &again, &error),
             "a taken recording encodes to a bad one");
  fuzz_check(again.frames == rec.frames && again.snapshot == rec.snapshot,
             "a taken recording changed on encoding");

  clear_dir(".");
  SnapshotRig rig;
  SnapshotLoad how;
  how.force = true;
  std::string note;
  if (!snapshot_restore(rig.parts(), rec.start, how, &error, &note)) return;
  Replayer replay(std::move(rec));
  SerialTap serial;
  serial.line = &rig.zuride;
  serial.replayer = &replay;
  ClipboardTap clipboard;
  clipboard.clipboard = &rig.clipboard;
  clipboard.replayer = &replay;
  risc_set_serial(rig.risc, &serial);
  risc_set_clipboard(rig.risc, &clipboard);
  for (size_t f = 0; f < FRAMES && !replay.done(); f++) {
    uint32_t left = std::min(replay.begin_frame(rig.risc), INSTRUCTIONS);
    for (int empty = 0; left > 0 && empty < 2;) {
      RISC_RunResult run = risc_run(rig.risc, static_cast<int>(left));
      left -= run.executed;
      empty = run.executed == 0 ? empty + 1 : 0;
    }
    replay.end_frame(rig.risc, rig.disk.get());
  }
  if (replay.divergence()) fuzz_check(!replay.divergence()->what.empty(), "a divergence without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool in_scratch = (enter_scratch_dir("fuzz-recording"), true);
  (void)in_scratch;
  try_as_is_and_resealed(data, size, try_file);
  return 0;
}

// A recording's snapshot may announce a clipboard put of any size, as a guest
// may: an allocation that can't be had is refused, as the device expects.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=256:allocator_may_return_null=1";
}
