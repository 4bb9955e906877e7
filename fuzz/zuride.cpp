// ZURide in a scratch directory: host files of every kind, job files written
// at any moment, and guest reads and writes in any order. Whenever a status
// read says no job runs, both job files must be gone and no descriptor may be
// open; destroying the device must leave none behind either.
#include "zuride.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "fuzz-input.h"

namespace {

const std::string name31(31, 'n');
const std::array<std::string, 8> host_names = {"a",    "b.txt",      "d",          "f",
                                               name31, name31 + "x", "ZURide.REC", "ZURide.SND"};

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

void make_host_file(Input &in) {
  const std::string &name = host_names[in.u8() % host_names.size()];
  if (exists(name.c_str())) return;
  switch (in.u8() % 5) {
    case 0:
      write_file(name, in.bytes(in.u16() % 1200));
      break;
    case 1:
      // A directory can't be unlinked, so it never stands in for a job file.
      if (name.rfind("ZURide.", 0) != 0) mkdir(name.c_str(), 0755);
      break;
    case 2:
      mkfifo(name.c_str(), 0644);
      break;
    case 3:
      write_file(name, in.bytes(in.u8()));
      chmod(name.c_str(), 0);
      break;
    case 4: {
      // The largest file a job may move, or one byte more.
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (ftruncate(fd, (in.u8() & 1) ? 0x1000000 : 0xFFFFFF) != 0) fuzz_fail("ftruncate");
        close(fd);
      }
      break;
    }
  }
}

void make_job_file(Input &in, const char *job) {
  if (exists(job) && unlink(job) != 0) return;
  uint8_t kind = in.u8();
  if (kind % 8 == 7) {
    mkfifo(job, 0644);
  } else {
    write_file(job, confined_name(in.bytes(kind % 40)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  enter_scratch_dir("fuzz-zuride");
  return 0;
}

// Input: host files to make (count, then name, kind and content of each),
// then operations: 0 and 1 write a job file, 2 status read, 3 data read,
// 4 data write of 16, 5 data write of a byte, 6 make another host file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clear_dir(".");
  const int baseline = open_fds();
  Input in(data, size);
  for (int n = in.u8() % 6; n > 0; n--) make_host_file(in);

  auto *device = new ZURide;
  bool idle = true;
  while (!in.empty()) {
    switch (in.u8() % 7) {
      case 0:
        make_job_file(in, "ZURide.REC");
        break;
      case 1:
        make_job_file(in, "ZURide.SND");
        break;
      case 2: {
        bool had_rec = exists("ZURide.REC");
        uint32_t status = device->read_status();
        fuzz_check(status == 2 || status == 3, "status value");
        idle = status == 2;
        if (idle) {
          fuzz_check(!exists("ZURide.REC"), "a refused or finished receive left its job file");
          // A receive job refused for its host file ends the read before the send job is seen.
          if (!had_rec) fuzz_check(!exists("ZURide.SND"), "a refused or finished send left its job file");
        }
        break;
      }
      case 3: {
        uint32_t byte = device->read_data();
        fuzz_check(byte <= 0xFF, "data read wider than a byte");
        if (idle) fuzz_check(byte == 0, "data while no job runs");
        break;
      }
      case 4:
        device->write_data(16);
        break;
      case 5:
        device->write_data(in.u8());
        break;
      case 6:
        make_host_file(in);
        break;
    }
    int fds = open_fds();
    if (idle) fuzz_check(fds == baseline, "a descriptor is open while no job runs");
    fuzz_check(fds <= baseline + 1, "more than the job's descriptor is open");
  }
  delete device;
  fuzz_check(open_fds() == baseline, "a descriptor outlived the device");
  return 0;
}
