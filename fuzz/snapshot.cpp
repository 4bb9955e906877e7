// Snapshot files into a fresh machine with all its devices. Every input is
// tried as it is, and with its length and checksum made right so that the
// fuzzer's changes reach the sections. A refused snapshot must say why and
// leave the machine and its devices as they were; a taken one must give a
// machine that runs.
#include "snapshot.h"

#include <zlib.h>

#include <string>

#include "fuzz-input.h"
#include "snapshot-rig.h"

namespace {

constexpr size_t HEADER = 24;

void reseal(std::string &file) {
  uint64_t len = file.size() - HEADER;
  for (int i = 0; i < 8; i++) file[12 + i] = static_cast<char>(len >> (8 * i));
  uint32_t crc =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef *>(file.data() + HEADER), len));
  for (int i = 0; i < 4; i++) file[20 + i] = static_cast<char>(crc >> (8 * i));
}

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
  std::string bytes(reinterpret_cast<const char *>(data), size);
  try_file(bytes);
  if (bytes.size() >= HEADER) {
    reseal(bytes);
    try_file(bytes);
  }
  return 0;
}

// A snapshot may announce a clipboard put of any size, as a guest may: an
// allocation that can't be had is refused, as the device is written to expect.
extern "C" const char *__asan_default_options() {
  return "max_allocation_size_mb=256:allocator_may_return_null=1";
}
