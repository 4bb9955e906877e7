// Snapshot files into a fresh machine with all its devices. Every input is
// tried as it is, and with its length and checksum made right so that the
// fuzzer's changes reach the sections. A refused snapshot must say why and
// leave the machine and its devices as they were; a taken one must give a
// machine that runs.
#include "snapshot.h"

#include <string>

#include "fuzz-input.h"
#include "snapshot-rig.h"

namespace {

void try_file(const std::string &bytes) {
  clear_dir(".");
  SnapshotRig rig;
  Snapshot before, s;
  std::string error, note;
  fuzz_check(snapshot_capture(rig.parts(), &before, &error), "the rig can't be captured");
  SnapshotLoad how;
  how.force = true;  // the image's identity is one more field to get past
  bool taken = snapshot_decode(bytes, &s, &error) && snapshot_restore(rig.parts(), s, how, &error, &note);
  if (!taken) {
    fuzz_check(!error.empty(), "a snapshot refused without a message");
    Snapshot after;
    fuzz_check(snapshot_capture(rig.parts(), &after, &error), "the rig can't be captured");
    fuzz_check(after == before, "a refused snapshot changed the machine");
    return;
  }
  Snapshot taken_state;
  fuzz_check(snapshot_capture(rig.parts(), &taken_state, &error), "a loaded machine can't be captured");
  fuzz_check(taken_state.ram == s.ram, "the RAM is not the snapshot's");
  fuzz_check(taken_state.state.PC == s.state.PC, "the PC is not the snapshot's");
  for (int i = 0; i < 4; i++) risc_run(rig.risc, 5000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool in_scratch = (enter_scratch_dir("fuzz-snapshot"), true);
  (void)in_scratch;
  try_as_is_and_resealed(data, size, try_file);
  return 0;
}

// A snapshot may announce a clipboard put of any size, as a guest may: an
// allocation that can't be had is refused, as the device is written to expect.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=256:allocator_may_return_null=1";
}
