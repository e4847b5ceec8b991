// Replacing a data set's pair of files as one unit; see replace.h.
#include "runtime/dataset/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vmh::ds {

namespace fs = std::filesystem;

namespace {

// Temporary files of this process, in slots a signal handler may read: a slot
// is marked used only after its path is complete, and unmarked before it is
// reused.
constexpr int kSlots = 64;
constexpr size_t kPathMax = 4096;
char g_paths[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];

// A path of kPathMax bytes or more, or one that finds no free slot, is not registered; its file
// still works, but an interrupt leaves it behind.
void register_temp(const fs::path& p) {
  const std::string& s = p.native();
  if (s.size() >= kPathMax) return;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    std::memcpy(g_paths[i], s.c_str(), s.size() + 1);
    g_used[i] = 1;
    return;
  }
}

// Removes a temporary folder of files (output folders hold no folders) with
// calls a signal handler may make.
void remove_flat_folder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) static char buf[8192];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode, offset, record length, type, name.
        unsigned short reclen = 0;
        std::memcpy(&reclen, buf + at + 16, sizeof reclen);
        const char* name = buf + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(fd, name, 0);
        at += reclen;
      }
    }
    close(fd);
  }
  rmdir(path);
}

// Threads inside an InterruptsHeld section, and whether a signal is ending
// the process.
std::atomic<int> g_holding{0};
std::atomic<int> g_exiting{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int sig) {
  // The handler runs on any thread that does not block the signal, while
  // the others go on: it first says the process is ending (no section
  // starts after that), then waits for the sections under way, in which a
  // temporary file may be made but not yet registered, to end.
  g_exiting.store(1);
  const timespec tick{0, 1000000};
  while (g_holding.load() != 0) nanosleep(&tick, nullptr);
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && unlink(g_paths[i]) != 0 && (errno == EISDIR || errno == EPERM))
      remove_flat_folder(g_paths[i]);
  _exit(128 + sig);
}

// The umask can only be read by setting it, so it is swapped and put back once, and the answer is
// kept.
mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t m = umask(022);
    umask(m);
    return m;
  }();
  return mask;
}

// A bare name such as "out.csv" has an empty parent path, which open and opendir would refuse; "."
// stands for it.
fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

using BlockInterrupts = InterruptsHeld;

bool sync_folder(const fs::path& file) {
  int fd = open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync a folder
  close(fd);
  return ok;
}

}  // namespace

InterruptsHeld::InterruptsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  g_holding.fetch_add(1);
  if (g_exiting.load() != 0) {
    // A handler is removing the temporary files: make none, and wait for
    // it to end the process.
    g_holding.fetch_sub(1);
    for (;;) pause();
  }
}

InterruptsHeld::~InterruptsHeld() {
  g_holding.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

mode_t mode_for(const fs::path& target) {
  struct stat st {};
  // stat follows a symbolic link, so the mode is that of the file it leads to; the mask drops the
  // file type bits.
  if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0666 & ~process_umask();
}

std::string not_replaceable(const fs::path& target) {
  struct stat st {};
  // lstat looks at the link itself, because rename replaces the link and not the file it points
  // to.
  if (lstat(target.c_str(), &st) != 0) return std::string();
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return std::string();
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

// The lock belongs to this open descriptor, so two objects on one folder conflict even within one
// process: calling replace_pair while holding a FolderLock on the same folder would wait forever.
FolderLock::FolderLock(const fs::path& file, bool exclusive) {
  fd_ = open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    close(fd_);  // a file system without locks: go on unlocked
    fd_ = -1;
    return;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

int create_temp(const fs::path& target, fs::path* tmp) {
  std::string name = ".";
  name.append(target.filename().string()).append(".").append(std::to_string(getpid()));
  name.append(".XXXXXX");
  std::string tmpl = (folder_of(target) / name).string();
  int fd = -1;
  {
    // No signal between the file's making and its registration, which
    // would leave it behind.
    BlockInterrupts quiet;
    fd = mkstemp(tmpl.data());
    if (fd >= 0) register_temp(tmpl);
  }
  if (fd < 0) return -1;
  *tmp = tmpl;
  if (fchmod(fd, mode_for(target)) != 0) {
    int e = errno;
    close(fd);
    remove_temp(*tmp);
    errno = e;
    return -1;
  }
  return fd;
}

bool create_temp_folder(const fs::path& target, fs::path* tmp) {
  std::string tmpl = (folder_of(target) / ("." + target.filename().string() + "." +
                                           std::to_string(getpid()) + ".XXXXXX"))
                         .string();
  {
    BlockInterrupts quiet;  // as in create_temp
    if (!mkdtemp(tmpl.data())) return false;
    register_temp(tmpl);
  }
  *tmp = tmpl;
  const mode_t mode = 0777 & ~process_umask();
  if (chmod(tmp->c_str(), mode) != 0) {
    int e = errno;
    remove_temp(*tmp);
    errno = e;
    return false;
  }
  return true;
}

void register_temp_path(const fs::path& tmp) { register_temp(tmp); }

int create_temp_named(const fs::path& tmp, mode_t mode) {
  int fd = -1;
  {
    BlockInterrupts quiet;  // as in create_temp
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) register_temp(tmp);
  }
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0) {
    int e = errno;
    close(fd);
    remove_temp(tmp);
    errno = e;
    return -1;
  }
  return fd;
}

void forget_temp(const fs::path& tmp) {
  const std::string& s = tmp.native();
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i] && s == g_paths[i]) {
      g_used[i] = 0;
      return;
    }
}

