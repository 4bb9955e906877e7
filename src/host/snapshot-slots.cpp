/*
 * Finds an image's numbered snapshots by listing its directory, so gaps in the numbers do not
 * matter; the next free and newest slots both come from the last entry of that sorted list.
 */
#include "snapshot-slots.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

std::string slot_path(const std::string &base, int slot) {
  return base + "." + std::to_string(slot) + ".state";
}

std::vector<int> existing_slots(const std::string &base) {
  const size_t slash = base.rfind('/');
  // For "/disk.img" the slash is at 0, and the text before it is empty, so the root is named
  // outright.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? base : base.substr(slash + 1)) + ".";
  std::vector<int> slots;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return slots;
  while (const dirent *e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".state")) continue;
    // The 6 is the length of ".state": "disk.img.12.state" leaves "12".
    std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - 6);
    // A leading zero is refused because slot_path would turn "007" into "7", another file. Six
    // digits keep stoi in range.
    if (number.empty() || number.size() > 6 || number[0] == '0' ||
        !std::all_of(number.begin(), number.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    const int slot = std::stoi(std::string(number));
    struct stat st;
    if (stat(slot_path(base, slot).c_str(), &st) == 0 && S_ISREG(st.st_mode)) slots.push_back(slot);
  }
  closedir(d);
  std::sort(slots.begin(), slots.end());
  return slots;
}

int next_free_slot(const std::string &base) {
  std::vector<int> slots = existing_slots(base);
  if (slots.empty()) return 1;
  return slots.back() < MAX_SLOT ? slots.back() + 1 : 0;
}

int newest_slot(const std::string &base) {
  std::vector<int> slots = existing_slots(base);
  return slots.empty() ? 0 : slots.back();
}
