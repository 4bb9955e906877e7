// Guest assembler, disassembler and boot-image builder.
//
//     rasm::Result r = rasm::assemble("loop:  ADD R0, R0, 1\n        BNE loop\n", 0);
//     if (!r.ok()) fputs(r.errors.c_str(), stderr);   // "line 2: ...", one line per error
//     rasm::disassemble(r.words[1], 4);              // "BNE 0x00000000"
//     std::string error;
//     if (!rasm::write_boot_image("disk.img", r.words, rasm::ImageKind::Partition, 0, &error)) ...
//
// The syntax is described in README.md next to this file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rasm {

struct Result {
  std::vector<uint32_t> words;              // word 0 at byte address `origin`
  std::map<std::string, uint32_t> symbols;  // labels (byte addresses) and .equ names
  std::string errors;                       // "line N: message\n" for each error
  bool ok() const { return errors.empty(); }
};

// Never throws; on errors `words` holds whatever could be encoded.
Result assemble(std::string_view source, uint32_t origin = 0);

// For tests and tools: the words, or std::runtime_error with the error text.
std::vector<uint32_t> assemble_or_throw(std::string_view source, uint32_t origin = 0);

// One instruction in assembler syntax; `address` is the word's byte address,
// so PC-relative targets print as absolute addresses. assemble() at that
// origin gives the word back for every word: words that have no canonical
// spelling (ignored fields not zero) print as ".word 0x... ; <instruction>".
std::string disassemble(uint32_t word, uint32_t address);

// Boot images for the SD card. The ROM loads a program from card block
// 0x80004; a partition image starts at card block 0x80002 and says so with
// its first word, a whole-card image starts at card block 0.
enum class ImageKind { Partition, WholeCard };
inline constexpr uint32_t PARTITION_MAGIC = 0x9B1EA38D;
inline constexpr uint64_t PARTITION_PROGRAM_OFFSET = 1024;         // image byte of program byte 0
inline constexpr uint64_t WHOLE_CARD_PROGRAM_OFFSET = 0x10000800;  // image byte of program byte 0

// The program as the ROM should load it: at least 8 words, word 4 (byte 16)
// set to its length in bytes, the address up to which the ROM loads.
std::vector<uint32_t> boot_program(const std::vector<uint32_t>& words);

// Empty when words 3, 4 and 6 are free (the builder fills in word 4 and the
// ROM overwrites words 3 and 6), else a message naming the first one in use.
std::string check_boot_layout(const std::vector<uint32_t>& words);

// The bytes of a partition image of boot_program(words), padded to whole
// sectors. A whole-card image is 256 MiB of mostly zeros: it is only made as
// a sparse file by write_boot_image, and this returns an empty vector for it.
std::vector<uint8_t> make_boot_image(const std::vector<uint32_t>& words,
                                     ImageKind kind = ImageKind::Partition);

// Writes the image to `path` (whole-card images as a sparse file), at least
// `size` bytes long. On failure returns false and sets *error; it refuses
// programs that fail check_boot_layout.
bool write_boot_image(const std::string& path, const std::vector<uint32_t>& words, ImageKind kind,
                      uint64_t size, std::string* error);

}  // namespace rasm
