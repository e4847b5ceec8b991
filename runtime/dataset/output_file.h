// Output files written whole or not at all: the report (a file or a folder of
// pages), the table data sets and the graph files each go to a temporary
// file or folder beside the target, which is renamed over the target only
// when every byte was written. A failed write, a failed rename or an
// interrupting signal leaves the previous version as it was and no
// temporary file behind.
//
// Every byte and every rename goes through one seam, FileIo, so that tests
// can make a write fail part way (a full disk) or a rename fail.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vmh::ds {

// The system calls output files are written with. The default calls the
// system; a test installs one that fails where it wants.
class FileIo {
 public:
  virtual ~FileIo() = default;
  // As write(2): the bytes written, or -1 with errno set.
  virtual ssize_t write(int fd, const void* data, size_t n);
  // As rename(2).
  virtual int rename(const char* from, const char* to);
  // Swaps two names as one step (renameat2 with RENAME_EXCHANGE): 0, or -1
  // with errno set (EINVAL or ENOSYS where the file system cannot).
  virtual int exchange(const char* a, const char* b);
};

// The seam in use; set_file_io(nullptr) restores the system's.
FileIo& file_io();
void set_file_io(FileIo* io);

// Why `target` must not be replaced by an output file or folder: it is a
// symbolic link, a device, a FIFO or a socket (a folder is refused unless
// `folder_ok`). Empty when it may be replaced (or does not exist).
std::string not_output_target(const std::filesystem::path& target, bool folder_ok = false);

// A file opened for writing through the seam, the first failure kept.
class SeamFile {
 public:
  SeamFile() = default;
  ~SeamFile();
  SeamFile(const SeamFile&) = delete;
  SeamFile& operator=(const SeamFile&) = delete;

  // Takes an open descriptor (closed by close() or the destructor), the
  // failures of an earlier one forgotten.
  void reset(int fd) {
    close();
    fd_ = fd;
    error_.clear();
  }
  // Creates (or truncates) `path`; false with the reason kept.
  bool create(const std::filesystem::path& path, mode_t mode);
  // Writes all of `text`; false once some write failed (later writes do nothing).
  bool write(std::string_view text);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  // Records a failure found elsewhere (a writer thread's).
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }
  // Closes the descriptor; false when a write or the close failed.
  bool close();

 private:
  int fd_ = -1;
  std::string error_;
};

// A file that replaces `target` when committed.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Refuses a target that is not a regular file (not_output_target) and
  // makes the temporary file beside it (removed on SIGINT, SIGTERM, SIGHUP);
  // false with *why naming the path.
  bool open(const std::filesystem::path& target, std::string* why);
  bool write(std::string_view text) { return file_.write(text); }
  SeamFile& file() { return file_; }
  // Renames the temporary file over the target; false with *why (the target
  // untouched, the temporary file removed) when a write or the rename failed.
  bool commit(std::string* why);
  // Removes the temporary file.
  void discard();
  bool is_open() const { return !tmp_.empty(); }

 private:
  std::filesystem::path target_, tmp_;
  SeamFile file_;
};

// A folder that replaces `target` (a file or a folder) when committed: the
// files are written into a temporary folder beside it, which takes the
// target's name at the end; the previous version is removed only then.
class OutputFolder {
 public:
  OutputFolder() = default;
  ~OutputFolder() { discard(); }
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // `replaceable` says whether an existing folder at `target` may be
  // replaced (for instance: it is an earlier report); a folder it refuses,
  // a symbolic link, a device or a FIFO is refused with *why naming it.
  bool open(const std::filesystem::path& target,
            const std::function<bool(const std::filesystem::path&)>& replaceable, std::string* why);
  // The temporary folder the files go into.
  const std::filesystem::path& dir() const { return tmp_; }
  bool commit(std::string* why);
  void discard();
  bool is_open() const { return !tmp_.empty(); }

 private:
  std::filesystem::path target_, tmp_;
};

// Writes `text` to `target` whole or not at all (an OutputFile).
bool replace_file(const std::filesystem::path& target, std::string_view text, std::string* why);
// Writes a data file and its sidecar as one unit (replace.h's replace_pair):
// both whole or neither.
bool replace_file_pair(const std::filesystem::path& csv, std::string_view csv_text,
                       const std::filesystem::path& side, std::string_view side_text,
                       std::string* why);

}  // namespace vmh::ds
