// Where risc keeps a user's files: the XDG base directories, and the demo
// image the user runs.
//
//     std::string error;
//     std::optional<std::string> image = user_demo_image(program_path(), &error);
//     if (!image) fail("%s", error.c_str());   // e.g. no installed demo image
#pragma once

#include <optional>
#include <string>

// $VAR when it is an absolute path, else $HOME/below ("~/.local/share");
// empty when neither is there.
std::string xdg_dir(const char *var, const char *below_home);
// xdg_dir(...) + "/risc": $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_STATE_HOME.
std::string risc_data_dir();
std::string risc_config_dir();
std::string risc_state_dir();

// Makes the directory and the missing ones above it (mode 0755 less the
// umask); false with a reason.
bool make_dirs(const std::string &path, std::string *error);

// The running program's own file, from /proc/self/exe; empty when unknown.
std::string program_path();

// The demo image installed with the program: ../share/risc/demo.img beside
// its directory, or demo.img in it (the build tree); empty when neither is a
// regular file.
std::string installed_demo_image(const std::string &program);

// The user's own copy of the demo image, $XDG_DATA_HOME/risc/demo.img: made
// from the installed one the first time, then kept, so the guest's writes
// stay. The installed image is only read. None, with one line, when there is
// no installed image or the copy can't be made.
std::optional<std::string> user_demo_image(const std::string &program, std::string *error);

// Copies a regular file of at most max_bytes to to, which must not exist yet:
// written under a temporary name beside it and linked into place, so no
// half-written copy is ever seen and nothing is replaced. False with a reason.
bool copy_new_file(const std::string &from, const std::string &to, long long max_bytes, std::string *error);
