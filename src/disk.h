// SD card on the SPI bus, backed by a disk image file.
#pragma once

#include "risc-io.h"

// Opens the image read-write (it must exist); with no file name, a blank
// card. An image that can't be opened is fatal: message and exit 1.
RISC_SPI *disk_new(const char *filename);
