// Inside the machine module only: the translating engine's cache, which the
// machine keeps coherent with RAM, the ROM and the layout.
#pragma once

#include <cstddef>
#include <cstdint>

struct RISC;
struct RISC_Jit;

// True when this host can run translated code: x86-64 with writable and
// then executable memory.
bool risc_jit_available();
// Releases the machine's translations and code memory; the next run starts afresh.
void risc_jit_free(RISC *risc);
// Drops the translations that cover RAM words first_word .. first_word + words - 1.
// Returns true when one was dropped.
bool risc_jit_written(RISC *risc, uint32_t first_word, uint32_t words);
// The most code memory the cache may hold before it is emptied.
void risc_jit_set_cache_bytes(RISC *risc, size_t bytes);
// The blocks translated since the machine's cache was made: 0 without one.
uint64_t risc_jit_translations(const RISC *risc);

// Drops the translation of a word the processor is about to change, if there is one.
inline bool risc_jit_store_hook(RISC_Jit *jit, RISC *risc, uint32_t address) {
  return jit != nullptr && risc_jit_written(risc, address / 4, 1);
}
