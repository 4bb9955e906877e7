// The I/O registers, named once: their addresses, for the machine's dispatch,
// and a table of them for the monitor and the fuzzers.
//
//     for (const RISC_IoRegister &r : risc_io_registers) printf("%08X %s\n", r.address, r.name.data());
//
// A new register gets a constant here and a row in the table, a case in the
// dispatch of risc.cpp (risc_load_io, risc_store_io, risc_peek_io) and, with
// a device behind it, a record in risc-io.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr uint32_t RISC_IO_TIMER = 0xFFFFFFC0;     // milliseconds; reading it is idling
inline constexpr uint32_t RISC_IO_SWITCHES = 0xFFFFFFC4;  // loads the switches, stores the LEDs
inline constexpr uint32_t RISC_IO_SERIAL_DATA = 0xFFFFFFC8;
inline constexpr uint32_t RISC_IO_SERIAL_STATUS = 0xFFFFFFCC;
inline constexpr uint32_t RISC_IO_SPI_DATA = 0xFFFFFFD0;     // of the selected slot
inline constexpr uint32_t RISC_IO_SPI_CONTROL = 0xFFFFFFD4;  // loads 1 (ready), stores the slot
inline constexpr uint32_t RISC_IO_MOUSE = 0xFFFFFFD8;        // mouse, and bit 28: a key is queued
inline constexpr uint32_t RISC_IO_KEYBOARD = 0xFFFFFFDC;     // the next queued byte
inline constexpr uint32_t RISC_IO_CLIPBOARD_CONTROL = 0xFFFFFFE8;
inline constexpr uint32_t RISC_IO_CLIPBOARD_DATA = 0xFFFFFFEC;
inline constexpr uint32_t RISC_IO_CLOCK = 0xFFFFFFF0;  // the date and time, packed

// The device record whose operation answers a load of the register; NONE: the machine's own state.
enum class RISC_IoDevice : uint8_t { NONE, SERIAL, SPI, CLIPBOARD };

struct RISC_IoRegister {
  uint32_t address;
  std::string_view name;  // as the monitor shows it
  RISC_IoDevice device;   // what answers a load, when attached
};

inline constexpr std::array<RISC_IoRegister, 11> risc_io_registers = {{
    {RISC_IO_TIMER, "timer", RISC_IoDevice::NONE},
    {RISC_IO_SWITCHES, "switches", RISC_IoDevice::NONE},
    {RISC_IO_SERIAL_DATA, "serial data", RISC_IoDevice::SERIAL},
    {RISC_IO_SERIAL_STATUS, "serial status", RISC_IoDevice::SERIAL},
    {RISC_IO_SPI_DATA, "SPI data", RISC_IoDevice::SPI},
    {RISC_IO_SPI_CONTROL, "SPI status", RISC_IoDevice::NONE},
    {RISC_IO_MOUSE, "mouse, keyboard", RISC_IoDevice::NONE},
    {RISC_IO_KEYBOARD, "keyboard data", RISC_IoDevice::NONE},
    {RISC_IO_CLIPBOARD_CONTROL, "clipboard ctl", RISC_IoDevice::CLIPBOARD},
    {RISC_IO_CLIPBOARD_DATA, "clipboard data", RISC_IoDevice::CLIPBOARD},
    {RISC_IO_CLOCK, "clock", RISC_IoDevice::NONE},
}};
