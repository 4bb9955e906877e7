// Guest assembly for the SD card on the SPI port, for guests that keep 0 in
// R12 and so reach the I/O registers at small negative offsets from it.
#pragma once

#include <cstdint>
#include <string>

namespace guest {

// Sends the sector in R3, most significant byte first, then the command's check byte.
inline const std::string spi_sector_r3 = R"(
        ASR   R0, R3, 24
        BL    spi
        ASR   R0, R3, 16
        AND   R0, R0, 255
        BL    spi
        ASR   R0, R3, 8
        AND   R0, R0, 255
        BL    spi
        AND   R0, R3, 255
        BL    spi
        MOV   R0, 0x95
        BL    spi
)";

// A command to the card: its code, the sector's four bytes and a check byte.
inline std::string spi_command(uint32_t code, uint32_t sector) {
  return "        MOV   R0, " + std::to_string(code) + "\n        BL    spi\n        LI    R3, " +
         std::to_string(sector) + "\n" + spi_sector_r3;
}

// After a written block's data: its two check bytes, then the card's data response in R0.
inline const std::string spi_block_end = R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
        MOV   R0, 255
        BL    spi
)";

// The subroutine `spi`: one exchange, R0 out and the card's answer back in R0; uses R1.
inline const std::string spi_routine = R"(
spi:    STW   R0, R12, -48
wait:   LDW   R1, R12, -44
        AND   R1, R1, 1
        BEQ   wait
        LDW   R0, R12, -48
        B     R15
)";

}  // namespace guest
