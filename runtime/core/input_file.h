// Opening a file to read it without waiting on it: only regular files are
// read, so that a FIFO (which waits for a writer), a device such as
// /dev/zero (which never ends) or a socket named where a file is expected
// gives a clear error instead of a run that hangs or fills the memory.
#pragma once
#include <filesystem>
#include <string>

namespace vmh {

// What `path` is when it is not a regular file: "a FIFO", "a device",
// "a socket", "a folder" (a symbolic link is followed: a link to /dev/zero is
// a device). Empty when it is a regular file or does not exist.
std::string not_a_regular_file(const std::filesystem::path& path);

// Opens `path` read-only after checking it with not_a_regular_file, and
// checks again what was opened (the name may have been replaced meanwhile);
// the open itself never waits. Returns the descriptor, or -1 with *why set:
// what the path is when it is not a regular file (*not_regular true), else the
// system's reason.
int open_regular(const std::filesystem::path& path, std::string* why, bool* not_regular);

// The whole of a regular file as text; false with *why and *not_regular as
// open_regular gives them, or the read error.
bool read_regular(const std::filesystem::path& path, std::string* text, std::string* why,
                  bool* not_regular);

}  // namespace vmh
