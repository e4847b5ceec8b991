// A file written on a thread of its own: the caller hands over pieces of
// text and goes on while the kernel copies them into the file.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vmh {

class FileWriter {
 public:
  // Writes to the open file `fd` (kept open by the caller) in the order
  // put() was called. Pieces are handed to the thread in batches of about
  // `batch` bytes; at most `max_waiting` bytes wait to be written, put()
  // waits beyond that.
  explicit FileWriter(int fd, size_t batch = size_t{128} << 10,
                      size_t max_waiting = size_t{1} << 20);
  // Writes what is still waiting, then ends the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void put(std::string&& piece);
  // Returns once every piece put so far is in the file: false when some
  // write failed (the pieces after a failed one are dropped).
  bool drain();

 private:
  using Batch = std::vector<std::string>;
  void hand_over();
  void run();
  bool write_batch(Batch& batch);

  int fd_;
  size_t batch_bytes_, max_waiting_;
  Batch batch_;  // the caller's pieces not handed over yet
  size_t batched_ = 0;
  std::mutex mutex_;
  std::condition_variable work_, space_;
  std::deque<std::pair<Batch, size_t>> queue_;  // batches and their bytes
  size_t waiting_ = 0;                          // bytes in queue_ and the batch being written
  bool writing_ = false, stop_ = false, failed_ = false;
  std::thread thread_;
};

}  // namespace vmh
