// ZURide: moves files between the host's current directory and the guest.
#pragma once

#include "risc-io.h"

// (placeholder: the ZURide class and its instance `zuride` are being written)
