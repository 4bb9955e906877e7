// The disk images a user started lately, newest first, kept one absolute
// path a line in $XDG_STATE_HOME/risc/recent-images for the start screen.
//
//     remember_image(recent_images_path(), "disk.img", &why);   // when risc boots it
//     for (const std::string &path : recent_images(recent_images_path())) ...
#pragma once

#include <string>
#include <vector>

inline constexpr size_t RECENT_IMAGES = 8;

// $XDG_STATE_HOME/risc/recent-images (~/.local/state/risc/); empty without a home.
std::string recent_images_path();
// The list's images that are still regular files, newest first, at most RECENT_IMAGES.
std::vector<std::string> recent_images(const std::string &list);
// Puts the image (made absolute) first, once; the list's directory is made
// when missing. False with a reason; the list is then as it was.
bool remember_image(const std::string &list, const std::string &image, std::string *why);
