// Device interface records of the machine.
//
// A device implements one of these records and is attached to a machine:
//
//     class Lamp : public RISC_LED {
//      public:
//       void write(uint32_t value) override { lit = value & 0xFF; }
//       uint32_t lit = 0;
//     };
//
//     Lamp lamp;
//     RISC *risc = risc_new();
//     risc_set_leds(risc, &lamp);   // guest stores to 0xFFFFFFC4 now reach lamp.write
//
// A device may also ask for the run to end after the access that reached it,
// so that the host gets control back (the run then stops with REQUESTED):
//
//     void write(uint32_t value) override { lit = value & 0xFF; if (lit == 0xFF) request_stop(); }
//
// The machine holds plain, non-owning pointers: a device must outlive the
// machine it is attached to, and the machine never frees or detaches it.
// Whoever owns a device may own it through its interface record.
#pragma once

#include <cstdint>

// What every interface record shares: a device may ask the machine to end the
// current run after the access that is calling it.
class RISC_Device {
 public:
  // True once after the device asked the run that made its last access to end after that access.
  bool take_stop_request() {
    bool r = stop_request_;
    stop_request_ = false;
    return r;
  }

 protected:
  void request_stop() { stop_request_ = true; }
  ~RISC_Device() = default;

 private:
  bool stop_request_ = false;
};

class RISC_Serial : public RISC_Device {
 public:
  virtual uint32_t read_status() = 0;
  virtual uint32_t read_data() = 0;
  virtual void write_data(uint32_t value) = 0;

  virtual ~RISC_Serial() = default;
};

class RISC_SPI : public RISC_Device {
 public:
  virtual uint32_t read_data() = 0;
  virtual void write_data(uint32_t value) = 0;

  virtual ~RISC_SPI() = default;
};

class RISC_Clipboard : public RISC_Device {
 public:
  virtual void write_control(uint32_t value) = 0;
  virtual uint32_t read_control() = 0;
  virtual void write_data(uint32_t value) = 0;
  virtual uint32_t read_data() = 0;

  virtual ~RISC_Clipboard() = default;
};

class RISC_LED : public RISC_Device {
 public:
  virtual void write(uint32_t value) = 0;

  virtual ~RISC_LED() = default;
};
