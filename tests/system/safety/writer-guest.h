// A guest that writes sectors one per frame and reports each on the LEDs
// once the card has accepted it, and the check that what it was told is
// written is in the image.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "guest-spi.h"
#include "risc-process.h"

namespace safety {

inline constexpr int COUNT = 64;   // sectors the guest writes, one per frame
inline constexpr int FIRST = 100;  // image sector before the first one written

// Writes image sectors FIRST + 1 ... FIRST + COUNT, one each time the timer
// moves, and shows the number written so far on the LEDs once the card has
// accepted the data. Word j of sector i is 0x5EC00000 + i * 256 + j.
inline const std::string writer = R"(
        .equ  COUNT, )" + std::to_string(COUNT) +
                                  R"(
        .equ  FIRST, 0x80002 + )" +
                                  std::to_string(FIRST) + R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R6, 1
        LDW   R7, R12, -64
next:   LDW   R0, R12, -64
        SUB   R1, R0, R7
        BEQ   next
        MOV   R7, R0
        MOV   R0, 1
        STW   R0, R12, -44
        MOV   R0, 0x58
        BL    spi
        LI    R3, FIRST
        ADD   R3, R3, R6
)" + guest::spi_sector_r3 + R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        LI    R8, 0x5EC00000
        LSL   R1, R6, 8
        ADD   R8, R8, R1
        MOV   R4, 0
data:   ADD   R0, R8, R4
        BL    spi
        ADD   R4, R4, 1
        SUB   R1, R4, 128
        BNE   data
)" + guest::spi_block_end + R"(
        SUB   R1, R0, 5
        BNE   halt
        MOV   R0, 0
        STW   R0, R12, -44
        STW   R6, R12, -60
        ADD   R6, R6, 1
        SUB   R1, R6, COUNT + 1
        BNE   next
halt:   LDW   R0, R12, -64
        B     halt
)" + guest::spi_routine;

inline std::array<uint8_t, 512> written_sector(int i) {
  std::array<uint8_t, 512> s;
  for (uint32_t j = 0; j < 128; j++) {
    uint32_t w = 0x5EC00000 + static_cast<uint32_t>(i) * 256 + j;
    for (int b = 0; b < 4; b++) s[4 * j + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return s;
}

// Every sector up to `last` is in the image whole; those after it are whole or untouched.
inline void expect_written_up_to(const std::string &img, int last) {
  std::string image = read_file(img);
  for (int i = 1; i <= COUNT; i++) {
    uint64_t pos = uint64_t{FIRST + static_cast<uint64_t>(i)} * 512;
    std::array<uint8_t, 512> got{};
    if (pos < image.size()) memcpy(got.data(), image.data() + pos, std::min<size_t>(512, image.size() - pos));
    if (i <= last) {
      EXPECT_EQ(got, written_sector(i)) << "sector " << i << " was reported written but is not in the image";
    } else {
      EXPECT_TRUE((got == written_sector(i) || got == std::array<uint8_t, 512>{}))
          << "sector " << i << " is neither untouched nor whole";
    }
  }
}

}  // namespace safety
