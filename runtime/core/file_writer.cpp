#include "runtime/core/file_writer.h"

namespace vmh {

FileWriter::FileWriter(std::FILE* f, size_t max_waiting)
    : file_(f), max_waiting_(max_waiting), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void FileWriter::put(std::string&& piece) {
  if (piece.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // A piece larger than the bound waits for an empty queue, not forever.
  space_.wait(lock, [&] { return waiting_ == 0 || waiting_ + piece.size() <= max_waiting_; });
  if (failed_) return;
  waiting_ += piece.size();
  queue_.push_back(std::move(piece));
  lock.unlock();
  work_.notify_one();
}

bool FileWriter::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  space_.wait(lock, [&] { return queue_.empty() && !writing_; });
  if (!failed_ && std::fflush(file_) != 0) failed_ = true;
  return !failed_;
}

void FileWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped with nothing left
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    const bool ok = std::fwrite(piece.data(), 1, piece.size(), file_) == piece.size();
    const size_t n = piece.size();
    std::string().swap(piece);
    lock.lock();
    writing_ = false;
    waiting_ -= n;
    if (!ok && !failed_) {
      failed_ = true;
      for (const std::string& p : queue_) waiting_ -= p.size();
      queue_.clear();
    }
    space_.notify_all();
  }
}

}  // namespace vmh
