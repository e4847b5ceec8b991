// Output files and folders written whole or not at all: a write that fails
// part way, a rename that fails, names that cannot be swapped, targets that
// are not files, and a signal while writing all leave the previous version
// byte for byte and no temporary file.
#include "runtime/dataset/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/dataset/replace.h"

namespace fs = std::filesystem;

namespace {

// A disk with `room` bytes left: writes beyond it fail with ENOSPC, after
// writing what fits. Renames and swaps fail with the errno given.
class SmallDisk : public vmh::ds::FileIo {
 public:
  // Only writes spend the room, and the default errnos of 0 let renames and swaps through to the
  // real FileIo.
  explicit SmallDisk(size_t room) : room_(room) {}
  ssize_t write(int fd, const void* data, size_t n) override {
    if (room_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    // A write that only partly fits returns a short count, not an error: with 40000 bytes left, a
    // write of 100000 returns 40000. ENOSPC comes on the next call, so the code under test has to
    // handle both results.
    const size_t k = n < room_ ? n : room_;
    room_ -= k;
    return FileIo::write(fd, data, k);
  }
  int rename(const char* from, const char* to) override {
    // Renames are counted only when an errno is set. With renames_ok_ at 1 the first passes (1 > 1
    // is false) and the second fails; the count keeps rising, so each later one fails too.
    if (rename_errno_ != 0 && ++renames_ > renames_ok_) {
      errno = rename_errno_;
      return -1;
    }
    return FileIo::rename(from, to);
  }
  int exchange(const char* a, const char* b) override {
    if (exchange_errno_ != 0) {
      errno = exchange_errno_;
      return -1;
    }
    return FileIo::exchange(a, b);
  }
  size_t room_;
  int rename_errno_ = 0, renames_ok_ = 0, renames_ = 0;
  int exchange_errno_ = 0;
};

// Each test gets its own temporary folder, so whatever others() finds there was left by that test.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so tmpl must be writable and holds the real path
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vm_out_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body before its own reset, which would keep a pointer to a
    // SmallDisk already gone from the stack.
    vmh::ds::set_file_io(nullptr);
    fs::remove_all(dir_);
  }
  // A missing file reads as an empty string, so a lost target shows up as a text mismatch.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Goes straight to a stream, not through FileIo, so preparing files uses none of a SmallDisk's
  // room. The temporary stream is flushed and closed at the end of the statement.
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Names in the folder other than `keep` (leftover temporary files).
  std::vector<std::string> others(std::initializer_list<std::string> keep) const {
    std::vector<std::string> out;
    // Looks at direct entries only; a stray file inside a kept folder is not seen.
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      bool kept = false;
      for (const auto& k : keep) kept = kept || n == k;
      if (!kept) out.push_back(n);
    }
    return out;
  }
  // A previous report folder of two pages.
  void old_folder(const fs::path& p) {
    fs::create_directory(p);
    write(p / "index.html", "old index");
    write(p / "p1.html", "old page");
  }
  fs::path dir_;
};

TEST_F(OutputFileTest, FailedWritesAndRenamesKeepThePreviousFile) {
  struct Case {
    const char* what;
    size_t room;
    int rename_errno;
  };
  const std::string text(100000, 'n');
  // The text is 100000 bytes, so room for 99999 fails on the very last one, while 1 << 20
  // (1048576) is ample and leaves the rename as the only thing that can fail.
  for (const Case& c :
       {Case{"disk full at once", 0, 0}, Case{"disk full part way", 40000, 0},
        Case{"disk full at the last byte", 99999, 0}, Case{"rename refused", 1 << 20, EXDEV}}) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "report.html";
    write(target, "previous version\n");
    SmallDisk disk(c.room);
    disk.rename_errno_ = c.rename_errno;
    vmh::ds::set_file_io(&disk);
    std::string why;
    vmh::ds::OutputFile f;
    ASSERT_TRUE(f.open(target, &why)) << why;
    // Fourteen pieces of 7000 and a last one of 2000, which substr cuts to length. No write is
    // checked here: an error in any of them has to surface in commit.
    for (size_t at = 0; at < text.size(); at += 7000)
      f.write(std::string_view(text).substr(at, 7000));
    EXPECT_FALSE(f.commit(&why));
    EXPECT_NE(why.find(target.string()), std::string::npos) << why;
    EXPECT_EQ(read(target), "previous version\n");
    // f is still alive here, so the failed commit itself must have removed the temporary file, not
    // the destructor.
    EXPECT_EQ(others({"report.html"}), std::vector<std::string>{});
    vmh::ds::set_file_io(nullptr);
  }
  // With room, the new text replaces the old.
  std::string why;
  ASSERT_TRUE(vmh::ds::replace_file(dir_ / "report.html", text, &why)) << why;
  EXPECT_EQ(read(dir_ / "report.html"), text);
  EXPECT_EQ(others({"report.html"}), std::vector<std::string>{});
}

