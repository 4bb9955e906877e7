// What a program does first, before it opens any file:
//
//     int main(int argc, char **argv) {
//       start_process();
//       ...
//
// Descriptors 0 to 2 that were closed at the start are opened on /dev/null,
// so that the disk image or a serial file never gets one of them and the LED
// lines or the messages never write into it; and a closed pipe or a file-size
// limit shows up as an error of the write, never as a signal that ends the
// program without its summary and its files.
#pragma once

void start_process();
