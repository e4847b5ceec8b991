// Reading a CSV data set into columns, and the helpers shared with the writer.
//
// The file is parsed by libcsv (RFC 4180: commas, double-quote quoting, CRLF or
// LF) and fed to it one physical line at a time, so that every problem can be
// reported with its line number. A column starts numeric and stays so while
// every non-missing field parses as a number; a column that turns out to be
// character after some rows is read again in a second pass for its texts.
#include "runtime/dataset/table.h"

#include <csv.h>
#include <fenv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "runtime/core/host_core.h"
#include "runtime/core/input_file.h"
#include "runtime/core/session.h"
#include "runtime/core/text.h"
#include "runtime/dataset/dataset_api.h"

namespace vmh::ds {

namespace fs = std::filesystem;

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string make_valid_name(std::string_view s, int column) {
  // Leading and trailing blanks of a header cell carry no meaning.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::string out;
  bool in_utf8 = false;  // inside a UTF-8 multibyte character: one '_' for all of it
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (in_utf8 && (u & 0xC0) == 0x80) continue;
    in_utf8 = u >= 0xC0;
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty()) return "VAR" + std::to_string(column);
  if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  if (out.size() > 32) out.resize(32);
  return out;
}

void append_number(std::string* out, double v, char decimal) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (decimal != '.')
    for (char* c = buf; c < r.ptr; ++c)
      if (*c == '.') *c = decimal;
  out->append(buf, r.ptr);
}

void append_text_field(std::string* out, std::string_view s, char delimiter) {
  const char special[] = {delimiter, '"', '\r', '\n'};
  bool quote = s.find_first_of(std::string_view(special, sizeof special)) != std::string_view::npos;
  if (!quote) {
    out->append(s);
    return;
  }
  out->push_back('"');
  for (char c : s) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

std::string report(int number, const std::vector<std::string>& args) {
  Severity sev = Severity::Error;
  const std::string* fmt = catalog_text(210, number, &sev);
  std::string text;
  if (fmt) {
    // Each directive (%s, %d) takes the next argument as text.
    std::vector<vm::MsgArg> a;
    a.reserve(args.size());
    for (const auto& t : args) {
      const size_t n = std::min<size_t>(t.size(), INT32_MAX);
      a.push_back(vm::arg_text(static_cast<int32_t>(n), t.data()));
    }
    text = format_args(*fmt, a);
  } else {
    text = "Data set service message " + std::to_string(number);
    for (const auto& a : args) text += " " + a;
  }
  log_line(sev, 210, number, text);
  return text;
}

namespace {

enum class FieldKind { Number, Missing, Infinite, Text };

// Classifies one field and gives its value when it is a number. The forms of a
// missing value are an empty field, ".", "NA" and "NaN"; infinities (written
// out, or numbers beyond the largest double) count apart.
FieldKind classify(const char* s, size_t n, double* value, char decimal) {
  while (n > 0 && (*s == ' ' || *s == '\t')) ++s, --n;
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  if (n == 0) return FieldKind::Missing;
  if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == 'N' && s[1] == 'A')) return FieldKind::Missing;
  // With a decimal comma, 1,5 is the number 1.5 and 1.5 is no number.
  char local[64];
  if (decimal == ',') {
    if (n >= sizeof local || std::memchr(s, '.', n)) return FieldKind::Text;
    for (size_t i = 0; i < n; ++i) local[i] = s[i] == ',' ? '.' : s[i];
    s = local;
  }
  const char* p = s;
  const char* e = s + n;
  if (*p == '+') {
    ++p;
    if (p == e || *p == '-' || *p == '+') return FieldKind::Text;
  }
  double v = 0.0;
  auto r = std::from_chars(p, e, v);
  if (r.ptr != e) return FieldKind::Text;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells them apart. Its exceptions are held
    // back so that a step running with floating-point traps is not stopped.
    std::string tmp(p, e);
    fenv_t env;
    feholdexcept(&env);
    v = std::strtod(tmp.c_str(), nullptr);
    fesetenv(&env);
  } else if (r.ec != std::errc()) {
    return FieldKind::Text;
  }
  if (std::isnan(v)) return FieldKind::Missing;
  if (std::isinf(v)) return FieldKind::Infinite;
  *value = v;
  return FieldKind::Number;
}

