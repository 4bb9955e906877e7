// The guest's serial line on two host files, pipes or devices.
#pragma once

#include "risc-io.h"

// Both names must be given ("/dev/null" for an unused side). Returns none,
// after a perror message, when a file can't be opened.
RISC_Serial *raw_serial_new(const char *filename_in, const char *filename_out);
