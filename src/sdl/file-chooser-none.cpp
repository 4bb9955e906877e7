// A build without GIO: no portal, so never a file chooser.
#include "file-chooser.h"

struct FileChooser::Impl {};

FileChooser::FileChooser() : impl_(nullptr) {}
FileChooser::~FileChooser() = default;
bool FileChooser::poll() { return false; }
bool FileChooser::available() const { return false; }
bool FileChooser::choosing() const { return false; }
bool FileChooser::open(const std::string &, const std::string &) { return false; }
std::optional<FileChooser::Outcome> FileChooser::take_outcome() { return std::nullopt; }