std::string_view trim_right(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string_view(s, n);
}

struct Declared {
  bool has = false;  // the type is declared
  bool numeric = true;
  int length = 0;
  std::string label, format;
};

enum class Mode { Number, Text, Demoted };

struct Reader {
  // Set up by read_table.
  const fs::path* file = nullptr;
  const fs::path* sidecar = nullptr;
  std::string file_text;
  const std::string* display = nullptr;
  Table* table = nullptr;
  std::vector<Declared> declared;                // per column, from the sidecar
  std::map<std::string, Declared> sidecar_vars;  // upper-case name -> declaration
  bool second_pass = false;
  char delimiter = 0;         // given by the caller, else the sidecar's, else ','
  char decimal = 0;           // given by the caller, else the sidecar's, else '.'
  bool expect_stamp = false;  // the sidecar records the file's size and CRC-32
  FileStamp expected, actual;
  const RecordRange* range = nullptr;  // read only this part of the file
  RecordPlaces* places = nullptr;      // record where the records start
  const ByteSink* bytes = nullptr;     // sees the file's bytes as they are read

  // Progress.
  int64_t line = 1;
  int64_t row_line = 0;  // the line on which the current record started
  bool row_open = false;
  bool header_done = false;
  int field = 0;
  std::vector<std::string> header;
  std::vector<Mode> mode;
  std::vector<int64_t> infinities;
  int64_t rows = 0;
  bool failed = false;
  DsError err;

  // The data file and its sidecar are not one pair: this replaces any other
  // problem found.
  void mismatch(const std::string& detail) {
    failed = false;
    fail(34, {*display, file_text, sidecar->string(), detail});
  }

  void fail(int number, std::vector<std::string> args) {
    if (failed) return;
    failed = true;
    err.number = number;
    err.args = std::move(args);
  }

  void on_field(const char* s, size_t n) {
    if (failed) return;
    if (!header_done) {
      header.emplace_back(s, n);
      ++field;
      return;
    }
    int j = field++;
    if (j >= static_cast<int>(table->cols.size())) return;  // ragged; reported at the row end
    Column& c = table->cols[j];
    if (second_pass) {
      if (mode[j] == Mode::Demoted) c.text.push(trim_right(s, n));
      return;
    }
    if (mode[j] == Mode::Text) {
      c.text.push(trim_right(s, n));
      return;
    }
    if (mode[j] == Mode::Demoted) return;
    double v = 0.0;
    switch (classify(s, n, &v, decimal)) {
      case FieldKind::Number:
        c.num.push(v);
        return;
      case FieldKind::Missing:
        c.num.push(vmh::standard_missing());
        return;
      case FieldKind::Infinite:
        c.num.push(vmh::standard_missing());
        ++infinities[j];
        return;
      case FieldKind::Text:
        break;
    }
    // A column the whole file made numeric cannot turn character in a part.
    if ((declared[j].has && declared[j].numeric) || range) {
      fail(13, {file_text, std::to_string(row_line), c.name, std::string(s, n)});
      return;
    }
    c.first_text.assign(s, n);
    c.first_text_line = row_line;
    if (rows == 0) {
      mode[j] = Mode::Text;
      c.num.clear();
      c.text.push(trim_right(s, n));
    } else {
      mode[j] = Mode::Demoted;
      c.num.clear();
    }
  }

  void on_row() {
    if (failed) return;
    row_open = false;
    int n = field;
    field = 0;
    if (!header_done) {
      header_done = true;
      if (!second_pass) setup_columns();
      return;
    }
    if (n != static_cast<int>(table->cols.size())) {
      fail(9, {file_text, std::to_string(row_line), std::to_string(n),
               std::to_string(table->cols.size())});
      return;
    }
    if (!second_pass) ++rows;
  }

