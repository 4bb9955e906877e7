// ZURide in a scratch directory: host files of every kind, job files written
// at any moment, names that try to leave the directory, a clock that moves
// when the input says, and guest reads and writes in any order. Whenever a
// status read says no job runs, every job file left must be one still
// waiting to be complete, and no descriptor may be open; nothing may appear
// outside the directory, the protected file never changes, and destroying
// the device leaves no descriptor behind.
#include "zuride.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "fuzz-input.h"

namespace {

const std::string name31(31, 'n');
const std::array<std::string, 10> host_names = {"a",          "b.txt",      "d",          "f",    name31,
                                                name31 + "x", "ZURide.REC", "ZURide.SND", "prot", "link"};
const std::vector<uint8_t> protected_content = {'d', 'i', 's', 'k'};
std::string escape;  // a name just outside the scratch directory, which must never appear
uint64_t clock_ms = 0;

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> contents(const char *path) {
  std::vector<uint8_t> out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t chunk[256];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
  close(fd);
  return out;
}

void make_host_file(Input &in) {
  const std::string &name = host_names[in.u8() % host_names.size()];
  if (exists(name.c_str())) return;
  switch (in.u8() % 6) {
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
    case 5:
      // A link out of the directory, or to a file inside it.
      if (symlink((in.u8() & 1) ? escape.c_str() : "a", name.c_str()) != 0) fuzz_fail("symlink");
      break;
  }
}

void make_job_file(Input &in, const char *job) {
  uint8_t kind = in.u8();
  // Most job files are new ones; some regular ones are written again in place, as a shell's ">" does.
  struct stat st;
  const bool in_place = kind % 16 == 6 && lstat(job, &st) == 0 && S_ISREG(st.st_mode);
  if (!in_place && exists(job) && unlink(job) != 0) return;
  if (kind % 8 == 7) {
    mkfifo(job, 0644);
  } else {
    write_file(job, confined_name(in.bytes(kind % 40)));
  }
}

// A job naming a place outside the directory, which must be refused.
void make_escaping_job(Input &in) {
  const std::array<std::string, 4> names = {escape, "d/" + escape, "link", "link/x"};
  const char *job = (in.u8() & 1) ? "ZURide.SND" : "ZURide.REC";
  if (exists(job) && unlink(job) != 0) return;
  write_file(job, text(names[in.u8() % names.size()] + "\n"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The job lines would only slow the run; the fuzzer's own output is on standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) fuzz_fail("stdout");
  std::string dir = scratch_dir("fuzz-zuride");
  if (chdir(dir.c_str()) != 0) fuzz_fail("chdir");
  escape = "../" + dir.substr(dir.rfind('/') + 1) + ".escape";
  return 0;
}

// Input: host files to make (count, then name, kind and content of each),
// then operations: 0 and 1 write a job file, 2 status read, 3 data read,
// 4 data write of 16, 5 data write of a byte, 6 make another host file,
// 7 let time pass, 8 write a job file naming a place outside the directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clear_dir(".");
  clock_ms = 0;
  write_file("prot", protected_content);
  const int baseline = open_fds();
  Input in(data, size);
  for (int n = in.u8() % 6; n > 0; n--) make_host_file(in);

  auto *device = new ZURide([] { return clock_ms; });
  if (!device->protect("prot")) fuzz_fail("protect");
  bool idle = true;
  while (!in.empty()) {
    switch (in.u8() % 9) {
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
          const bool rec_left = exists("ZURide.REC");
          fuzz_check(!rec_left || device->job_file_waiting(),
                     "a refused or finished receive left its job file");
          // A receive job refused for its host file ends the read before the send job is seen.
          if (!had_rec || rec_left) {
            fuzz_check(!exists("ZURide.SND") || device->job_file_waiting(),
                       "a refused or finished send left its job file");
          }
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
      case 7:
        clock_ms += uint64_t{in.u8()} * 4;
        break;
      case 8:
        make_escaping_job(in);
        break;
    }
    int fds = open_fds();
    if (idle) fuzz_check(fds == baseline, "a descriptor is open while no job runs");
    // A job holds its file, and a sending job into a subdirectory holds that directory too.
    fuzz_check(fds <= baseline + 2, "more than the job's descriptors are open");
    fuzz_check(!exists(escape.c_str()), "a job reached outside its directory");
  }
  delete device;
  fuzz_check(open_fds() == baseline, "a descriptor outlived the device");
  fuzz_check(contents("prot") == protected_content, "a job replaced the protected file");
  return 0;
}
