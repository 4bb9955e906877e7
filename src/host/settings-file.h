// risc's settings file: every long option of risc as a key, with the same
// values and checks, and a [keys] section that binds the host keys. Read
// with Debian's inih; the options it gives go before the command line's, so
// the command line wins.
//
//     # ~/.config/risc/risc.conf
//     zoom = 2
//     colors = FFFFFF,000000
//     integer-scale = true
//     [keys]
//     screenshot = Ctrl+F9
//
//     SettingsFile file;
//     std::string error;
//     if (!read_settings_file(path, explicit_path, &file, &error)) fail("%s", error.c_str());
//     parse_options(Program::RISC, argc, argv, &why, file.args);
#pragma once

#include <string>
#include <vector>

#include "key-table.h"

// The most a settings file may hold.
inline constexpr long SETTINGS_MAX_BYTES = 1 << 20;

struct SettingsFile {
  std::vector<std::string> args;  // "--zoom=2", "--fullscreen": for parse_options, before the command line
  KeyBindings keys;               // the defaults with the [keys] section's bindings
};

// $XDG_CONFIG_HOME/risc/risc.conf, by default ~/.config/risc/risc.conf; empty when there is no home.
std::string default_settings_path();

// Reads the file into *out. A missing file is no error unless must_exist
// (--config FILE). False with the one line to print: "risc: FILE:LINE: ..."
// for a bad line (an unknown key or section, a value the option refuses),
// or why the file can't be read (not a regular file, too large).
bool read_settings_file(const std::string &path, bool must_exist, SettingsFile *out, std::string *error);

// --config FILE and --no-config, looked for before anything else is read;
// the last of them counts. *path is empty when neither is given.
void find_config_options(int argc, char **argv, std::string *path, bool *no_config);