  // A header of one column that holds semicolons, tabs or bars is most likely
  // a file with another delimiter: say which, before the names go wrong.
  void suggest_delimiter() {
    if (header.size() != 1 || delimiter != ',') return;
    for (const auto& [c, shown] :
         {std::pair<char, const char*>{';', "semicolons (;)"}, {'\t', "tabs"}, {'|', "bars (|)"}})
      if (header[0].find(c) != std::string::npos) {
        report(40, {file_text, shown});
        return;
      }
  }

  void setup_columns() {
    suggest_delimiter();
    size_t n = header.size();
    if (range && range->shapes.size() != n) {
      fail(9, {file_text, "1", std::to_string(n), std::to_string(range->shapes.size())});
      return;
    }
    table->cols.resize(n);
    mode.assign(n, Mode::Number);
    infinities.assign(n, 0);
    declared.assign(n, Declared{});
    std::map<std::string, int> seen;
    for (size_t j = 0; j < n; ++j) {
      std::string_view raw = header[j];
      if (j == 0 && raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
      std::string name(raw);
      if (!valid_name(name)) {
        name = make_valid_name(raw, static_cast<int>(j + 1));
        report(7, {file_text, std::to_string(j + 1), std::string(raw), name});
      }
      auto [it, fresh] = seen.emplace(upper(name), static_cast<int>(j + 1));
      if (!fresh) {
        fail(8, {file_text, std::to_string(it->second), std::to_string(j + 1), name});
        return;
      }
      Column& c = table->cols[j];
      c.name = name;
      auto d = sidecar_vars.find(upper(name));
      if (d != sidecar_vars.end()) {
        declared[j] = d->second;
        c.label = d->second.label;
        c.format = d->second.format;
        if (!d->second.numeric) mode[j] = Mode::Text;
      }
      if (range) mode[j] = range->shapes[j].numeric ? Mode::Number : Mode::Text;
    }
  }
};

extern "C" void cb_field(void* s, size_t n, void* data) {
  static_cast<Reader*>(data)->on_field(static_cast<const char*>(s), n);
}
extern "C" void cb_row(int, void* data) { static_cast<Reader*>(data)->on_row(); }

int no_space(unsigned char) { return 0; }

std::string shown(char c) {
  return c == '\t' ? std::string("a tab") : "'" + std::string(1, c) + "'";
}

// What the CSV parser found wrong, and what it expected instead.
std::string parse_problem(int error, char delimiter) {
  if (error == CSV_EPARSE)
    return "a double quote stands inside a field that does not start with one, or a field's "
           "closing quote is followed by text where " +
           shown(delimiter) + " or the end of the line was expected";
  if (error == CSV_ETOOBIG) return "a field is too large";
  if (error == CSV_ENOMEM) return "there is not enough memory for a field";
  return csv_strerror(error);
}

// A line that does not parse with the delimiter in use but holds another
// one: the file was most likely written with it (a semicolon and decimal
// commas, as some spreadsheets write). The sentence that suggests the
// options, or nothing.
std::string other_delimiter_hint(std::string_view line, char delimiter) {
  for (const auto& [c, name] : {std::pair<char, const char*>{';', "semicolons"},
                                {'\t', "tabs"},
                                {'|', "bars"},
                                {',', "commas"}}) {
    if (c == delimiter || line.find(c) == std::string_view::npos) continue;
    std::string option = c == '\t' ? std::string("TAB") : "'" + std::string(1, c) + "'";
    std::string hint = " The line holds " + std::string(name) +
                       ": for a file that separates its fields by them, give the data set "
                       "option delimiter=" +
                       option;
    if (c == ';')
      hint += ", or decimal=',' when its numbers are written as 1,5 (it implies delimiter=';')";
    return hint + ".";
  }
  return std::string();
}

// What a range read takes at a time until its header is read.
constexpr size_t kHeaderPiece = 4096;

// One pass of libcsv over the file, a physical line at a time.
bool parse_file(Reader* r, bool* empty) {
  std::string why;
  bool not_regular = false;
  const int fd = open_regular(*r->file, &why, &not_regular);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (!f) {
    if (fd >= 0) close(fd);
    if (not_regular)
      r->fail(38, {*r->display, r->file_text, why});
    else
      r->fail(4, {*r->display, r->file_text, fd >= 0 ? std::strerror(errno) : why});
    return false;
  }
  const bool stamping = r->expect_stamp && !r->second_pass && !r->range;
  const bool placing = r->places && !r->second_pass;
  struct stat st {};
  if (stamping && fstat(fileno(f), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) != r->expected.bytes) {
    r->mismatch("it has " + std::to_string(st.st_size) + " bytes where the sidecar records " +
                std::to_string(r->expected.bytes));
    std::fclose(f);
    return false;
  }
  r->actual = FileStamp{};
  csv_parser p;
  csv_init(&p, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL);
  csv_set_space_func(&p, no_space);
  csv_set_delim(&p, static_cast<unsigned char>(r->delimiter));
  std::vector<char> buf(1 << 22);
  r->line = 1;
  r->row_open = false;
  // In a file of one column a blank line is a missing value; blank lines at
  // the end of the file are only its end.
  int64_t blank_rows = 0;
  std::vector<uint64_t> blank_at;  // where they start, when records are placed
  auto place = [&](uint64_t at, int64_t line) {
    r->places->start.push_back(at);
    r->places->line.push_back(line);
  };
  auto flush_blanks = [&] {
    for (size_t k = 0; blank_rows > 0 && !r->failed; --blank_rows, ++k) {
      r->row_line = r->line - blank_rows;
      if (placing) place(blank_at[k], r->row_line);
      r->on_field("", 0);
      r->on_row();
    }
    blank_at.clear();
  };
  bool first = true;
  bool any = false;
  bool ok = true;
  uint64_t pos = 0;                                       // the file offset of buf's first byte
  uint64_t limit = std::numeric_limits<uint64_t>::max();  // where reading stops
  bool jumped = false;                                    // a range's records are being read
  while (ok && !r->failed && pos < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - pos));
    // Before a range, only the header is wanted: read in small pieces, not
    // a chunk of the records of other shards.
    if (r->range && !jumped) want = std::min<size_t>(want, kHeaderPiece);
    size_t got = std::fread(buf.data(), 1, want, f);
    if (got == 0) break;
    if (stamping) r->actual.add(buf.data(), got);
    if (r->bytes && !r->second_pass && !r->range) (*r->bytes)(buf.data(), got);
    const char* b = buf.data();
    const char* e = b + got;
    if (first && got >= 3 && std::memcmp(b, "\xEF\xBB\xBF", 3) == 0) b += 3;
    first = false;
    bool jump = false;
    while (b < e && !r->failed && !jump) {
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', e - b));
      const char* end = nl ? nl + 1 : e;
      if (!r->row_open) {
        bool blank = true;
        for (const char* q = b; q < end; ++q)
          if (*q != '\r' && *q != '\n') {
            blank = false;
            break;
          }
        if (!blank) {
          flush_blanks();
          r->row_open = true;
          r->row_line = r->line;
          any = true;
          if (placing && r->header_done)
            place(pos + static_cast<uint64_t>(b - buf.data()), r->line);
        } else if (r->header_done && r->header.size() == 1 && end > b) {
          ++blank_rows;
          if (placing) blank_at.push_back(pos + static_cast<uint64_t>(b - buf.data()));
        }
      }
      size_t len = static_cast<size_t>(end - b);
      if (csv_parse(&p, b, len, cb_field, cb_row, r) != len) {
        r->fail(11,
                {r->file_text, std::to_string(r->line), parse_problem(csv_error(&p), r->delimiter),
                 other_delimiter_hint(std::string_view(b, len), r->delimiter)});
        ok = false;
        break;
      }
      if (nl) ++r->line;
      b = end;
      // After the header, a range goes on at its first record.
      if (r->range && !jumped && r->header_done && !r->row_open) jump = true;
    }
    if (jump) {
      jumped = true;
      pos = r->range->begin;
      limit = r->range->end;
      r->line = r->range->first_line;
      if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0) {
        r->fail(4, {*r->display, r->file_text, std::strerror(errno)});
        ok = false;
      }
      continue;
    }
    pos += got;
  }
  // A range that ends before the end of the file ends where a record
  // starts: its blank lines are missing values.
  if (ok && jumped && blank_rows > 0 && fstat(fileno(f), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) > pos)
    flush_blanks();
  if (placing) r->places->end = pos;
  if (ok && !r->failed && std::ferror(f)) {
    r->fail(4, {*r->display, r->file_text, std::strerror(errno)});
    ok = false;
  }
  if (ok && !r->failed && csv_fini(&p, cb_field, cb_row, r) != 0)
    r->fail(10, {r->file_text, std::to_string(r->row_line)});
  csv_free(&p);
  if (stamping) {
    // A file that does not match its sidecar explains any problem found in
    // it: the rest is read for the checksum even after a failure.
    while (size_t got = std::fread(buf.data(), 1, buf.size(), f)) r->actual.add(buf.data(), got);
    if (!std::ferror(f) &&
        (r->actual.bytes != r->expected.bytes || r->actual.crc != r->expected.crc))
      r->mismatch("its checksum differs from the one the sidecar records");
  }
  std::fclose(f);
  *empty = !any;
  return !r->failed;
}

