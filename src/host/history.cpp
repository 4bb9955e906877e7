/*
 * Keeps a bounded row of machine snapshots plus a journal of overwritten disk sectors, so that a
 * run can go back to an earlier frame. take records the state, note_write saves a sector's old
 * words, before picks a snapshot and restore rolls the disk, machine and RAM back to it.
 */
#include "history.h"

#include <cstring>

void History::take(uint64_t frame, uint64_t position, const SnapshotParts &parts) {
  // Keeps frames strictly rising, which restore relies on.
  if (!snapshots_.empty() && snapshots_.back().frame >= frame) return;
  HistorySnapshot s;
  s.frame = frame;
  s.position = position;
  s.state = risc_get_state(parts.risc);
  const uint32_t *ram = risc_read_ram(parts.risc);
  s.ram.assign(ram, ram + (s.state.mem_size + 3) / 4);
  if (parts.disk != nullptr) s.card = parts.disk->get_protocol();
  if (parts.clipboard != nullptr) s.clipboard = parts.clipboard->get_transfer();
  // An absolute entry number, still valid after old entries are dropped: base 40 with 10 entries
  // gives 50.
  s.journal = journal_base_ + journal_.size();
  snapshots_.push_back(std::move(s));
  while (snapshots_.size() > keep_) snapshots_.pop_front();
  // Writes older than the oldest snapshot can't be undone to any use.
  while (!journal_.empty() && journal_base_ < snapshots_.front().journal) {
    journal_.pop_front();
    journal_base_++;
  }
}

const HistorySnapshot *History::before(uint64_t frame, uint64_t position) const {
  // Newest first, so the closest snapshot within both limits wins.
  for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) {
    if (it->frame <= frame && it->position <= position) return &*it;
  }
  return nullptr;
}

size_t History::bytes() const {
  size_t sum = journal_.size() * sizeof(Undo);
  for (const HistorySnapshot &s : snapshots_) sum += sizeof(s) + s.ram.capacity() * 4;
  return sum;
}

void History::note_write(Disk *disk, uint64_t sector) {
  if (snapshots_.empty()) return;
  // Must run before the sector is overwritten, since the old words are read from the disk.
  Undo u{sector, {}};
  if (!disk->get_sector(sector, &u.words)) return;
  journal_.push_back(u);
}

void History::restore(const HistorySnapshot &snapshot, const SnapshotParts &parts) {
  const HistorySnapshot s = snapshot;  // the deque's entry goes below
  // Undoes the newest write first, so a sector written twice ends with its oldest words.
  while (journal_base_ + journal_.size() > s.journal && !journal_.empty()) {
    if (parts.disk != nullptr) parts.disk->put_sector(journal_.back().sector, journal_.back().words);
    journal_.pop_back();
  }
  while (!snapshots_.empty() && snapshots_.back().frame > s.frame) snapshots_.pop_back();
  RISC_State state = s.state;
  // Nothing of this picture has been drawn: all of it is to be.
  state.damage = {0, state.fb_width - 1, 0, state.fb_height - 1};
  risc_set_state(parts.risc, state, nullptr);
  memcpy(risc_get_ram(parts.risc), s.ram.data(), s.ram.size() * 4);
  if (s.card && parts.disk != nullptr) parts.disk->set_protocol(*s.card, nullptr);
  if (s.clipboard && parts.clipboard != nullptr) parts.clipboard->set_transfer(*s.clipboard, nullptr);
}
