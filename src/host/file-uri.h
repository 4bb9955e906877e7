// The local path a file:// URI names, as a desktop's file chooser hands it
// over: percent-escapes decoded, and anything that isn't a file on this
// machine refused.
//
//     std::string why;
//     std::optional<std::string> path = local_path_of_uri("file:///home/me/a%20b.img", &why);  // "/home/me/a
//     b.img"
#pragma once

#include <optional>
#include <string>

// The path for a file: URI with no host or "localhost" (file:///p, file://localhost/p,
// file:/p); none, with a reason in *why, for any other URI.
std::optional<std::string> local_path_of_uri(const std::string &uri, std::string *why);
