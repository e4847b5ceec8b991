// Replacing a data set on disk as one unit. A data set is two files, its CSV
// and its sidecar; both are written to temporary files beside their targets,
// flushed to the disk, and renamed over the targets under an exclusive lock
// of the folder, which readers take shared while they read the pair.
//
// Temporary names carry the process id (".NAME.PID.XXXXXX"), so that a later
// run can remove the leftovers of a process that is gone, and they are
// registered so that SIGINT, SIGTERM and SIGHUP remove them before the
// process exits.
#pragma once
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vmh::ds {

// The mode a new file takes: that of the regular file it replaces, else
// 0666 less the process umask.
mode_t mode_for(const std::filesystem::path& target);

// Why `target` must not be replaced: it exists and is neither a regular file
// nor a symbolic link (a device, a FIFO, a socket, a folder). Empty when it
// may be replaced.
std::string not_replaceable(const std::filesystem::path& target);

// A lock on the folder of `file`, held while the object lives: shared for
// reading a data set, exclusive for replacing one. A folder that cannot be
// opened is not locked.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& file, bool exclusive);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Creates a temporary file beside `target` with mode_for(target) and
// registers it for removal on an interrupting signal. Returns the open
// descriptor, or -1 with errno set.
int create_temp(const std::filesystem::path& target, std::filesystem::path* tmp);
// A temporary folder beside `target`, registered as above (a signal removes
// it with the files in it). False with errno set.
bool create_temp_folder(const std::filesystem::path& target, std::filesystem::path* tmp);
// Registers a path made beside a target (a folder or file of the previous
// version moved aside) for removal on an interrupting signal.
void register_temp_path(const std::filesystem::path& tmp);
// A temporary file of the given name (beside its target, made from a name
// create_temp returned), created exclusively; registered as above.
int create_temp_named(const std::filesystem::path& tmp, mode_t mode);
// Removes a registered temporary file or folder (no error when it is gone
// already).
void remove_temp(const std::filesystem::path& tmp);
// Forgets a registered temporary file that has been renamed to its target.
void forget_temp(const std::filesystem::path& tmp);
// Removes the temporary files beside `target` left by processes that are
// no longer running.
void remove_stale_temps(const std::filesystem::path& target);

// Writes all `n` bytes at `data` to `fd`; false with the reason in *why.
bool write_all(int fd, const char* data, size_t n, std::string* why);
// Writes all of `text` to `fd` and flushes it to the disk; false with the
// reason in *why.
bool write_all_synced(int fd, const std::string& text, std::string* why);
// Flushes a file to the disk; false with the reason in *why.
bool sync_fd(int fd, std::string* why);

// Renames the two temporary files over their targets under the folder lock,
// sidecar first. When the second rename fails, the previous sidecar is put
// back (or the new one removed when there was none), so the previous pair
// stays whole. False with the path that failed and the reason.
bool replace_pair(const std::filesystem::path& csv_tmp, const std::filesystem::path& csv,
                  const std::filesystem::path& side_tmp, const std::filesystem::path& side,
                  std::string* failed_path, std::string* why);

// Replaces the rename used by replace_pair (null restores it), so that tests
// can make either rename fail.
void set_rename_for_tests(int (*fn)(const char*, const char*));

// Installs the handlers of SIGINT, SIGTERM and SIGHUP that remove the
// registered temporary files and exit with 128 + the signal number.
void install_interrupt_cleanup();

// While one lives, those signals wait: the calling thread blocks them, and
// a handler run by any other thread (a process's signal goes to any thread
// that does not block it) waits for the section to end.
// For the steps that must not be cut apart: a temporary file's making and
// its registration, two renames.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t old_;
};

// A running CRC-32 (the zlib polynomial) of the bytes of a data file.
struct FileStamp {
  uint64_t bytes = 0;
  uint32_t crc = 0;
  void add(const char* data, size_t n);
};

}  // namespace vmh::ds