// A value of a sidecar that cannot be used: the variable ("" for the data
// set's own fields), the field and what is wrong with it.
struct SidecarProblem {
  std::string variable, field, what;
};

// A format-like name: an optional '$', a name, a width, a '.' and decimals,
// as in "BEST12.", "8.3" or "$CHAR20.".
bool format_like(const std::string& f) {
  if (f.empty()) return true;
  if (f.size() > kMaxFormatLength) return false;
  size_t i = f[0] == '$' ? 1 : 0;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < f.size() && alpha(f[i])) ++i;
  while (i < f.size() && digit(f[i])) ++i;
  if (i >= f.size() || f[i] != '.') return false;
  ++i;
  while (i < f.size() && digit(f[i])) ++i;
  return i == f.size();
}

// A whole number in [lo, hi], from an integer or an integral floating value
// of the JSON text; no conversion happens before the range is known.
bool whole_in(const nlohmann::json& v, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi) || static_cast<int64_t>(u) < lo) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || d != std::floor(d))
      return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

std::string json_text(const nlohmann::json& v) {
  std::string t = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return cut_for_message(t);
}

// Records a problem in *bad and returns false, so that a check can end with
// `return reject(...)`.
bool reject(SidecarProblem* bad, std::string variable, std::string field, std::string what) {
  *bad = {std::move(variable), std::move(field), std::move(what)};
  return false;
}

