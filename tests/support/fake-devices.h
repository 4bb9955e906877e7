// Recording fakes, one per device record: each logs every call made to it,
// answers loads through a function and may ask for the run to end after a
// call. Unit tests, the differential harness and the fuzzers use these.
//
//     support::FakeSerial line;                    // its own log; loads answer 0
//     line.answer = [](uint8_t op) { return op == support::SERIAL_STATUS ? 3u : 0x41u; };
//     line.stop_when = [](const support::DeviceCall &c) { return c.value == '\n'; };
//     risc_set_serial(risc, &line);
//     ...
//     EXPECT_EQ(line.values(support::SERIAL_WRITE), (std::vector<uint32_t>{'h', 'i', '\n'}));
//
// Fakes that share a CallLog keep one order of calls across devices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "risc.h"

namespace support {

// The operations, by their place in their record, from 1.
inline constexpr uint8_t SERIAL_STATUS = 1, SERIAL_READ = 2, SERIAL_WRITE = 3;
inline constexpr uint8_t SPI_READ = 1, SPI_WRITE = 2;
inline constexpr uint8_t CLIPBOARD_WRITE_CONTROL = 1, CLIPBOARD_READ_CONTROL = 2, CLIPBOARD_WRITE_DATA = 3,
                         CLIPBOARD_READ_DATA = 4;
inline constexpr uint8_t LED_WRITE = 1;

// One operation a device was asked for.
struct DeviceCall {
  char device;     // the fake's name: 'S' serial, '1' and '2' SPI slots, 'C' clipboard, 'L' LEDs
  uint8_t op;      // the operation's place in its record, from 1
  uint32_t value;  // written, or answered
  bool stop;       // the device asked for the run to end after it
  bool operator==(const DeviceCall &) const = default;
};

// "S.3 0x00000041 stop"
inline std::string call_text(const DeviceCall &c) {
  char buf[64];
  snprintf(buf, sizeof buf, "%c.%u 0x%08X%s", c.device, c.op, c.value, c.stop ? " stop" : "");
  return buf;
}

struct CallLog {
  std::vector<DeviceCall> calls;

  // The values of one device's calls of one operation, in order.
  std::vector<uint32_t> values(char device, uint8_t op) const {
    std::vector<uint32_t> v;
    for (const DeviceCall &c : calls) {
      if (c.device == device && c.op == op) v.push_back(c.value);
    }
    return v;
  }
};

// An answer for a fake whose loads all read `value`.
inline std::function<uint32_t(uint8_t)> answering(uint32_t value) {
  return [value](uint8_t) { return value; };
}

// What the four fakes share.
class FakeDevice {
 public:
  // Answers a load by its operation; unset: 0.
  std::function<uint32_t(uint8_t op)> answer;
  // Sees each store before it is logged (a fake with a protocol of its own keeps it here).
  std::function<void(uint8_t op, uint32_t value)> on_write;
  // Whether the run ends after this call; unset: never.
  std::function<bool(const DeviceCall &call)> stop_when;

  char name() const { return name_; }
  CallLog &log() { return *log_; }
  const std::vector<DeviceCall> &calls() const { return log_->calls; }
  std::vector<uint32_t> values(uint8_t op) const { return log_->values(name_, op); }

 protected:
  FakeDevice(char name, CallLog *log) : name_(name), log_(log != nullptr ? log : &own_) {}
  FakeDevice(const FakeDevice &) = delete;
  FakeDevice &operator=(const FakeDevice &) = delete;
  ~FakeDevice() = default;

  // The answer to a load, logged; *stop: whether to ask for the run to end.
  uint32_t load(uint8_t op, bool *stop) {
    uint32_t v = answer ? answer(op) : 0;
    *stop = note(op, v);
    return v;
  }
  bool store(uint8_t op, uint32_t value) {
    if (on_write) on_write(op, value);
    return note(op, value);
  }

 private:
  bool note(uint8_t op, uint32_t value) {
    DeviceCall c{name_, op, value, false};
    c.stop = stop_when && stop_when(c);
    log_->calls.push_back(c);
    return c.stop;
  }

