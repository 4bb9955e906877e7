// One instruction word as the assembler (tools/asm) spells it:
//
//     risc_disassemble(0xE9000006, 0);   // "BNE 0x0000001C"
//
// `address` is the word's byte address, so PC-relative targets print as
// absolute addresses. Assembling the text at that address gives the word
// back for every word: words with no spelling of their own (ignored fields
// not zero) print as ".word 0x... ; <instruction>".
#pragma once

#include <cstdint>
#include <string>

std::string risc_disassemble(uint32_t word, uint32_t address);
