// The guest's serial line on two host files, pipes or devices.
//
//     std::string error;
//     std::unique_ptr<RawSerial> line = raw_serial_new("boot.bin", "/dev/null", &error);
//     if (line) risc_set_serial(risc, line.get());
//
// Each guest load of the data register reads one byte of the input, each
// store writes one byte to the output; nothing ever waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "risc-io.h"

class RawSerial final : public RISC_Serial {
 public:
  RawSerial(int in, int out);  // takes over both descriptors
  RawSerial(const RawSerial &) = delete;
  RawSerial &operator=(const RawSerial &) = delete;
  ~RawSerial() override;  // closes both descriptors

  // Bit 0: a read won't block (data or end of file); bit 1: a write won't block.
  uint32_t read_status() override;
  uint32_t read_data() override;             // the byte read, or 0 when there is none
  void write_data(uint32_t value) override;  // the low 8 bits; lost if the output is full

  // Where each file stands (-1: a pipe or a device, which has no place), and
  // putting them back there, for a snapshot. The output goes back only into
  // a file that holds that much already (the saved run's own file); one opened
  // for appending stays at its end.
  int64_t input_position() const;
  int64_t output_position() const;
  void seek(int64_t input, int64_t output);

  const int fd_in;
  const int fd_out;

 private:
  // A descriptor shared with the program's caller stays blocking: each byte waits for poll's word.
  bool poll_in_, poll_out_;
};

// Both names must be given ("/dev/null" for an unused side); "-" is standard
// input, or standard output, used through the program's own descriptor. The
// output file is created (0666 less the umask) only when create_out is set.
// Returns none when a file can't be opened, with *error (if given) set to
// "Failed to open serial input file: REASON" (or output).
std::unique_ptr<RawSerial> raw_serial_new(const char *filename_in, const char *filename_out,
                                          std::string *error, bool create_out = false);