// Reads the sidecar file into *j. Returns false with message 38 (not a
// regular file), or 14 (unreadable, or not JSON) stored in r.
bool load_sidecar_json(const fs::path& sidecar, Reader* r, nlohmann::json* j) {
  std::string in, why;
  bool not_regular = false;
  if (!read_regular(sidecar, &in, &why, &not_regular)) {
    if (not_regular)
      r->fail(38, {*r->display, sidecar.string(), why});
    else
      r->fail(14, {sidecar.string(), why});
    return false;
  }
  try {
    // A sidecar is two levels deep; far deeper nesting is refused while it is
    // read, before anything walks the value recursively.
    *j = nlohmann::json::parse(in, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxSidecarDepth)
        throw std::runtime_error("values are nested more than " + std::to_string(kMaxSidecarDepth) +
                                 " levels deep");
      return true;
    });
  } catch (const std::exception& e) {
    r->fail(14, {sidecar.string(), e.what()});
    return false;
  }
  return true;
}

// The data set's label. *ds_label takes the text before its length is
// checked.
bool check_label(const nlohmann::json& j, std::string* ds_label, SidecarProblem* bad) {
  if (!j.contains("label")) return true;
  const auto& l = j.at("label");
  if (!l.is_string()) return reject(bad, "", "label", json_text(l) + " is not a text");
  *ds_label = l.get<std::string>();
  if (ds_label->size() > kMaxLabelLength)
    return reject(bad, "", "label",
                  "it is longer than " + std::to_string(kMaxLabelLength) + " bytes");
  return true;
}

