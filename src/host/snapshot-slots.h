// A disk image's numbered snapshots beside it: IMAGE.1.state, IMAGE.2.state,
// ... Saving takes the slot after the highest there is, so nothing is
// overwritten; loading takes the highest, the newest.
//
//     std::string path = slot_path("disk.img", next_free_slot("disk.img"));  // "disk.img.3.state"
//     int newest = newest_slot("disk.img");                                  // 2; 0 for none
#pragma once

#include <string>
#include <vector>

// The largest slot number; a name beyond it is not a slot.
inline constexpr int MAX_SLOT = 999999;

// base: the disk image's path ("risc" without one).
std::string slot_path(const std::string &base, int slot);
// The slots of base that are regular files, in increasing order.
std::vector<int> existing_slots(const std::string &base);
// One past the highest existing slot, 1 for none; 0 when all are taken.
int next_free_slot(const std::string &base);
// The highest existing slot, 0 for none.
int newest_slot(const std::string &base);
