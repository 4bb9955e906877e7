// The way back: snapshots of the machine kept in memory every so many
// frames, and what each sector the guest wrote held before, so that the
// session can put the machine back as it stood at any instruction since the
// oldest snapshot kept, by going back to the snapshot before it and running
// the recorded frames forward from there.
//
//     History history(30, 60);        // 30 snapshots, one every 60 frames: 1800 frames back
//     history.take(0, 0, parts);      // the start
//     ...                             // after each frame the session takes one when it is due
//     const HistorySnapshot *s = history.before(frame, position);
//     history.restore(*s, parts);     // the machine, its card and the sectors written since
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "clipboard.h"
#include "disk.h"
#include "risc-state.h"
#include "risc.h"
#include "snapshot.h"

struct HistorySnapshot {
  uint64_t frame = 0;     // taken as this frame was to begin, before the host's input for it
  uint64_t position = 0;  // instructions run since the history began
  RISC_State state;
  std::vector<uint32_t> ram;
  std::optional<DiskProtocol> card;
  std::optional<ClipboardTransfer> clipboard;
  uint64_t journal = 0;  // sector writes before it
};

class History {
 public:
  History(uint32_t keep, uint32_t every) : keep_(keep), every_(every) {}
  uint32_t keep() const { return keep_; }
  uint32_t every() const { return every_; }

  // A snapshot of now, unless one of that frame is kept; the oldest goes when more than keep are.
  void take(uint64_t frame, uint64_t position, const SnapshotParts &parts);
  // The last snapshot at or before the frame and the position; none when that is before the oldest kept.
  const HistorySnapshot *before(uint64_t frame, uint64_t position) const;
  const HistorySnapshot *oldest() const { return snapshots_.empty() ? nullptr : &snapshots_.front(); }
  size_t snapshots() const { return snapshots_.size(); }
  size_t bytes() const;  // in memory: the snapshots and the sectors' old contents

  // What the sector held, before the guest's write replaces it.
  void note_write(Disk *disk, uint64_t sector);
  // The machine as the snapshot has it, the sectors written since put back,
  // and every later snapshot dropped (running forward takes them again).
  void restore(const HistorySnapshot &snapshot, const SnapshotParts &parts);

 private:
  struct Undo {
    uint64_t sector;
    std::array<uint32_t, 128> words;
  };
  uint32_t keep_, every_;
  std::deque<HistorySnapshot> snapshots_;
  std::deque<Undo> journal_;
  uint64_t journal_base_ = 0;  // writes dropped from the front, older than every snapshot
};