// The byte count and CRC-32 the CSV file must have; when present, r expects
// the stamp and parse_file compares it.
bool check_stamp(const nlohmann::json& j, Reader* r, SidecarProblem* bad) {
  if (!j.contains("csv")) return true;
  const auto& c = j.at("csv");
  int64_t bytes = 0, crc = 0;
  if (!c.is_object() || !c.contains("bytes") || !c.contains("crc32"))
    return reject(bad, "", "csv", "it needs the fields bytes and crc32");
  if (!whole_in(c.at("bytes"), 0, std::numeric_limits<int64_t>::max(), &bytes))
    return reject(bad, "", "csv.bytes", json_text(c.at("bytes")) + " is not a byte count");
  if (!whole_in(c.at("crc32"), 0, 0xffffffffLL, &crc))
    return reject(bad, "", "csv.crc32", json_text(c.at("crc32")) + " is not a CRC-32");
  r->expect_stamp = true;
  r->expected.bytes = static_cast<uint64_t>(bytes);
  r->expected.crc = static_cast<uint32_t>(crc);
  return true;
}

// The field delimiter and the decimal mark. Both are checked even when the
// caller gave its own, which wins (r->delimiter or r->decimal already set).
bool check_separators(const nlohmann::json& j, Reader* r, SidecarProblem* bad) {
  if (j.contains("delimiter")) {
    const auto& d = j.at("delimiter");
    std::string c = d.is_string() ? d.get<std::string>() : std::string();
    if (c.size() != 1 || !usable_delimiter(c[0]))
      return reject(bad, "", "delimiter",
                    json_text(d) + " is not one character that can separate fields");
    if (r->delimiter == 0) r->delimiter = c[0];
  }
  if (j.contains("decimal")) {
    const auto& d = j.at("decimal");
    std::string c = d.is_string() ? d.get<std::string>() : std::string();
    if (c != "," && c != ".")
      return reject(bad, "", "decimal", json_text(d) + " is not ',' or '.'");
    if (r->decimal == 0) r->decimal = c[0];
  }
  return true;
}

// A variable's type and length into *d. Without a type the column's values
// decide it, as without a sidecar; a declared numeric length is 1 to 8.
bool check_type_and_length(const nlohmann::json& v, const std::string& name, Declared* d,
                           SidecarProblem* bad) {
  if (v.contains("type")) {
    const auto& t = v.at("type");
    std::string ts = t.is_string() ? t.get<std::string>() : std::string();
    d->has = true;
    if (ts == "character" || ts == "char")
      d->numeric = false;
    else if (ts != "numeric" && ts != "num")
      return reject(bad, name, "type", json_text(t) + " is not numeric or character");
  }
  if (v.contains("length")) {
    int64_t len = 0;
    bool numeric = !d->has || d->numeric;
    int64_t hi = d->has && d->numeric ? 8 : kMaxCharLength;
    if (!whole_in(v.at("length"), 1, hi, &len))
      return reject(bad, name, "length",
                    json_text(v.at("length")) + " is not a whole number from 1 to " +
                        std::to_string(hi) + (numeric && d->has ? " for a numeric variable" : ""));
    d->length = static_cast<int>(len);
  }
  return true;
}

// A variable's label and format into *d: texts, the label at most
// kMaxLabelLength bytes, the format format-like.
bool check_label_and_format(const nlohmann::json& v, const std::string& name, Declared* d,
                            SidecarProblem* bad) {
  for (const char* field : {"label", "format"}) {
    if (!v.contains(field)) continue;
    const auto& f = v.at(field);
    if (!f.is_string()) return reject(bad, name, field, json_text(f) + " is not a text");
    std::string text = f.get<std::string>();
    if (field[0] == 'l') {
      if (text.size() > kMaxLabelLength)
        return reject(bad, name, field,
                      "it is longer than " + std::to_string(kMaxLabelLength) + " bytes");
      d->label = std::move(text);
    } else {
      if (!format_like(text))
        return reject(bad, name, field, json_text(f) + " is not a format name (as BEST12. or 8.2)");
      d->format = std::move(text);
    }
  }
  return true;
}

