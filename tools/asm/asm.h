// Guest assembler, disassembler and boot-image builder.
//
//     rasm::Result r = rasm::assemble("loop:  ADD R0, R0, 1\n        BNE loop\n", 0, "loop.s");
//     if (!r.ok()) fputs(r.errors.c_str(), stderr);   // "loop.s:2:9: error: ...", one line per error
//     rasm::disassemble(r.words[1], 4);              // "BNE 0x00000000"
//     fputs(rasm::listing(r).c_str(), stdout);       // address, word, label, disassembly, source line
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

// A statement of the program as it was laid out, for listings.
struct SourceLine {
  uint32_t address;
  uint32_t words;                   // how many words it takes
  bool fill;                        // .org, .align or .space: zeros
  std::vector<std::string> labels;  // the labels on its line
  std::string file;
  int line;
  std::string text;  // the line, macro arguments substituted
};

struct Result {
  uint32_t origin = 0;
  std::vector<uint32_t> words;              // word 0 at byte address `origin`
  std::map<std::string, uint32_t> symbols;  // labels (byte addresses) and .equ names
  std::map<std::string, uint32_t> labels;   // the labels alone
  std::vector<std::string> includes;        // each file .include read, as errors name it
  std::vector<SourceLine> lines;            // every statement, includes and macros expanded
  // "FILE:LINE:COLUMN: error: MESSAGE\n" for each error, in program order,
  // each followed by "FILE:LINE:COLUMN: note: in expansion of macro NAME\n"
  // for the macro invocations it stands in, innermost first.
  std::string errors;
  bool ok() const { return errors.empty(); }
};

// Never throws; on errors `words` holds whatever could be encoded. `name`
// is the file errors name (columns count bytes from 1), and .include looks
// for relative paths next to it.
Result assemble(std::string_view source, uint32_t origin = 0, std::string_view name = "<source>");

// For tests and tools: the words, or std::runtime_error with the error text.
std::vector<uint32_t> assemble_or_throw(std::string_view source, uint32_t origin = 0,
                                        std::string_view name = "<source>");

// Reads a source file as the assembler reads includes: a regular file (never
// waiting on a FIFO) of at most MAX_SOURCE_BYTES. On failure *error says why.
inline constexpr size_t MAX_SOURCE_BYTES = 16u << 20;
bool read_source_file(const std::string& path, std::string* text, std::string* error);

// The file among `source` and r.includes that `path` names (compared by
// identity, so another spelling of it counts), or "" when it names none:
// the tools refuse to write their output over a source file.
std::string source_file_at(const std::string& path, const std::string& source, const Result& r);

// One line per word: address, word, the labels it carries, its disassembly
// and, on a statement's first word, FILE:LINE: and the source line. A fill
// longer than two words shows its first word and how many follow.
std::string listing(const Result& r);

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
