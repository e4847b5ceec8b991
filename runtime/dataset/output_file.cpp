// Output files written whole or not at all; see output_file.h.
#include "runtime/dataset/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/dataset/replace.h"

namespace vmh::ds {

namespace fs = std::filesystem;

ssize_t FileIo::write(int fd, const void* data, size_t n) { return ::write(fd, data, n); }

int FileIo::rename(const char* from, const char* to) { return ::rename(from, to); }

// Swaps two names in one step. Where the system call is not defined it fails with ENOSYS, which
// OutputFolder::commit takes as the sign to use plain renames.
int FileIo::exchange(const char* a, const char* b) {
#ifdef SYS_renameat2
  constexpr unsigned kExchange = 2;  // RENAME_EXCHANGE
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, kExchange));
#else
  (void)a;
  (void)b;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

FileIo g_system_io;
FileIo* g_io = &g_system_io;

// The signals that end a run from outside, held back while names are moved,
// so that none falls between two renames.
using HoldInterrupts = InterruptsHeld;

// Call this straight after the failure, before another call can change errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

FileIo& file_io() { return *g_io; }
// Null brings back the system calls. The object is not owned here and must live as long as it is
// installed.
void set_file_io(FileIo* io) { g_io = io ? io : &g_system_io; }

// An empty result means the target may be replaced; otherwise it is a phrase to follow "is" in a
// message. lstat does not follow links, so a link to a regular file is still refused. A failed
// lstat, as for a name that does not exist yet, gives the empty result.
std::string not_output_target(const fs::path& target, bool folder_ok) {
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return folder_ok ? std::string() : "a folder";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

// ---- SeamFile ---------------------------------------------------------------

SeamFile::~SeamFile() {
  // An error from this close is lost; call close() to learn of it.
  if (fd_ >= 0) ::close(fd_);
}

bool SeamFile::create(const fs::path& path, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_TRUNC
  // empties a file that is already there.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) fail("cannot create " + path.string() + ": " + errno_text());
  return fd_ >= 0;
}

bool SeamFile::write(std::string_view text) {
  if (!ok() || fd_ < 0) return false;
  // A write may take part of the text: if 4 of 10 bytes are taken, the loop goes on with the other
  // 6. An interrupted call is repeated, while a result of zero counts as an error, since repeating
  // it might never end.
  while (!text.empty()) {
    const ssize_t n = file_io().write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno_text() : std::string("nothing could be written"));
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SeamFile::close() {
  if (fd_ >= 0 && ::close(fd_) != 0) fail(errno_text());
  // The descriptor is forgotten even when closing failed, because its number may soon belong to
  // another file. A second close() just returns ok().
  fd_ = -1;
  return ok();
}

// ---- OutputFile -------------------------------------------------------------

bool OutputFile::open(const fs::path& target, std::string* why) {
  // Opening again gives up a version that was not committed. From here on a non-empty tmp_ means
  // that a temporary file is waiting for commit or discard.
  discard();
  if (std::string what = not_output_target(target); !what.empty()) {
    *why = target.string() + " is " + what + ", not a file that can be replaced";
    return false;
  }
  remove_stale_temps(target);
  // The temporary file lies beside the target so that the rename stays within one file system.
  const int fd = create_temp(target, &tmp_);
  if (fd < 0) {
    *why = "cannot make a temporary file beside " + target.string() + ": " + errno_text();
    tmp_.clear();
    return false;
  }
  target_ = target;
  file_.reset(fd);
  return true;
}

bool OutputFile::commit(std::string* why) {
  if (tmp_.empty()) {
    *why = "the file " + target_.string() + " was not opened";
    return false;
  }
  // Earlier write errors surface here too, so a caller may ignore what write() returns. Closing
  // comes before the rename, so a file that failed to close never takes the target's name.
  if (!file_.close()) {
    *why = "cannot write " + target_.string() + ": " + file_.error();
    discard();
    return false;
  }
  // The target is checked again: it may have been made a link meanwhile.
  if (std::string what = not_output_target(target_); !what.empty()) {
    *why = target_.string() + " is " + what + ", not a file that can be replaced";
    discard();
    return false;
  }
  if (file_io().rename(tmp_.c_str(), target_.c_str()) != 0) {
    *why = "cannot rename the new " + target_.string() + " over the old one: " + errno_text();
    discard();
    return false;
  }
  // The rename has used up the temporary name, so it is forgotten rather than removed.
  forget_temp(tmp_);
  tmp_.clear();
  return true;
}

void OutputFile::discard() {
  file_.close();
  if (!tmp_.empty()) remove_temp(tmp_);
  tmp_.clear();
}

// ---- OutputFolder -----------------------------------------------------------

bool OutputFolder::open(const fs::path& target,
                        const std::function<bool(const fs::path&)>& replaceable, std::string* why) {
  discard();
  if (std::string what = not_output_target(target, true); !what.empty()) {
    *why = target.string() + " is " + what + ", not a report that can be replaced";
    return false;
  }
  std::error_code ec;
  // An existing folder is replaced only if the callback accepts it; without a callback each
  // existing folder is refused.
  if (fs::is_directory(target, ec) && !(replaceable && replaceable(target))) {
    *why = target.string() + " is a folder that does not hold a report; it is left alone";
    return false;
  }
  remove_stale_temps(target);
  if (!create_temp_folder(target, &tmp_)) {
    *why = "cannot make a temporary folder beside " + target.string() + ": " + errno_text();
    tmp_.clear();
    return false;
  }
  target_ = target;
  return true;
}

bool OutputFolder::commit(std::string* why) {
  if (tmp_.empty()) {
    *why = "the folder " + target_.string() + " was not made";
    return false;
  }
  std::error_code ec;
  struct stat st {};
  const bool exists = lstat(target_.c_str(), &st) == 0;
  if (std::string what = not_output_target(target_, true); !what.empty()) {
    *why = target_.string() + " is " + what + ", not a report that can be replaced";
    discard();
    return false;
  }
  // Held until the function returns, over each of the ways of replacing below.
  HoldInterrupts held;
  if (!exists) {
    if (file_io().rename(tmp_.c_str(), target_.c_str()) != 0) {
      *why = "cannot rename the new " + target_.string() + " into place: " + errno_text();
      discard();
      return false;
    }
    forget_temp(tmp_);
    tmp_.clear();
    return true;
  }
  // The new version takes the name in one step; the previous one, now at
  // the temporary name, is then removed.
  if (file_io().exchange(tmp_.c_str(), target_.c_str()) == 0) {
    // After the swap tmp_ names the previous version, so discarding removes the old folder and not
    // the new one.
    discard();
    return true;
  }
  // EINVAL and ENOSYS mean that swapping is not supported here; other errors are real failures and
  // end the commit.
  if (errno != EINVAL && errno != ENOSYS) {
    *why = "cannot put the new " + target_.string() + " in place: " + errno_text();
    discard();
    return false;
  }
  // Where names cannot be swapped: the previous version is moved aside,
  // the new one renamed in, and the previous one put back if that fails.
  fs::path aside = tmp_;
  aside += ".previous";
  if (file_io().rename(target_.c_str(), aside.c_str()) != 0) {
    *why = "cannot move the previous " + target_.string() + " aside: " + errno_text();
    discard();
    return false;
  }
  register_temp_path(aside);
  if (file_io().rename(tmp_.c_str(), target_.c_str()) != 0) {
    *why = "cannot rename the new " + target_.string() + " into place: " + errno_text();
    // The message is built first because this rename may change errno. It calls the system
    // directly, so an installed FileIo has no part in putting the old version back.
    if (::rename(aside.c_str(), target_.c_str()) == 0) forget_temp(aside);
    discard();
    return false;
  }
  forget_temp(tmp_);
  tmp_.clear();
  // The previous version is removed last, once the new one has its name.
  remove_temp(aside);
  return true;
}

void OutputFolder::discard() {
  if (!tmp_.empty()) remove_temp(tmp_);
  tmp_.clear();
}

bool replace_file(const fs::path& target, std::string_view text, std::string* why) {
  OutputFile f;
  // The result of write() is dropped on purpose: commit() fails with the same error and fills in
  // why.
  return f.open(target, why) && (f.write(text), f.commit(why));
}

bool replace_file_pair(const fs::path& csv, std::string_view csv_text, const fs::path& side,
                       std::string_view side_text, std::string* why) {
  // Both targets are checked before anything is created, so a refused sidecar leaves the data file
  // untouched.
  for (const fs::path* p : {&csv, &side})
    if (std::string what = not_output_target(*p); !what.empty()) {
      *why = p->string() + " is " + what + ", not a file that can be replaced";
      return false;
    }
  remove_stale_temps(csv);
  remove_stale_temps(side);
  fs::path tmp[2];
  const fs::path* target[2] = {&csv, &side};
  const std::string_view text[2] = {csv_text, side_text};
  bool ok = true;
  // Both temporary files are complete and closed before either target changes. A failure with the
  // second one therefore keeps both old files.
  for (int k = 0; k < 2 && ok; ++k) {
    SeamFile f;
    const int fd = create_temp(*target[k], &tmp[k]);
    if (fd < 0) {
      *why = "cannot make a temporary file beside " + target[k]->string() + ": " + errno_text();
      tmp[k].clear();
      ok = false;
      break;
    }
    f.reset(fd);
    f.write(text[k]);
    if (!f.close()) {
      *why = "cannot write " + target[k]->string() + ": " + f.error();
      ok = false;
    }
  }
  std::string failed;
  if (ok && !replace_pair(tmp[0], csv, tmp[1], side, &failed, why)) {
    *why = "cannot replace " + failed + ": " + *why;
    ok = false;
  }
  // Runs after success and failure alike; a temporary file that was never made is passed as an
  // empty path.
  for (const fs::path& t : tmp) remove_temp(t);
  return ok;
}

}  // namespace vmh::ds
