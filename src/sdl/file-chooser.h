// The desktop's file chooser, reached through its portal on the session bus
// (org.freedesktop.portal.FileChooser), for the start screen's Open entry.
// Nothing here waits: poll() each frame runs what the bus has delivered.
//
//     FileChooser chooser;                 // looks for the portal at once
//     chooser.poll();                      // every frame
//     if (chooser.available()) chooser.open("x11:2a00005", "Open a disk image");
//     if (auto done = chooser.take_outcome()) ... done->path, or done->message
// Built without GIO, the chooser is never available.
#pragma once

#include <memory>
#include <optional>
#include <string>

class FileChooser {
 public:
  struct Outcome {
    std::string path;     // the chosen local file; empty when none
    std::string message;  // why not, for the user; empty when the dialog was cancelled
  };

  FileChooser();
  // A dialog still open is closed.
  ~FileChooser();
  FileChooser(const FileChooser &) = delete;
  FileChooser &operator=(const FileChooser &) = delete;

  // Runs the bus's replies and signals; true when available(), choosing() or an outcome changed.
  bool poll();
  // The session bus has the portal's file chooser.
  bool available() const;
  // A dialog is open.
  bool choosing() const;
  // Opens the dialog over the window named as the portal names windows ("x11:XID", or empty);
  // false when not available or already choosing.
  bool open(const std::string &parent_window, const std::string &title);
  // How the dialog ended, once.
  std::optional<Outcome> take_outcome();

  struct Impl;

 private:
  [[maybe_unused]] Impl *impl_;  // none in a build without D-Bus
};
