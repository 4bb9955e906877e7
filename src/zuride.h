// ZURide: moves files between the host's current directory and the guest.
//
// A host user starts a job by writing a job file, "ZURide.REC" (the guest
// receives a host file) or "ZURide.SND" (the guest sends one), that names the
// host file. The device notices it on the guest's next serial status read.
#pragma once

#include <cstdint>

#include "risc-io.h"

class ZURide final : public RISC_Serial {
 public:
  uint32_t read_status() override;          // ZURide_RStat
  uint32_t read_data() override;            // ZURide_RData
  void write_data(uint32_t value) override;  // ZURide_TData
};

// The emulator's one instance; tests make their own.
extern ZURide zuride;
