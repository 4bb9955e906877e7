// The code memory and the table of blocks: where each block's code starts,
// which RAM words it was translated from, and dropping blocks when those change.
#include "jit-internal.h"

#if RISC_JIT_X86_64

#include <sys/mman.h>
#include <xbyak/xbyak_util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jit-trace.h"
#include "jit-translator.h"

namespace risc_jit {

namespace {

// Sets or clears the CODE marks of the RAM words a block was translated from.
void mark(RISC_Jit *jit, const Block &b, bool code) {
  for (const auto &[first, count] : b.spans) {
    uint8_t *m = jit->covered + first;
    for (uint32_t i = 0; i < count; i++) m[i] = code ? m[i] | CODE : m[i] & ~CODE;
  }
}

bool empty(const Damage &d) { return d.x1 > d.x2 || d.y1 > d.y2; }

// Takes the UNDAMAGED mark off columns x1..x2 of a framebuffer line.
void unmark_line(RISC_Jit *jit, const RISC *risc, int32_t y, int32_t x1, int32_t x2) {
  uint8_t *m = jit->covered + risc->display_start / 4 + static_cast<uint32_t>(y * risc->fb_width);
  for (int32_t x = x1; x <= x2; x++) m[x] &= ~UNDAMAGED;
}

// Empties the cache: every block and every mark goes.
void reset(RISC_Jit *jit) {
  for (const Block &b : jit->blocks) {
    if (b.pc < jit->mem_words) {
      jit->ram_entry[b.pc] = 0;
      mark(jit, b, false);
    } else {
      jit->rom_entry[b.pc - ROM_PC] = 0;
    }
  }
  for (auto &p : jit->page_blocks) p.clear();
  jit->blocks.clear();
  jit->live_block.clear();
  jit->links_used = 0;
  jit->jump_caches.clear();
  jit->used = RUNTIME_BYTES;
  jit->generation++;
}

}  // namespace

void track_damage(RISC_Jit *jit, const RISC *risc) {
  const Damage was = jit->marked, &now = risc->damage;
  if (now == was) return;
  const bool grew =
      empty(was) || (now.x1 <= was.x1 && now.x2 >= was.x2 && now.y1 <= was.y1 && now.y2 >= was.y2);
  if (!grew) {
    // Smaller (taken by the host): every framebuffer word is marked again first.
    const uint32_t first = risc->display_start / 4;
    const uint32_t words = static_cast<uint32_t>(risc->fb_width * risc->fb_height);
    for (uint32_t w = first; w < first + words && w < jit->mem_words; w++) jit->covered[w] |= UNDAMAGED;
    jit->marked = {risc->fb_width, 0, risc->fb_height, 0};
  }
  if (!empty(now)) {
    const bool from_empty = empty(jit->marked);
    for (int32_t y = now.y1; y <= now.y2; y++) {
      if (from_empty || y < was.y1 || y > was.y2) {
        unmark_line(jit, risc, y, now.x1, now.x2);
      } else if (now.x1 != was.x1 || now.x2 != was.x2) {
        unmark_line(jit, risc, y, now.x1, was.x1 - 1);
        unmark_line(jit, risc, y, was.x2 + 1, now.x2);
      }
    }
  }
  jit->marked = now;
}

uint32_t *entry_slot(RISC_Jit *jit, uint32_t pc) {
  if (pc < jit->mem_words) return &jit->ram_entry[pc];
  if (pc - ROM_PC < ROM_WORDS) return &jit->rom_entry[pc - ROM_PC];
  return nullptr;
}

// The block that starts at pc, translated now if there is none; none for a pc outside RAM and ROM.
Block *block_at(RISC_Jit *jit, RISC *risc, uint32_t pc, uint32_t *id_out) {
  uint32_t *slot = entry_slot(jit, pc);
  if (slot == nullptr) return nullptr;
  if (*slot != 0) {
    const uint32_t id = jit->live_block.at(pc);
    *id_out = id;
    return &jit->blocks[id];
  }
  const bool in_ram = pc < jit->mem_words;
  const Trace trace = trace_at(jit, risc, pc);
  const size_t n = trace.pcs.size();
  for (int attempt = 0; attempt < 3; attempt++) {
    if (jit->used + MAX_BLOCK_CODE > jit->limit) reset(jit);
    uint8_t *at = jit->code + jit->used;
    // Room for the usual block first, so that few pages change protection; then for any block.
    const size_t room =
        std::min(attempt == 0 ? n * BLOCK_CODE_PER_WORD + 1024 : MAX_BLOCK_CODE, jit->cap - jit->used);
    if (!protect(at, room, PROT_READ | PROT_WRITE)) return nullptr;
    Xbyak::ClearError();
    Translator t(jit, risc, at, room);
    const bool ok = t.emit(trace);
    const size_t size = t.size();
    protect(at, room, PROT_READ | PROT_EXEC);
    if (!ok) {
      Xbyak::ClearError();
      if (attempt == 1 || jit->links_used == LINKS) reset(jit);
      continue;
    }
    t.unlink_all();
    const uint32_t entry = static_cast<uint32_t>(jit->used);
    jit->used = (jit->used + size + 15) & ~size_t{15};
    const uint32_t id = static_cast<uint32_t>(jit->blocks.size());
    jit->blocks.push_back(Block{pc, trace.spans, entry, {}, true});
    jit->translations++;
    jit->live_block[pc] = id;
    *slot = entry;
    if (in_ram) {
      mark(jit, jit->blocks.back(), true);
      for (const auto &[first, count] : trace.spans) {
        for (uint32_t page = first >> PAGE_SHIFT; page <= (first + count - 1) >> PAGE_SHIFT; page++) {
          auto &list = jit->page_blocks[page];
          if (list.empty() || list.back() != id) list.push_back(id);
          jit->churn[page].translated = true;
        }
      }
    }
    *id_out = id;
    return &jit->blocks.back();
  }
  return nullptr;
}

namespace {

void drop(RISC_Jit *jit, Block &b) {
  b.live = false;
  uint32_t *slot = entry_slot(jit, b.pc);
  if (slot != nullptr && *slot == b.entry) {
    *slot = 0;
    jit->live_block.erase(b.pc);
  }
  for (uint32_t k : b.incoming) jit->links[k] = jit->unlinked[k];
  b.incoming.clear();
}

}  // namespace

RISC_Jit *jit_new(RISC *risc) {
  auto *jit = new (std::nothrow) RISC_Jit;
  if (jit == nullptr) return nullptr;
  jit->mem_words = risc->mem_size / 4;
  jit->cap = DEFAULT_CACHE_BYTES;
  void *mem = mmap(nullptr, jit->cap + LINKS * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  jit->ram_entry = static_cast<uint32_t *>(calloc(jit->mem_words + 1, sizeof(uint32_t)));
  jit->covered = static_cast<uint8_t *>(calloc(jit->mem_words + 1, 1));
  if (mem == MAP_FAILED || jit->ram_entry == nullptr || jit->covered == nullptr) {
    if (mem != MAP_FAILED) munmap(mem, jit->cap + LINKS * sizeof(uint64_t));
    jit->code = nullptr;
    delete jit;
    return nullptr;
  }
  jit->code = static_cast<uint8_t *>(mem);
  jit->marked = {0, risc->fb_width - 1, 0, risc->fb_height - 1};  // no word marked yet
  jit->links = reinterpret_cast<uint64_t *>(jit->code + jit->cap);
  jit->unlinked.resize(LINKS);
  jit->page_blocks.resize((jit->mem_words >> PAGE_SHIFT) + 1);
  jit->churn.resize(jit->page_blocks.size());
  // RISC_JIT_NO_LZCNT makes the translator emit the other form, for the tests on hosts that have it.
  jit->lzcnt = Xbyak::util::Cpu().has(Xbyak::util::Cpu::tLZCNT) && getenv("RISC_JIT_NO_LZCNT") == nullptr;
  Xbyak::ClearError();
  const bool ok = emit_runtime(jit, risc);
  Xbyak::ClearError();
  if (!ok || !protect(jit->code, jit->cap, PROT_READ | PROT_EXEC)) {
    delete jit;
    return nullptr;
  }
  return jit;
}

}  // namespace risc_jit

using namespace risc_jit;

bool risc_jit_written(RISC *risc, uint32_t first_word, uint32_t words) {
  RISC_Jit *jit = risc->jit;
  if (jit == nullptr || first_word >= jit->mem_words) return false;
  const uint32_t last = std::min(jit->mem_words - 1, first_word + std::max(words, 1u) - 1);
  bool any = false;
  for (uint32_t w = first_word; w <= last; w++) any |= (jit->covered[w] & CODE) != 0;
  if (!any) return false;
  // Drop every live block that overlaps the words, then mark again what the survivors cover.
  std::vector<uint32_t> pages;
  for (uint32_t page = first_word >> PAGE_SHIFT; page <= last >> PAGE_SHIFT; page++) {
    bool changed = false;
    for (uint32_t id : jit->page_blocks[page]) {
      Block &b = jit->blocks[id];
      if (!b.live || std::none_of(b.spans.begin(), b.spans.end(), [&](const auto &span) {
            return span.first <= last && span.first + span.second > first_word;
          })) {
        continue;
      }
      drop(jit, b);
      mark(jit, b, false);
      changed = true;
      for (const auto &[first, count] : b.spans) {
        for (uint32_t p = first >> PAGE_SHIFT; p <= (first + count - 1) >> PAGE_SHIFT; p++)
          pages.push_back(p);
      }
    }
    Churn &churn = jit->churn[page];
    if (changed && churn.translated) {
      churn.translated = false;
      if (++churn.changes >= CHURN_CHANGES) {
        churn.changes = 0;
        churn.interpret = CHURN_INSTRUCTIONS;
      }
    }
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  for (uint32_t page : pages) {
    auto &list = jit->page_blocks[page];
    list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t id) { return !jit->blocks[id].live; }),
               list.end());
    for (uint32_t id : list) mark(jit, jit->blocks[id], true);
  }
  // A register jump may have cached a dropped block.
  for (uint32_t k : jit->jump_caches) jit->links[k] = NO_TARGET;
  jit->dropped = true;
  return true;
}

#endif
