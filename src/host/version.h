// The version of the programs: the project's version in CMakeLists.txt.
#pragma once

const char *risc_version();  // "0.1.0"
