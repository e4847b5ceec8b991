/*
 * Moves pieces of text from the caller to a writing thread through a bounded queue. put() gathers
 * pieces in batch_, which has no lock and belongs to the calling thread, and hand_over() passes a
 * full batch on under mutex_. run() takes batches off in order and writes them without the lock,
 * so the caller can queue more meanwhile. The first failed write sets failed_ for good, and later
 * batches are dropped.
 */
#include "runtime/core/file_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vmh {

// thread_ is declared last in the class, so the mutex, queue and flags exist before run() uses
// them.
FileWriter::FileWriter(int fd, size_t batch, size_t max_waiting)
    : fd_(fd), batch_bytes_(batch), max_waiting_(max_waiting), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
  hand_over();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void FileWriter::put(std::string&& piece) {
  if (piece.empty()) return;
  batched_ += piece.size();
  batch_.push_back(std::move(piece));
  if (batched_ >= batch_bytes_) hand_over();
}

void FileWriter::hand_over() {
  if (batch_.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // A batch larger than the bound waits for an empty queue, not forever.
  space_.wait(lock, [&] { return waiting_ == 0 || waiting_ + batched_ <= max_waiting_; });
  // After a failure the batch is dropped without touching waiting_.
  if (!failed_) {
    waiting_ += batched_;
    queue_.emplace_back(std::move(batch_), batched_);
  }
  batch_ = Batch();
  batched_ = 0;
  lock.unlock();
  work_.notify_one();
}

bool FileWriter::drain() {
  hand_over();
  std::unique_lock<std::mutex> lock(mutex_);
  space_.wait(lock, [&] { return queue_.empty() && !writing_; });
  return !failed_;
}

// Writes the pieces with as few calls as the system allows.
bool FileWriter::write_batch(Batch& batch) {
  std::vector<iovec> io;
  io.reserve(batch.size());
  for (std::string& p : batch) io.push_back({p.data(), p.size()});
  size_t at = 0;
  while (at < io.size()) {
    const int n = static_cast<int>(std::min<size_t>(io.size() - at, IOV_MAX));
    const ssize_t w = ::writev(fd_, io.data() + at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // Skip what was written; a piece written in part is left from where it stopped.
    size_t left = static_cast<size_t>(w);
    while (at < io.size() && left >= io[at].iov_len) left -= io[at++].iov_len;
    // With pieces of 5 and 10 bytes and 8 written, the second resumes at byte 3 with 7 left.
    if (left > 0) {
      io[at].iov_base = static_cast<char*>(io[at].iov_base) + left;
      io[at].iov_len -= left;
    }
  }
  return true;
}

void FileWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    auto [batch, bytes] = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    const bool ok = write_batch(batch);
    Batch().swap(batch);
    lock.lock();
    writing_ = false;
    waiting_ -= bytes;
    if (!ok && !failed_) {
      failed_ = true;
      // Dropped batches must leave waiting_ too, or a caller blocked in hand_over() would never
      // see room.
      for (const auto& q : queue_) waiting_ -= q.second;
      queue_.clear();
    }
    space_.notify_all();
  }
}

}  // namespace vmh
