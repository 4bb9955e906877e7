// What the SD card's durability costs: a sector written through the card (on
// the guest's path, once per sector), and the sync that follows the guest's
// writes at most once a second (off that path, in the frame that does it).
//
//     disk_bench [benchmark options]
//
// The image lives in RISC_BENCH_DIR (default /tmp), so the figures are those
// of that file system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "disk.h"

namespace {

class Image {
 public:
  Image() {
    const char *dir = getenv("RISC_BENCH_DIR");
    path_ = std::string(dir != nullptr ? dir : "/tmp") + "/risc-disk-bench.XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd >= 0) close(fd);
    card = disk_new(path_.c_str(), nullptr);
  }
  ~Image() {
    card.reset();
    unlink(path_.c_str());
  }
  std::unique_ptr<Disk> card;

 private:
  std::string path_;
};

// One whole write through the card, as the guest clocks it: command, token, data, check values.
void write_sector(Disk *d, uint32_t sector) {
  for (uint32_t v : {0x58u, sector >> 24, (sector >> 16) & 0xFF, (sector >> 8) & 0xFF, sector & 0xFF, 0x95u})
    disk_write(d, v);
  disk_write(d, 0xFF);
  disk_write(d, 0xFE);
  for (uint32_t i = 0; i < 128; i++) disk_write(d, sector * 128 + i);
  disk_write(d, 0xFF);
  disk_write(d, 0xFF);
  disk_write(d, 0xFF);
  benchmark::DoNotOptimize(disk_read(d));
}

void BM_WriteSector(benchmark::State &state) {
  Image image;
  if (!image.card) {
    state.SkipWithError("no image");
    return;
  }
  uint32_t sector = 0;
  for (auto _ : state) write_sector(image.card.get(), sector++ % 4096);
}
BENCHMARK(BM_WriteSector);

// The sync of a frame after the guest wrote range(0) sectors since the last one.
void BM_SyncAfterWrites(benchmark::State &state) {
  Image image;
  if (!image.card) {
    state.SkipWithError("no image");
    return;
  }
  uint32_t sector = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); i++) write_sector(image.card.get(), sector++ % 4096);
    state.ResumeTiming();
    if (image.card->sync() != 0) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncAfterWrites)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