// Entry `index` (from 1) of the variables list, stored in r->sidecar_vars
// under its upper-cased name once every field is checked. Until the name is
// known, a problem names the entry by its number.
bool check_variable(const nlohmann::json& v, size_t index, Reader* r, SidecarProblem* bad) {
  std::string where = "number " + std::to_string(index);
  if (!v.is_object()) return reject(bad, where, "(the entry)", "it is not a JSON object");
  if (!v.contains("name")) return reject(bad, where, "name", "it is missing");
  const auto& nm = v.at("name");
  if (!nm.is_string() || !valid_name(nm.get<std::string>()))
    return reject(bad, where, "name", json_text(nm) + " is not a valid variable name");
  std::string name = nm.get<std::string>();
  Declared d;
  if (!check_type_and_length(v, name, &d, bad) || !check_label_and_format(v, name, &d, bad))
    return false;
  r->sidecar_vars[upper(name)] = d;
  return true;
}

// Every field of the parsed sidecar, in the order of the file's description:
// the data set's own fields, then each variable; the first problem ends it.
bool check_sidecar(const nlohmann::json& j, Reader* r, std::string* ds_label, SidecarProblem* bad) {
  if (!j.is_object()) return reject(bad, "", "(the file)", "it is not a JSON object");
  if (!check_label(j, ds_label, bad) || !check_stamp(j, r, bad) || !check_separators(j, r, bad))
    return false;
  if (!j.contains("variables")) return true;
  const auto& vars = j.at("variables");
  if (!vars.is_array()) return reject(bad, "", "variables", "it is not a list");
  size_t index = 0;
  for (const auto& v : vars)
    if (!check_variable(v, ++index, r, bad)) return false;
  return true;
}

// Reads the sidecar's declarations into r; every field is checked before it
// is used. A missing sidecar declares nothing. A problem is stored in r
// (message 14 for a file that is not JSON, 38 for one that is not a regular
// file, 33 for a field that cannot be used).
bool read_sidecar(const fs::path& sidecar, Reader* r, std::string* ds_label) {
  std::error_code ec;
  if (!fs::exists(sidecar, ec)) return true;
  nlohmann::json j;
  if (!load_sidecar_json(sidecar, r, &j)) return false;
  SidecarProblem bad;
  bool ok = false;
  try {
    ok = check_sidecar(j, r, ds_label, &bad);
  } catch (const std::exception& e) {
    ok = reject(&bad, "", "(the file)", e.what());
  }
  if (!ok) {
    r->fail(33, {sidecar.string(), bad.variable.empty() ? std::string("(data set)") : bad.variable,
                 bad.field, bad.what});
    return false;
  }
  return true;
}

}  // namespace

