# Run at build time: writes the demo font's glyph rows (glyphs.bin: 96 glyphs
# of 16 rows, bit 7 leftmost) as a C++ array for the host's on-screen text.
#   cmake -DIN=glyphs.bin -DOUT=host-glyphs.cpp -P embed-glyphs.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Made at build time from the demo's console font.\n#include <cstdint>\nextern const uint8_t host_glyph_rows[] = {${bytes}};\nextern const unsigned host_glyph_bytes = sizeof host_glyph_rows;\n")
