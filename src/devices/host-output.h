// What risc tells the user besides its errors: the LED and ZURide lines on
// standard output, and names made safe to print on a terminal.
//
//     host_printf("LEDs: %s\n", bits);   // nothing once standard output has failed
//     fprintf(stderr, "Can't open file \"%s\"\n", printable_name(name).c_str());
#pragma once

#include <string>
#include <string_view>

// Prints to standard output and flushes it at once. When standard output can
// no longer be written (a closed pipe, a full disk), says so once on standard
// error and prints nothing more; the program goes on.
void host_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool host_output_failed();

// The name with each control character (also the 8-bit ones, raw or in
// UTF-8) written as \xHH; a name without them is returned as it is.
std::string printable_name(std::string_view name);
