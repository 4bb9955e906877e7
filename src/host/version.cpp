/*
 * Puts the RISC_VERSION macro behind a function for callers.
 */
#include "version.h"

const char *risc_version() { return RISC_VERSION; }