TEST_F(OutputFileTest, TargetsThatAreNotFilesAreRefusedByName) {
  write(dir_ / "real.html", "the link's target\n");
  fs::create_symlink(dir_ / "real.html", dir_ / "link.html");
  // Nothing reads this FIFO, so a plain blocking open for writing would hang the test instead of
  // failing it.
  ASSERT_EQ(mkfifo((dir_ / "fifo.html").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.html");
  struct Case {
    fs::path target;
    const char* what;
  };
  for (const Case& c :
       {Case{dir_ / "link.html", "a symbolic link"}, Case{dir_ / "fifo.html", "a FIFO"},
        Case{"/dev/null", "a device"}, Case{dir_ / "folder.html", "a folder"}}) {
    SCOPED_TRACE(c.target.string());
    std::string why;
    vmh::ds::OutputFile f;
    EXPECT_FALSE(f.open(c.target, &why));
    EXPECT_NE(why.find(c.target.string()), std::string::npos) << why;
    EXPECT_NE(why.find(c.what), std::string::npos) << why;
  }
  // A folder report refuses the same, and a folder that holds no report.
  for (const fs::path& t : {dir_ / "link.html", dir_ / "fifo.html", dir_ / "folder.html"}) {
    SCOPED_TRACE(t.string());
    std::string why;
    vmh::ds::OutputFolder f;
    // The callback answers no for any path, playing the part of an existing folder that is not a
    // report.
    EXPECT_FALSE(f.open(
        t, [](const fs::path&) { return false; }, &why));
    EXPECT_NE(why.find(t.string()), std::string::npos) << why;
  }
  // The refused link was neither written through nor replaced by a regular file.
  EXPECT_EQ(read(dir_ / "real.html"), "the link's target\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.html"));
  EXPECT_EQ(others({"real.html", "link.html", "fifo.html", "folder.html"}),
            std::vector<std::string>{});
}

TEST_F(OutputFileTest, FolderReplacesFileOrFolderWholeOrNotAtAll) {
  struct Case {
    const char* what;
    bool old_is_folder;
    int exchange_errno;  // 0: names are swapped
    int rename_errno;    // the rename that fails, after renames_ok
    int renames_ok;
    bool replaced;
  };
  // EINVAL from the swap means it is unsupported, and commit falls back to two renames: old folder
  // aside, new one into place. So renames_ok 0 refuses the first and 1 the second. EACCES is a
  // real refusal: commit must fail even though renames would have worked.
  for (const Case& c : {
           Case{"folder over folder", true, 0, 0, 0, true},
           Case{"folder over file", false, 0, 0, 0, true},
           Case{"no swap: moved aside", true, EINVAL, 0, 0, true},
           Case{"no swap, aside refused", true, EINVAL, EACCES, 0, false},
           Case{"no swap, new refused", true, EINVAL, EACCES, 1, false},
           Case{"swap refused", true, EACCES, 0, 0, false},
       }) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / "big";
    // The previous round leaves a file or a folder under this name, and either would spoil the
    // next setup.
    fs::remove_all(target);
    if (c.old_is_folder)
      old_folder(target);
    else
      write(target, "old single file");
    SmallDisk disk(1 << 20);
    disk.exchange_errno_ = c.exchange_errno;
    disk.rename_errno_ = c.rename_errno;
    disk.renames_ok_ = c.renames_ok;
    vmh::ds::set_file_io(&disk);
    std::string why;
    vmh::ds::OutputFolder f;
    ASSERT_TRUE(f.open(
        target, [](const fs::path&) { return true; }, &why))
        << why;
    write(f.dir() / "index.html", "new index");
    EXPECT_EQ(f.commit(&why), c.replaced) << why;
    vmh::ds::set_file_io(nullptr);
    if (c.replaced) {
      EXPECT_EQ(read(target / "index.html"), "new index");
      // The old page must be gone: the folder is replaced as a whole, not merged with the new one.
      EXPECT_FALSE(fs::exists(target / "p1.html"));
    } else if (c.old_is_folder) {
      EXPECT_EQ(read(target / "index.html"), "old index");
      EXPECT_EQ(read(target / "p1.html"), "old page");
    }
    // This also catches an old folder that was moved aside and never removed.
    EXPECT_EQ(others({"big"}), std::vector<std::string>{});
  }
}

TEST_F(OutputFileTest, SignalWhileWritingLeavesThePreviousVersion) {
  // Installed once in the parent; each forked child inherits the handlers.
  vmh::ds::install_interrupt_cleanup();
  for (bool folder : {false, true}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(folder ? "folder " : "file ") + std::to_string(sig));
      const fs::path target = dir_ / "out";
      fs::remove_all(target);
      if (folder)
        old_folder(target);
      else
        write(target, "previous");
      // The signal is raised in a child, so that it ends that process and not the test run.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::string why;
        vmh::ds::OutputFile file;
        vmh::ds::OutputFolder pages;
        if (folder) {
          if (!pages.open(
                  target, [](const fs::path&) { return true; }, &why))
            _exit(1);
          // Several pages make the handler remove a folder that is not empty.
          for (int k = 0; k < 5; ++k) write(pages.dir() / ("p" + std::to_string(k)), "page");
        } else {
          if (!file.open(target, &why)) _exit(1);
          file.write("half of the new");
        }
        // The handler is expected to end the process here. Exit status 2 means raise returned, and
        // 1 that open failed. _exit runs no destructors, so they cannot do the cleaning up in the
        // handler's place.
        raise(sig);
        _exit(2);
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      // A child killed by the signal's default action fails here; the handler must exit with 128 +
      // sig, such as 143 for SIGTERM (15).
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
      if (folder)
        EXPECT_EQ(read(target / "p1.html"), "old page");
      else
        EXPECT_EQ(read(target), "previous");
      // The child has been reaped by now, so its cleanup cannot still be running.
      EXPECT_EQ(others({"out"}), std::vector<std::string>{});
    }
  }
}

}  // namespace