  char name_;
  CallLog own_;
  CallLog *log_;
};

// A fake of one interface record: its loads and stores logged, and the run
// asked to end after one that stop_when picks.
template <class Interface>
class Fake : public Interface, public FakeDevice {
 protected:
  Fake(char name, CallLog *log) : FakeDevice(name, log) {}

  uint32_t loaded(uint8_t op) {
    bool stop;
    uint32_t v = load(op, &stop);
    if (stop) this->request_stop();
    return v;
  }
  void stored(uint8_t op, uint32_t value) {
    if (store(op, value)) this->request_stop();
  }
};

class FakeSerial final : public Fake<RISC_Serial> {
 public:
  explicit FakeSerial(CallLog *log = nullptr, char name = 'S') : Fake(name, log) {}
  uint32_t read_status() override { return loaded(SERIAL_STATUS); }
  uint32_t read_data() override { return loaded(SERIAL_READ); }
  void write_data(uint32_t value) override { stored(SERIAL_WRITE, value); }
};

class FakeSPI final : public Fake<RISC_SPI> {
 public:
  explicit FakeSPI(CallLog *log = nullptr, char name = '1') : Fake(name, log) {}
  uint32_t read_data() override { return loaded(SPI_READ); }
  void write_data(uint32_t value) override { stored(SPI_WRITE, value); }
};

class FakeClipboard final : public Fake<RISC_Clipboard> {
 public:
  explicit FakeClipboard(CallLog *log = nullptr, char name = 'C') : Fake(name, log) {}
  void write_control(uint32_t value) override { stored(CLIPBOARD_WRITE_CONTROL, value); }
  uint32_t read_control() override { return loaded(CLIPBOARD_READ_CONTROL); }
  void write_data(uint32_t value) override { stored(CLIPBOARD_WRITE_DATA, value); }
  uint32_t read_data() override { return loaded(CLIPBOARD_READ_DATA); }
};

class FakeLED final : public Fake<RISC_LED> {
 public:
  explicit FakeLED(CallLog *log = nullptr, char name = 'L') : Fake(name, log) {}
  void write(uint32_t value) override { stored(LED_WRITE, value); }
  std::vector<uint32_t> written() const { return values(LED_WRITE); }
};

// Input waiting on a fake serial line: the status reads 1 while bytes wait,
// and each data load takes the next byte (0 when none is left).
struct SerialInput {
  std::deque<uint32_t> bytes;

  void feed(FakeSerial &line) {
    line.answer = [this](uint8_t op) -> uint32_t {
      if (op == SERIAL_STATUS) return bytes.empty() ? 0 : 1;
      if (bytes.empty()) return 0;
      uint32_t b = bytes.front();
      bytes.pop_front();
      return b;
    };
  }
  void send_words(const std::vector<uint32_t> &words) {
    for (uint32_t w : words)
      for (int i = 0; i < 4; i++) bytes.push_back((w >> (8 * i)) & 0xFF);
  }
};

// A fake on every device of one machine, with one log.
struct FakeDevices {
  CallLog log;
  FakeSerial serial{&log, 'S'};
  FakeSPI spi1{&log, '1'}, spi2{&log, '2'};
  FakeClipboard clipboard{&log, 'C'};
  FakeLED led{&log, 'L'};

  FakeDevices() = default;
  FakeDevices(const FakeDevices &) = delete;
  FakeDevices &operator=(const FakeDevices &) = delete;

  template <class F>
  void each(F f) {
    f(static_cast<FakeDevice &>(serial));
    f(static_cast<FakeDevice &>(spi1));
    f(static_cast<FakeDevice &>(spi2));
    f(static_cast<FakeDevice &>(clipboard));
    f(static_cast<FakeDevice &>(led));
  }
  void attach(RISC *risc) {
    risc_set_serial(risc, &serial);
    risc_set_spi(risc, 1, &spi1);
    risc_set_spi(risc, 2, &spi2);
    risc_set_clipboard(risc, &clipboard);
    risc_set_leds(risc, &led);
  }
};

}  // namespace support
