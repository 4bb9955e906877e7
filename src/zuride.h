// ZURide: moves files between the host's current directory and the guest.
//
// A host user starts a job by writing a job file, "ZURide.REC" (the guest
// receives a host file) or "ZURide.SND" (the guest sends one), that names the
// host file. The device notices it on the guest's next serial status read.
//
//     $ echo notes.txt > ZURide.REC     # the guest's next status read starts the job
//
// Only regular files are moved. The job file is deleted when its job ends or
// is refused; one line on standard output marks the start of every job.
#pragma once

#include <cstdint>

#include "risc-io.h"

class ZURide final : public RISC_Serial {
 public:
  ZURide() = default;
  ZURide(const ZURide &) = delete;
  ZURide &operator=(const ZURide &) = delete;
  ~ZURide();

  uint32_t read_status() override;           // ZURide_RStat
  uint32_t read_data() override;             // ZURide_RData
  void write_data(uint32_t value) override;  // ZURide_TData

 private:
  static constexpr const char *RecName = "ZURide.REC";
  static constexpr const char *SndName = "ZURide.SND";

  bool GetJob(const char *JobName);
  bool start_receiving();
  bool start_sending();
  void end_job(const char *JobName);
  void close_file();

  uint8_t mode = 0;      // 0 idle, 0x21 guest receives, 0x22 guest sends
  int fd = -1;           // host file of the running job
  uint32_t txcount = 0;  // guest writes since the job began, kept within 0..256
  uint32_t rxcount = 0;  // guest reads since the job began, kept within 0..fnlen + 256
  int fnlen = 0;         // name length with its terminating zero
  int flen = 0;          // receiving: bytes left; sending: -1 while open, 0 when done
  char szFilename[32] = {};
  uint8_t buf[257] = {};  // a sending job's block: length byte, then up to 255 data bytes
};

// The emulator's one instance; tests make their own.
extern ZURide zuride;