void remove_temp(const fs::path& tmp) {
  if (tmp.empty()) return;
  std::error_code ec;
  if (unlink(tmp.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) fs::remove_all(tmp, ec);
  forget_temp(tmp);
}

void remove_stale_temps(const fs::path& target) {
  std::string prefix = ".";
  prefix.append(target.filename().string()).append(".");
  DIR* d = opendir(folder_of(target).c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // ".NAME.PID.XXXXXX" and what is made from it: the PID must be followed by
    // a dot and name a process that does not exist.
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '.' || errno != 0 || pid <= 0 || pid > INT_MAX) continue;
    if (pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (unlinkat(dirfd(d), name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      std::error_code ec;
      fs::remove_all(folder_of(target) / name, ec);
    }
  }
  closedir(d);
}

bool sync_fd(int fd, std::string* why) {
  if (fsync(fd) == 0 || errno == EINVAL) return true;
  *why = std::strerror(errno);
  return false;
}

bool write_all(int fd, const char* data, size_t n, std::string* why) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      *why = std::strerror(errno);
      return false;
    }
    // write may take fewer bytes than asked: if 6 of 10 are taken, the next turn starts at data +
    // 6 with 4 left.
    done += static_cast<size_t>(w);
  }
  return true;
}

bool write_all_synced(int fd, const std::string& text, std::string* why) {
  return write_all(fd, text.data(), text.size(), why) && sync_fd(fd, why);
}

namespace {
// Only the two forward renames go through this pointer; putting the old sidecar back calls
// ::rename directly, so a test's failing rename does not affect it.
int (*g_rename)(const char*, const char*) = ::rename;
}  // namespace

void set_rename_for_tests(int (*fn)(const char*, const char*)) { g_rename = fn ? fn : ::rename; }

bool replace_pair(const fs::path& csv_tmp, const fs::path& csv, const fs::path& side_tmp,
                  const fs::path& side, std::string* failed_path, std::string* why) {
  FolderLock lock(csv, true);
  // Blocked after the lock is taken, so a wait for the lock can still be interrupted. Destruction
  // runs in reverse: a pending signal is delivered while the folder is still locked.
  BlockInterrupts blocked;
  for (const fs::path* p : {&csv, &side}) {
    std::string what = not_replaceable(*p);
    if (!what.empty()) {
      *failed_path = p->string();
      *why = "it is " + what;
      return false;
    }
  }
  // A second name for the previous sidecar, to put it back if the data file
  // cannot follow.
  fs::path backup;
  struct stat st {};
  if (lstat(side.c_str(), &st) == 0) {
    backup = side_tmp;
    backup += ".previous";
    // link fails if the name exists, so any leftover is removed first.
    unlink(backup.c_str());
    if (link(side.c_str(), backup.c_str()) == 0)
      register_temp(backup);
    else
      backup.clear();
  }
  // From here until the second rename the new sidecar stands beside the old data file; the
  // exclusive lock keeps readers that take the shared lock from seeing that.
  if (g_rename(side_tmp.c_str(), side.c_str()) != 0) {
    *failed_path = side.string();
    *why = std::strerror(errno);
    remove_temp(backup);
    return false;
  }
  forget_temp(side_tmp);
  if (g_rename(csv_tmp.c_str(), csv.c_str()) != 0) {
    *failed_path = csv.string();
    *why = std::strerror(errno);
    if (!backup.empty()) {
      // A successful rename uses up the backup name, so its slot is released.
      if (::rename(backup.c_str(), side.c_str()) == 0) forget_temp(backup);
    } else {
      unlink(side.c_str());
    }
    remove_temp(backup);
    sync_folder(side);
    return false;
  }
  forget_temp(csv_tmp);
  // The old sidecar is dropped only once both renames have succeeded.
  remove_temp(backup);
  sync_folder(csv);
  return true;
}

void install_interrupt_cleanup() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // Each handler also holds back the other two signals, so the cleanup is not interrupted by a
  // second one.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void FileStamp::add(const char* data, size_t n) {
  bytes += n;
  while (n > 0) {
    // zlib takes a 32-bit length, so large inputs go in pieces of at most 1 GiB: 2.5 GiB becomes
    // 1, 1 and 0.5. The running crc carries over, so the result does not depend on how the data is
    // split between calls.
    uInt chunk = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), chunk));
    data += chunk;
    n -= chunk;
  }
}

}  // namespace vmh::ds