bool read_table(const fs::path& file, const fs::path& sidecar, const std::string& display, Table* t,
                DsError* err, char delimiter, char decimal, const RecordRange* range,
                RecordPlaces* places, std::vector<ColumnShape>* shapes, const ByteSink* bytes) {
  // Writers replace the pair under an exclusive lock of the folder.
  FolderLock lock(file, false);
  // Host code does not trap on bad input: floating-point exceptions raised
  // while the files are read are held back and dropped.
  fenv_t env;
  feholdexcept(&env);
  struct RestoreEnv {
    fenv_t* env;
    ~RestoreEnv() { fesetenv(env); }
  } restore{&env};
  Reader r;
  r.file = &file;
  r.sidecar = &sidecar;
  r.file_text = file.string();
  r.display = &display;
  r.table = t;
  r.delimiter = delimiter;
  r.decimal = decimal;
  r.range = range;
  r.places = places;
  r.bytes = bytes;
  if (places) *places = RecordPlaces{};
  try {
    if (!read_sidecar(sidecar, &r, &t->label)) {
      *err = r.err;
      return false;
    }
    if (r.decimal == 0) r.decimal = '.';
    r.delimiter = delimiter_for(r.delimiter, r.decimal);
    bool empty = false;
    if (!parse_file(&r, &empty)) {
      *err = r.err;
      return false;
    }
    if (empty || !r.header_done) {
      *err = DsError{5, {r.file_text}};
      return false;
    }
    t->nobs = r.rows;
    bool demoted = false;
    for (auto m : r.mode) demoted = demoted || m == Mode::Demoted;
    if (demoted) {
      r.second_pass = true;
      r.header_done = false;
      r.field = 0;
      if (!parse_file(&r, &empty)) {
        *err = r.err;
        return false;
      }
    }
    if (shapes) shapes->clear();
    for (size_t j = 0; j < t->cols.size(); ++j) {
      Column& c = t->cols[j];
      if (range) {
        const ColumnShape& s = range->shapes[j];
        c.numeric = s.numeric;
        c.length = s.length;
        c.first_text = s.first_text;
        c.first_text_line = s.first_text_line;
        if (s.infinities > 0) report(12, {r.file_text, std::to_string(s.infinities), c.name});
        continue;
      }
      c.numeric = r.mode[j] == Mode::Number;
      if (c.numeric) {
        c.length = 8;
      } else {
        size_t longest = 1;
        for (int64_t i = 0; i < c.text.size(); ++i)
          longest = std::max(longest, c.text.at(i).size());
        // A declared length holds when every value fits; values never get cut.
        c.length = static_cast<int>(std::max<size_t>(longest, std::max(r.declared[j].length, 0)));
      }
      if (r.infinities[j] > 0) report(12, {r.file_text, std::to_string(r.infinities[j]), c.name});
      if (shapes)
        shapes->push_back(
            ColumnShape{c.numeric, c.length, c.first_text, c.first_text_line, r.infinities[j]});
    }
    if (t->nobs == 0 && !range) report(6, {r.file_text, display});
  } catch (const std::bad_alloc&) {
    *err = DsError{32, {r.file_text}};
    t->cols.clear();
    return false;
  }
  return true;
}

namespace {

nlohmann::ordered_json stamp_json(const FileStamp& stamp) {
  nlohmann::ordered_json c;
  c["bytes"] = stamp.bytes;
  c["crc32"] = stamp.crc;
  return c;
}

std::string sidecar_dump(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a label is replaced rather than refused.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string sidecar_text(const std::string& ds_label, const std::vector<SidecarVar>& vars,
                         const FileStamp* stamp, char delimiter, char decimal) {
  nlohmann::ordered_json j;
  if (!ds_label.empty()) j["label"] = ds_label;
  if (stamp) j["csv"] = stamp_json(*stamp);
  if (delimiter != ',') j["delimiter"] = std::string(1, delimiter);
  if (decimal != '.') j["decimal"] = std::string(1, decimal);
  auto arr = nlohmann::ordered_json::array();
  for (const auto& v : vars) {
    nlohmann::ordered_json e;
    e["name"] = v.name;
    e["type"] = v.numeric ? "numeric" : "character";
    e["length"] = v.length;
    if (!v.label.empty()) e["label"] = v.label;
    if (!v.format.empty()) e["format"] = v.format;
    arr.push_back(std::move(e));
  }
  j["variables"] = std::move(arr);
  return sidecar_dump(j);
}

bool restamp_sidecar(const std::string& text, const FileStamp* stamp, std::string* out) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  // The stamp keeps its place after the label, before the variables.
  nlohmann::ordered_json r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "csv") continue;
    if (it.key() != "label" && stamp && !r.contains("csv")) r["csv"] = stamp_json(*stamp);
    r[it.key()] = it.value();
  }
  if (stamp && !r.contains("csv")) r["csv"] = stamp_json(*stamp);
  *out = sidecar_dump(r);
  return true;
}

}  // namespace vmh::ds
