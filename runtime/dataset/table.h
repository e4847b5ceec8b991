// In-memory data sets held by columns, and the CSV and sidecar files they are
// read from and written to.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/missing.h"
#include "runtime/core/text.h"
#include "runtime/dataset/replace.h"

namespace vmh::ds {

using vm::is_missing;

// Numeric values in fixed blocks, so that a column of a million values grows
// without the copies and the slack of a doubling array.
class NumberColumn {
 public:
  static constexpr int kShift = 16;
  static constexpr int64_t kBlock = int64_t{1} << kShift;
  void push(double v) {
    if ((size_ & (kBlock - 1)) == 0) blocks_.emplace_back(new double[kBlock]);
    blocks_.back()[size_ & (kBlock - 1)] = v;
    ++size_;
  }
  double at(int64_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  int64_t size() const { return size_; }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<double[]>> blocks_;
  int64_t size_ = 0;
};

// Character values, trailing blanks removed, one after the other in a pool.
class TextColumn {
 public:
  void push(std::string_view s) {
    pool_.append(s);
    end_.push_back(pool_.size());
  }
  std::string_view at(int64_t i) const {
    size_t b = i == 0 ? 0 : end_[i - 1];
    return std::string_view(pool_).substr(b, end_[i] - b);
  }
  int64_t size() const { return static_cast<int64_t>(end_.size()); }

 private:
  std::string pool_;
  std::vector<uint64_t> end_;
};

struct Column {
  std::string name;    // a valid variable name
  std::string label;   // may be empty
  std::string format;  // opaque to the host; may be empty
  bool numeric = true;
  int length = 8;  // bytes: 8 for a numeric variable
  // For a column its values made character: the first value that is not a
  // number and its line in the file (0: declared character by the sidecar).
  std::string first_text;
  int64_t first_text_line = 0;
  NumberColumn num;
  TextColumn text;
};

// A problem that stops a read or a write: a message number of group 210 and
// its arguments, in the order of the catalog text.
struct DsError {
  int number = 0;
  std::vector<std::string> args;
};

// What the whole file made of a column, for reading a part of it: its
// type, its length, the value that made it character and the infinities
// that were read as missing values.
struct ColumnShape {
  bool numeric = true;
  int length = 8;
  std::string first_text;
  int64_t first_text_line = 0;
  int64_t infinities = 0;
};

// Where the records of a file start, as the CSV reader finds them (a quoted
// field may span lines, a line may end in CRLF): per observation the byte
// offset of its record's first byte and the line it starts on, and the end
// of the file's last record.
struct RecordPlaces {
  std::vector<uint64_t> start;
  std::vector<int64_t> line;
  uint64_t end = 0;
};

// A part of a file to read instead of all of it: the header, then the
// records from byte `begin` to byte `end` (offsets of record starts or the
// end), the first of them on line `first_line`. The columns take the shapes
// the whole file gave them; the sidecar's size and checksum are not checked
// (the caller checked the whole file's).
struct RecordRange {
  uint64_t begin = 0, end = 0;
  int64_t first_line = 0;
  std::vector<ColumnShape> shapes;
};

struct Table {
  std::vector<Column> cols;
  int64_t nobs = 0;
  std::string label;  // the data set label
  // When only a part of the file was read: the observation number (from 0)
  // that row 0 has in the whole file, and the whole file's observations and
  // BY groups (-1 when the whole file was read).
  int64_t first_obs = 0;
  int64_t whole_nobs = -1, whole_groups = -1;
  // Where each record starts and what the file made of each column, when
  // the reader was asked for them (to cut the file among shards).
  std::shared_ptr<RecordPlaces> places;
  std::vector<ColumnShape> shapes;
};

// Reads `file` (and `sidecar` when it exists) into `t`. Notes and warnings
// (names made valid, infinities, a header without observations) are logged;
// a problem that stops the read is returned in *err. Numbers have the
// decimal mark `decimal` ('.' or ','), or when it is 0 the one the sidecar
// records ('.' when it records none); fields are separated by `delimiter`,
// or when it is 0 by the one the sidecar records, else by a semicolon with a
// decimal comma and a comma otherwise. With `range`, only the header and the
// range's records are read (no warning about a range without observations;
// the infinities noted are the whole file's). With `places`, where each
// record starts is recorded, and `shapes` (when not null) receives the
// columns' shapes. Without a range, `bytes` (when not null) is handed the
// file's bytes as the first pass reads them: all of them when the read gets
// to the end of the file.
using ByteSink = std::function<void(const char* data, size_t size)>;
bool read_table(const std::filesystem::path& file, const std::filesystem::path& sidecar,
                const std::string& display, Table* t, DsError* err, char delimiter = 0,
                char decimal = 0, const RecordRange* range = nullptr,
                RecordPlaces* places = nullptr, std::vector<ColumnShape>* shapes = nullptr,
                const ByteSink* bytes = nullptr);

// Limits on what a sidecar may declare.
constexpr int kMaxCharLength = 32767;  // bytes of a character variable
constexpr size_t kMaxLabelLength = 256;
constexpr size_t kMaxFormatLength = 49;
constexpr int kMaxSidecarDepth = 64;  // levels of nested JSON values

// The text of a data set's sidecar: its label, the size and CRC-32 of its CSV
// file, its delimiter when it is not a comma and, per variable, the name,
// type, length, label and format.
struct SidecarVar {
  std::string name, label, format;
  bool numeric = true;
  int length = 8;
};
std::string sidecar_text(const std::string& ds_label, const std::vector<SidecarVar>& vars,
                         const FileStamp* stamp, char delimiter = ',', char decimal = '.');
// A sidecar's text with the size and CRC-32 of another CSV file (without
// them when `stamp` is null), laid out as sidecar_text lays it out: for a
// data file made by joining others. False when `text` is not a JSON object.
bool restamp_sidecar(const std::string& text, const FileStamp* stamp, std::string* out);

// Variable names: letters, digits and underscores, 1 to 32 characters, not
// starting with a digit.
bool valid_name(std::string_view s);
std::string make_valid_name(std::string_view s, int column);

// Appends the shortest text that reads back to exactly v, with the decimal
// mark `decimal`.
void append_number(std::string* out, double v, char decimal = '.');
// Appends a character value as a CSV field, quoted when it must be (when it
// holds the delimiter, a double quote or a line break).
void append_text_field(std::string* out, std::string_view s, char delimiter = ',');

// Logs message (210, number) with its arguments and returns the text.
std::string report(int number, const std::vector<std::string>& args);

}  // namespace vmh::ds
