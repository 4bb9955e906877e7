// Writes the seed corpora of the fuzz targets: fuzz-seeds DIR writes
// DIR/<target>/<seed> for every target. Guest programs come from our assembler.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asm.h"
#include "guest-gen.h"
#include "guest-spi.h"
#include "record.h"
#include "snapshot-rig.h"

namespace {

// Builds a seed in the layout that Input reads back: numbers little-endian, with no padding or
// tags. The methods return the object itself, so one chain can spell out one record. Order and
// widths must match the target's reading calls, because one byte too many or too few shifts
// everything after it.
class Bytes {
 public:
  // Keeps the low eight bits and drops the rest silently. u16 relies on this when it passes a
  // whole value down, and so do callers that write a count as one byte.
  Bytes &u8(uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes &u16(uint32_t v) { return u8(v).u8(v >> 8); }
  // Low half first: 0x12345678 becomes 78 56 34 12, since u16 drops what lies above its own two
  // bytes.
  Bytes &u32(uint32_t v) { return u16(v).u16(v >> 16); }
  // Adds the characters alone, with neither a length nor a closing zero; zero bytes inside the
  // string are kept. Where a format wants a count, the caller writes it first and must keep it in
  // step, as with the 6 before "b.txt\n", whose newline counts too.
  Bytes &str(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Writes no count either; machine_seeds and engines_seeds put the number of words in front as a
  // u16.
  Bytes &words(const std::vector<uint32_t> &w) {
    for (uint32_t x : w) u32(x);
    return *this;
  }
  Bytes &repeat(uint32_t v, int n) {
    for (int i = 0; i < n; i++) u8(v);
    return *this;
  }
  std::vector<uint8_t> b;
};

// Set by main before any seeds are written. snapshot_seeds makes it absolute before it changes
// directory, because put resolves it anew on each call.
std::string out_dir;

// Writes one seed, replacing a file of the same name, or ends the program, so that a corpus is not
// left short without notice.
void put(const std::string &target, const std::string &name, const Bytes &bytes) {
  std::string dir = out_dir + "/" + target;
  // The results are ignored because the directories usually exist already; one that could not be
  // made shows up when fopen fails. Only the last component of DIR is created, so its parent must
  // exist.
  mkdir(out_dir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  // fclose is part of the test because buffered bytes may reach the disk only there, and a full
  // disk would otherwise go unnoticed.
  if (f == nullptr || fwrite(bytes.b.data(), 1, bytes.b.size(), f) != bytes.b.size() || fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// Touches every device: LEDs, a sector write and read, a clipboard put and
// get, the framebuffer, then echoes serial and keyboard bytes while idling.
const std::string busy_guest = R"(
        B     start
        .word 0, 0, 0, 0, 0, 0, 0
start:  MOV   R12, 0
        MOV   R0, 0x81
        STW   R0, R12, -60          ; LEDs
        MOV   R0, 1
        STW   R0, R12, -44          ; select the card
        MOV   R0, 0x58              ; write block
        BL    spi
        LI    R3, 0x80010
)" + guest::spi_sector_r3 + R"(
        MOV   R0, 255
        BL    spi
        MOV   R0, 0xFE
        BL    spi
        MOV   R4, 128
data:   MOV   R0, R4
        BL    spi
        SUB   R4, R4, 1
        BNE   data
)" + guest::spi_block_end + R"(
        STW   R0, R12, -60          ; the data response on the LEDs
        MOV   R0, 0x51              ; read it back
        BL    spi
        MOV   R0, 0
        BL    spi
        MOV   R0, 8
        BL    spi
        MOV   R0, 0
        BL    spi
        MOV   R0, 0x10
        BL    spi
        MOV   R0, 0x95
        BL    spi
        MOV   R4, 131
rdata:  MOV   R0, 255
        BL    spi
        SUB   R4, R4, 1
        BNE   rdata
        MOV   R0, 0
        STW   R0, R12, -44          ; deselect
        MOV   R0, 3                 ; clipboard put of h CR i
        STW   R0, R12, -24
        MOV   R0, 'h'
        STW   R0, R12, -20
        MOV   R0, 13
        STW   R0, R12, -20
        MOV   R0, 'i'
        STW   R0, R12, -20
        LDW   R4, R12, -24          ; and get it back
get:    SUB   R4, R4, 1
        BMI   draw
        LDW   R0, R12, -20
        B     get
draw:   LI    R5, 0xE7F00
        LI    R0, 0xFFFFFFFF
        STW   R0, R5, 0
        STW   R0, R5, 4092
        MOV.U R10, 0x1000
loop:   LDW   R0, R12, -52          ; serial status
        AND   R0, R0, 1
        BEQ   keys
        LDW   R0, R12, -56
        STW   R0, R12, -56
        STW   R0, R12, -60
keys:   LDW   R0, R12, -40
        AND   R1, R0, R10
        BEQ   idle
        LDW   R0, R12, -36
        STW   R0, R12, -56
        B     loop
idle:   LDW   R0, R12, -64
        LDW   R0, R12, -16          ; the clock
        B     loop
)" + guest::spi_routine;

void machine_seeds() {
  std::vector<uint32_t> guest = rasm::boot_program(rasm::assemble_or_throw(busy_guest, 0));
  // Writes the fixed front of a machine input in the order that target reads it: flags, R0-R15, H,
  // condition flags, PC, two layout bytes, then the program. The layout bytes count only with flag
  // 8: 9 gives 1 + 9 % 64 = 10 words, or 320 pixels, a line, and 40 gives 1 + 40 * 8 = 321 lines.
  auto header = [&](uint8_t flags) {
    Bytes b;
    b.u8(flags);
    for (int i = 0; i < 16; i++) b.u32(i == 14 ? 0x80000 : 0);  // SP
    b.u32(0).u8(0).u32(0).u8(9).u8(40);
    b.u16(static_cast<uint32_t>(guest.size())).words(guest);
    return b;
  };
  // Appends the host events, each an event number followed by its operands. A run of u16 n lasts 1
  // + 4n instructions, so the four runs take 16001 + 16001 + 32001 + 32001 = 96004, just under the
  // target's limit of 100000; longer runs would cut off the tail of the list.
  auto events = [](Bytes b) {
    b.u8(0).u16(4000);                                     // run
    b.u8(1).u8(3).u8(0x1C).u8(0xF0).u8(0x1C);              // key A down and up
    b.u8(2).u16(100).u16(200).u8(3).u8(0x81).u8(3).u8(1);  // mouse move, button 1 down and up
    b.u8(5).u16(16).u8(0).u16(4000);
    b.u8(7).u8(5).str("x\ny\r\n");                         // host clipboard
    // The second 8 does two things in the target: being even it picks ZURide.REC, and modulo 40 it
    // is the length of the name that follows.
    b.u8(8).u8(8).str("card.img");                         // a job: receive the disk image
    b.u8(9).u8(4).str("ping");                             // serial input
    b.u8(6).u32(1).u8(0).u16(8000).u8(4).u8(0).u16(8000);  // switches, reset
    return b;
  };
  put("machine", "boot-partition", events(header(2 | 4)));
  put("machine", "boot-whole-card", events(header(4)));
  // Without flag 4 the machine starts at the header's PC, 0, where the target has copied the
  // program, so the boot ROM is not run first.
  put("machine", "in-ram-raw-serial", events(header(1)));
  put("machine", "small-layout", events(header(8 | 2 | 4)));
}

// Cases of the engines' differential test, in the input format of fuzz/engines.cpp.
void engines_seeds() {
  for (uint64_t seed : {1, 2, 3, 5, 8, 13}) {
    // The seed number goes into the file as well, next to the layout. A case that reports errors
    // stops the program instead of being written.
    support::GuestCase c = support::make_guest_case(seed);
    if (!c.errors.empty()) {
      fprintf(stderr, "guest case %llu: %s", static_cast<unsigned long long>(seed), c.errors.c_str());
      exit(1);
    }
    Bytes b;
    b.u8(static_cast<uint32_t>(c.layout.megabytes)).u16(static_cast<uint32_t>(c.layout.width));
    b.u16(static_cast<uint32_t>(c.layout.height)).u32(static_cast<uint32_t>(seed)).u8(c.stop_one_in);
    for (uint32_t r : c.cpu.R) b.u32(r);
    b.u32(c.cpu.H).u8((c.cpu.Z ? 1 : 0) | (c.cpu.N ? 2 : 0) | (c.cpu.C ? 4 : 0) | (c.cpu.V ? 8 : 0));
    // The chunk count has one byte and each chunk's length two, so a case can hold at most 255
    // chunks of 65535 words; a larger count would be cut and the rest misread.
    b.u32(c.cpu.PC).u32(c.switches).u8(static_cast<uint32_t>(c.chunks.size()));
    for (const support::GuestChunk &chunk : c.chunks) {
      b.u32(chunk.origin).u16(static_cast<uint32_t>(chunk.words.size())).words(chunk.words);
    }
    for (const support::HostStep &s : c.steps) {
      // A step always opens with its tick and closes with its budget. The optional records go
      // between them, so the host's events come before the instructions they are meant to affect.
      b.u8(1).u32(s.tick);
      if (!s.keys.empty()) {
        b.u8(2).u8(static_cast<uint32_t>(s.keys.size()));
        for (uint8_t k : s.keys) b.u8(k);
      }
      if (s.move_mouse) b.u8(3).u16(static_cast<uint32_t>(s.mouse_x)).u16(static_cast<uint32_t>(s.mouse_y));
      if (s.button != 0) b.u8(4).u8(static_cast<uint32_t>(s.button) | (s.button_down ? 0x80 : 0));
      if (s.set_switches) b.u8(5).u32(s.switches);
      if (s.reset) b.u8(6);
      if (s.set_z_and_n) b.u8(7);
      if (s.request_stop) b.u8(8);
      b.u8(s.read_damage ? 18 : 0).u32(static_cast<uint32_t>(s.budget));
    }
    put("engines", "case-" + std::to_string(seed), b);
  }
}

void disk_seeds() {
  // Writes one command record whose shape depends on kind. Bit 4 makes the sector a full word
  // instead of a byte. The fill word follows only if the whole kind byte, flag bits included,
  // leaves 1 modulo 3 and bit 16 is clear: kind 1 carries one, while 25 (1 | 16 | 8) also leaves 1
  // but is held back by bit 16.
  auto cmd = [](Bytes &b, uint8_t kind, uint32_t sector, uint32_t fill) {
    b.u8(3).u8(kind);
    if (kind & 4) {
      b.u32(sector);
    } else {
      b.u8(sector);
    }
    if (kind % 3 == 1 && !(kind & 16)) b.u32(fill);
  };
  Bytes whole;
  whole.u8(0).u8(4).u16(100).u32(0x12345678);
  cmd(whole, 0, 1, 0);           // read sector 1
  cmd(whole, 1, 2, 0x01010101);  // write sector 2
  cmd(whole, 1, 9, 7);           // beyond the end
  // The first sector whose byte offset needs more than 32 bits: 2^23 * 512 = 2^32.
  cmd(whole, 1 | 4, 1u << 23, 3);
  cmd(whole, 2, 0, 0);  // another command
  put("disk", "whole-card", whole);

  Bytes part;
  part.u8(1).u8(3).u16(0).u32(99);
  cmd(part, 0 | 8, 0, 0);       // the partition's first sector
  cmd(part, 1 | 8, 1, 0xAB);    // a write inside it
  cmd(part, 1 | 4, 0, 5);       // card sector 0, which is not in the image
  cmd(part, 1 | 16 | 8, 2, 0);  // a write cut off before its data
  part.u8(2).u8(0xFE).u8(0).u32(0xFFFFFFFF);
  put("disk", "partition", part);

  Bytes bytes;
  bytes.u8(0).u8(1).u16(0).u32(1);
  bytes.u8(2).u8(0xFF).u8(0).u32(0xFFFFFFFF);
  // A block read spelled out as single bytes: the command 0x51, four zero address bytes and 0xFF
  // in the checksum's place.
  for (uint32_t v : {0x51u, 0u, 0u, 0u, 0u, 0xFFu}) bytes.u8(2).u8(v).u8(1);
  for (int i = 0; i < 140; i++) bytes.u8(2).u8(0xFF);
  put("disk", "by-bytes", bytes);
}

void zuride_seeds() {
  // Host file 0 is "a", 1 "b.txt", 2 "d", 3 "f", 4 and 5 the 31 and 32 character names.
  Bytes rec;
  rec.u8(1).u8(0).u8(0).u16(300).repeat('r', 300);
  rec.u8(0).u8(2).str("a\n").u8(2).repeat(3, 4).u8(4).repeat(3, 310).u8(2);
  put("zuride", "receive-300", rec);

  Bytes snd;
  snd.u8(0).u8(1).u8(6).str("b.txt\n").u8(2).repeat(3, 7).u8(4);
  snd.u8(5).u8(3).u8(5).u8('a').u8(5).u8('b').u8(5).u8('c').u8(3).u8(2);
  put("zuride", "send-3", snd);

  Bytes odd;
  odd.u8(4).u8(2).u8(1).u8(3).u8(2).u8(5).u8(4).u8(0).u8(1).u8(4).u8(1);
  odd.u8(0).u8(2).str("d\n").u8(2).u8(0).u8(2).str("f\n").u8(2);
  // 33 is the 32-character name plus its newline.
  odd.u8(0).u8(33).str(std::string(32, 'n') + "\n").u8(2).u8(4).u8(3);
  odd.u8(1).u8(1).str(" ").u8(2).u8(0).u8(0).u8(2).u8(0).u8(7).u8(2);
  put("zuride", "refusals", odd);

  Bytes abort;
  abort.u8(1).u8(1).u8(0).u16(10).str("0123456789");
  abort.u8(0).u8(6).str("b.txt\n").u8(1).u8(2).str("a\n").u8(2).u8(3).u8(5).u8(0x11).u8(2);
  put("zuride", "abort", abort);

  // A job file without its newline, taken once 100 ms have passed.
  Bytes settle;
  settle.u8(1).u8(0).u8(0).u16(3).str("abc");
  settle.u8(0).u8(1).str("a").u8(2).u8(7).u8(25).u8(2).u8(4).repeat(3, 8).u8(2);
  put("zuride", "settle", settle);

  // Jobs that try to leave the directory, one through a symbolic link.
  Bytes escape;
  escape.u8(0).u8(6).u8(9).u8(5).u8(1);  // "link", a symbolic link out of the directory
  escape.u8(8).u8(1).u8(2).u8(2);        // a sending job through it
  escape.u8(8).u8(0).u8(0).u8(2);        // a receiving job of the name outside
  escape.u8(8).u8(1).u8(1).u8(2);        // a sending job with a ".." component
  put("zuride", "escape", escape);
}

void clipboard_seeds() {
  Bytes get;
  get.u8(4).str("a\r\nb").u8(0).repeat(1, 4);
  get.u8(2).u8(3).u8(4).u8('h').u8(4).u8(13).u8(4).u8('i').u8(0).repeat(1, 3);
  put("clipboard", "get-put", get);

  Bytes odd;
  odd.u8(3).str("x\n\n").u8(0).u8(1).u8(3).u32(0xFFFFFFFF).u8(1);
  odd.u8(2).u8(5).u8(4).u8('a').u8(4).u8(0).u8(0);
  odd.u8(2).u8(0).u8(4).u8('z').u8(2).u8(0xFF).u8(5).u32(0x10D);
  odd.u8(3).u32(0xFFFFFFFE).u8(4).u8('q').u8(2).u8(2).u8(4).u8('o').u8(4).u8(0).u8(1);
  put("clipboard", "edges", odd);
}

void options_seeds() {
  // Ends each argument with a zero byte, which is where the target splits its input. The program
  // name is left out because the target supplies it.
  auto argv = [](std::initializer_list<std::string> args) {
    Bytes b;
    for (const std::string &a : args) b.str(a).u8(0);
    return b;
  };
  // A width of 1000 is not a multiple of 32, which the target demands of any width the parser lets
  // through.
  put("options", "all", argv({"-z1.5", "-f", "-L", "-m64", "-s1000x700", "-Iin", "-Oout", "-S", "disk.img"}));
  // Numbers beyond the range of int, which scan_int must saturate, and a zoom close to the largest
  // double.
  put("options", "long",
      argv({"--zoom=1e308", "--mem", "99999999999", "--size", "99999999999x5", "disk.img"}));
  // No image is named, which the target accepts here because of --boot-from-serial. The size lies
  // outside 32 to 2048 on both sides, below in width and above in height.
  put("options", "serial",
      argv({"--boot-from-serial", "--serial-in", "in", "--size=10x5000", "--zoom", "inf"}));
  put("options", "bad", argv({"--mem", "abc", "--size", "12", "a", "b", "--nope"}));
}

// Operand pairs at the unit's edges: zeros, exponent fields 0 and 255, the
// conversion scale, a carry, a cancellation and an overflow.
void fp_seeds() {
  Bytes edges;
  // Raw single-precision words, 16 pairs of 8 bytes, which the target takes one pair per round.
  // 0x4B000000 is 2^23, the conversion scale: its exponent field is 150, and 150 - 127 = 23.
  // 0x3FC00000 twice is 1.5 + 1.5, where the sum carries into the next exponent.
  const uint32_t pairs[][2] = {
      {0x3F800000, 0x40000000}, {0x3FC00000, 0x3FC00000}, {0x3F800000, 0xBF800000}, {0x80000000, 0x3F800000},
      {0x00000000, 0x80000000}, {0x3F800001, 0x3F800002}, {0x40000000, 0xBF800001}, {0x7F7FFFFF, 0x7F7FFFFF},
      {0x7F800000, 0x7F800000}, {0x00800000, 0x80C00000}, {0x00000005, 0x4B000000}, {0xFF000000, 0x4B000000},
      {0x81000000, 0xCB000000}, {0xC0200000, 0x4B000000}, {0x3FD2E6B4, 0x3F9B5F10}, {0x7F000000, 0x00C00000},
  };
  for (const auto &p : pairs) edges.u32(p[0]).u32(p[1]);
  put("fp", "edges", edges);
}

// Bytes for the CRC-32: a text packed by zlib in each kind of block (stored,
// fixed codes, dynamic codes), after its length.
void codec_seeds() {
  std::string text;
  // Lines that differ only in their number give the compressor long matches. The text comes to
  // 1652 bytes, which fits the u16 length written before the packed data.
  for (int i = 0; i < 60; i++) text += "the machine's RAM, word " + std::to_string(i * 4) + "\n";
  const struct {
    const char *name;
    int level, strategy;
  } kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY}, {"fixed", 6, Z_FIXED}, {"dynamic", 9, Z_DEFAULT_STRATEGY}};
  for (const auto &k : kinds) {
    z_stream z{};
    deflateInit2(&z, k.level, Z_DEFLATED, 15, 8, k.strategy);
    // deflateBound needs the initialised stream, and its worst-case size lets the single deflate
    // call with Z_FINISH complete. The buffer is then cut to the bytes really produced.
    std::vector<uint8_t> out(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<Bytef *>(text.data());
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    Bytes b;
    b.u16(static_cast<uint32_t>(text.size()));
    b.b.insert(b.b.end(), out.begin(), out.end());
    put("codec", k.name, b);
  }
}

}  // namespace

// Snapshots of the target's rig at a few moments: fresh, in the middle of an
// SD card read, in a ZURide job, and with a clipboard get, keys queued and
// another memory layout. They are made in a scratch directory of their own.
void snapshot_seeds() {
  const std::string here = std::filesystem::current_path();
  // Must come before chdir: put would otherwise create a relative DIR inside the scratch
  // directory, which is deleted at the end.
  if (out_dir[0] != '/') out_dir = here + "/" + out_dir;
  char dir[] = "/tmp/fuzz-seeds-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    perror("scratch directory");
    exit(1);
  }
  auto save = [](const char *name, SnapshotRig &rig) {
    Snapshot s;
    std::string error;
    if (!snapshot_capture(rig.parts(), &s, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    put("snapshot", name, Bytes().str(snapshot_encode(s)));
  };
  // Assembles for address 0, copies the words to the start of RAM and points PC there, leaving the
  // other registers as they were. The program must fit in the rig's RAM, since the copy has no
  // bound of its own.
  auto load = [](RISC *risc, const std::string &source) {
    std::vector<uint32_t> words = rasm::assemble_or_throw(source, 0);
    std::copy(words.begin(), words.end(), risc_get_ram(risc));
    RISC_CpuState cpu = risc_get_cpu_state(risc);
    cpu.PC = 0;
    risc_set_cpu_state(risc, cpu);
  };
  {
    SnapshotRig rig;
    save("fresh", rig);
  }
  {
    SnapshotRig rig;
    load(rig.risc, "        MOV   R12, 0\n        MOV   R0, 1\n        STW   R0, R12, -44\nloop:\n" +
                       guest::spi_command(0x51, 3) + "        MOV   R6, 140\nrd:     MOV   R0, 255\n" +
                       "        BL    spi\n        SUB   R6, R6, 1\n        BNE   rd\n        B     loop\n" +
                       guest::spi_routine);
    // Steps one instruction at a time so that the capture falls inside the sector: it goes on
    // until the disk is in diskRead and tx_idx has reached 40. The cap ends the loop if the guest
    // never gets there.
    for (int i = 0;
         i < 100000 && (rig.disk->get_protocol().state != diskRead || rig.disk->get_protocol().tx_idx < 40);
         i++) {
      risc_run(rig.risc, 1);
    }
    save("sd-read", rig);
  }
  {
    SnapshotRig rig;
    // The job file has to exist before the guest runs, because the loop below waits for the device
    // to take it up, seen as a mode other than 0. The further 600 instructions let the guest,
    // which by then reads the data register in a loop, get into the transfer.
    FILE *job = fopen("ZURide.REC", "w");
    fputs("notes.txt\n", job);
    fclose(job);
    load(rig.risc, R"(
        MOV   R12, 0
idle:   LDW   R0, R12, -52
        SUB   R1, R0, 3
        BNE   idle
rd:     LDW   R0, R12, -56
        B     rd
)");
    for (int i = 0; i < 100000 && rig.zuride.get_job().mode == 0; i++) risc_run(rig.risc, 1);
    risc_run(rig.risc, 600);
    save("zuride-receive", rig);
  }
  {
    SnapshotRig rig;
    risc_configure_memory(rig.risc, 2, 256, 128);
    rig.clipboard.text = "hello\nworld";
    // Reading the control register opens a get and the data read takes its first character, so the
    // snapshot holds a get in progress. No guest runs in this block, so the keys below stay
    // queued: shift down, A down, A up, shift up.
    risc_load_io(rig.risc, RISC_IO_CLIPBOARD_CONTROL);
    risc_load_io(rig.risc, RISC_IO_CLIPBOARD_DATA);
    const uint8_t keys[] = {0x12, 0x1C, 0xF0, 0x1C, 0xF0, 0x12};
    risc_keyboard_input(rig.risc, keys, sizeof keys);
    risc_mouse_moved(rig.risc, 100, 50);
    save("small-layout-clipboard", rig);
  }
  // A recording of a guest that reads every outside register, fed keys, a
  // mouse move, a clipboard text and a reset.
  {
    SnapshotRig rig;
    rig.clipboard.text = "pasted";
    load(rig.risc, R"(
        MOV   R12, 0
loop:   LDW   R0, R12, -52
        LDW   R1, R12, -56
        LDW   R2, R12, -24
        LDW   R3, R12, -20
        LDW   R4, R12, -40
        LDW   R5, R12, -36
        LDW   R6, R12, -64
        B     loop
)");
    Recorder recorder;
    std::string error;
    // Starts after the guest is loaded, so that the recording's opening snapshot contains it, and
    // before the first frame. The taps then sit between the machine and its devices and share this
    // recorder.
    if (!recorder.start(rig.parts(), &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    SerialTap serial;
    serial.line = &rig.zuride;
    serial.recorder = &recorder;
    ClipboardTap clipboard;
    clipboard.clipboard = &rig.clipboard;
    clipboard.recorder = &recorder;
    risc_set_serial(rig.risc, &serial);
    risc_set_clipboard(rig.risc, &clipboard);
    const uint8_t keys[] = {0x1C, 0xF0, 0x1C};
    // Each frame's host events, time and clock are set before begin_frame, and the run lies
    // between begin_frame and end_frame. The 25 frames of 300 to 324 instructions stay within the
    // 40 frames and 20000 instructions a frame that the recording target replays.
    for (uint32_t f = 0; f < 25; f++) {
      if (f == 3) risc_keyboard_input(rig.risc, keys, sizeof keys);
      if (f == 5) risc_mouse_moved(rig.risc, 300, 200);
      if (f == 7) risc_mouse_button(rig.risc, 1, true);
      if (f == 20) risc_reset(rig.risc);
      // Time moves 16 ms a frame with one jump: 160 at frame 10, then 676 at frame 11. The clock
      // changes at frames 10 and 20 only.
      risc_set_time(rig.risc, f * 16 + (f > 10 ? 500 : 0));
      risc_set_clock(rig.risc, 0x1234 + f / 10);
      recorder.begin_frame(rig.risc, f == 12 ? 40 : 0);
      risc_run(rig.risc, 300 + static_cast<int>(f));
      recorder.end_frame(rig.risc, rig.disk.get());
    }
    put("recording", "busy", Bytes().str(recording_encode(recorder.recording())));
  }
  // Leaves the scratch directory before it is removed, and puts the process back where it started.
  if (chdir(here.c_str()) != 0) perror(here.c_str());
  std::filesystem::remove_all(dir);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz-seeds DIR\n");
    return 1;
  }
  // May be relative; the writers before snapshot_seeds use it from the starting directory.
  // snapshot_seeds is the one that changes directory and rewrites this string.
  out_dir = argv[1];
  machine_seeds();
  engines_seeds();
  disk_seeds();
  zuride_seeds();
  clipboard_seeds();
  options_seeds();
  fp_seeds();
  codec_seeds();
  snapshot_seeds();
  return 0;
}
