// A file written on a thread of its own: the caller hands over pieces of
// text and goes on while the kernel copies them into the file.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vmh {

class FileWriter {
 public:
  // Writes to `f` (kept open by the caller) in the order put() was called.
  // At most `max_waiting` bytes wait to be written: put() waits beyond that.
  explicit FileWriter(std::FILE* f, size_t max_waiting = size_t{1} << 20);
  // Writes what is still waiting, then ends the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void put(std::string&& piece);
  // Returns once every piece put so far is in the file (flushed): false when
  // some write failed (the pieces after a failed one are dropped).
  bool drain();

 private:
  void run();

  std::FILE* file_;
  size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable work_, space_;
  std::deque<std::string> queue_;
  size_t waiting_ = 0;  // bytes in queue_ and the piece being written
  bool writing_ = false, stop_ = false, failed_ = false;
  std::thread thread_;
};

}  // namespace vmh
