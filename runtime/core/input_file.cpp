/*
 * Checks a file's type twice, by name before opening and by descriptor afterwards, then reads the
 * whole file through that descriptor. An empty string from kind_of or not_a_regular_file means no
 * objection, so a path that stat cannot reach also passes the first check and gets its errno text
 * from the open. read_regular owns the descriptor that open_regular returns and closes it on both
 * ways out.
 */
#include "runtime/core/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vmh {

namespace {

std::string kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return std::string();
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string not_a_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::string();
  return kind_of(st);
}

int open_regular(const std::filesystem::path& path, std::string* why, bool* not_regular) {
  *not_regular = false;
  std::string what = not_a_regular_file(path);
  if (what.empty()) {
    // O_NONBLOCK: a FIFO put in the file's place after the check opens at
    // once and is refused below instead of waiting for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *why = std::strerror(errno);
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0) what = kind_of(st);
    if (what.empty()) {
      // The flag was needed only for the open; the caller gets a descriptor in blocking mode.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    close(fd);
  }
  *not_regular = true;
  *why = what;
  return -1;
}

bool read_regular(const std::filesystem::path& path, std::string* text, std::string* why,
                  bool* not_regular) {
  const int fd = open_regular(path, why, not_regular);
  if (fd < 0) return false;
  // Cleared only after a successful open; a later read error leaves the part read so far.
  text->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      text->append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *why = std::strerror(errno);
      // Comes after strerror because close may overwrite errno.
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace vmh
