/*
 * Checks how local_path_of_uri() turns a file: URI into a local path. One table holds URIs that
 * must give a decoded path, the other those that must give none, along with the exact reason left
 * in the string passed as second argument.
 */
#include "file-uri.h"

#include <gtest/gtest.h>

#include <string>

// Scheme and host are compared without regard to case, and an empty or absent host means this
// machine. Escapes are decoded once: %25 gives a plain percent sign.
TEST(LocalPathOfUri, LocalFilesDecoded) {
  const struct {
    const char *uri, *path;
  } cases[] = {
      {"file:///home/me/disk.img", "/home/me/disk.img"},
      {"file:///home/me/my%20disk%25.img", "/home/me/my disk%.img"},
      {"file:///d/caf%C3%a9.img", "/d/caf\xC3\xA9.img"},
      {"file:///d/%3F%23.img", "/d/?#.img"},
      {"file://localhost/d/x.img", "/d/x.img"},
      {"FILE://LocalHost/d/x.img", "/d/x.img"},
      {"file:/d/x.img", "/d/x.img"},
  };
  for (const auto &c : cases) {
    std::string why;
    std::optional<std::string> path = local_path_of_uri(c.uri, &why);
    ASSERT_TRUE(path.has_value()) << c.uri << ": " << why;
    EXPECT_EQ(*path, c.path) << c.uri;
  }
}

TEST(LocalPathOfUri, OthersRefused) {
  const struct {
    const char *uri, *why;
  } cases[] = {
      {"sftp://host/d/x.img", "not a file: URI"},
      {"/d/x.img", "not a file: URI"},
      {"", "not a file: URI"},
      {"file://elsewhere/d/x.img", "a file on another machine"},
      {"file://elsewhere", "a file on another machine"},
      {"file://", "no absolute path"},
      {"file:d/x.img", "no absolute path"},
      {"file:///d/x.img?v=1", "a query or fragment, not a path"},
      {"file:///d/x.img#top", "a query or fragment, not a path"},
      {"file:///d/x%2", "a bad percent-escape"},
      {"file:///d/x%", "a bad percent-escape"},
      {"file:///d/x%g0.img", "a bad percent-escape"},
      {"file:///d/x%00.img", "a NUL byte in the path"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(local_path_of_uri(c.uri, &why).has_value()) << c.uri;
    EXPECT_EQ(why, c.why) << c.uri;
  }
}
