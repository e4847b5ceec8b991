#include "runtime/report/report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "runtime/core/file_writer.h"
#include "runtime/core/host_core.h"
#include "runtime/core/report_hooks.h"
#include "runtime/core/session.h"
#include "runtime/core/tasks.h"
#include "runtime/core/work_queue.h"
#include "runtime/graphs/graphs.h"
#include "runtime/report/render.h"
#include "runtime/report/service.h"

namespace vmh {

void ods_set_by_group_source(ods::ByGroupSource source) {
  ods::set_by_group_source(std::move(source));
}

void ods_set_run_info(const std::string& program, const std::string& text,
                      const std::string& version) {
  ods::RunInfo& info = ods::report().info;
  info.program = program;
  info.text = text;
  info.version = version;
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  info.started = buf;
}

void ods_install_hooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  add_step_hooks(StepHooks{[] { ods_step_begin(); }, [](bool) { ods_step_end(); }});
  ReportHooks& h = report_hooks();
  h.write_listing = [](std::ostream& out) { ods_write_listing(out); };
  h.write_html = [](const std::string& path, std::string* error) {
    return ods_write_html(path, error);
  };
  h.write_graphs = [](const std::string& dir, int* count, std::string* error) {
    return ods_write_graphs(dir, count, error);
  };
  h.data_set = [](bool output, const std::string& name, const std::string& file) {
    auto& list = output ? ods::report().info.written : ods::report().info.read;
    for (const auto& d : list)
      if (d.file == file) return;
    list.push_back({name, file});
  };
  // Warnings and errors of a step stay with the step, for the report.
  log_listen([](Severity sev, int group, int number, const std::string& text) {
    if (sev == Severity::Note || ods::report().steps.empty()) return;
    ods::StepDoc& step = *ods::report().steps.back();
    if (step.closed) return;
    step.messages.push_back({std::string(sev == Severity::Error ? "ERROR " : "WARNING ") +
                                 std::to_string(group) + "-" + std::to_string(number) + ": " + text,
                             sev == Severity::Error, step.by_groups.size()});
  });
}

void ods_step_begin() {
  ods::release_step_objects();
  ods::begin_step_doc();
}

void ods_step_end() {
  ods::end_step_doc();
  ods::release_step_objects();
}

namespace {

// An unnamed file beside `near` (made, then unlinked); null when none can be made.
std::FILE* unnamed_file(const std::filesystem::path& near) {
  const std::filesystem::path dir = near.parent_path();
  std::string file = ".";
  file.append(near.filename().string()).append(".XXXXXX");
  std::string name = ((dir.empty() ? std::filesystem::path(".") : dir) / file).string();
  const int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  ::unlink(name.c_str());
  std::FILE* f = ::fdopen(fd, "w+b");
  if (!f) ::close(fd);
  return f;
}

bool put(std::FILE* f, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

// Hands what was written to the spill file `f` to `write` in pieces, until
// `write` returns false: mapped a window at a time, which saves the kernel's
// copy into a buffer, else read into one. False when `f` cannot be read back.
template <class Write>
bool read_back(std::FILE* f, Write&& write) {
  struct stat st {};
  if (std::fflush(f) != 0 || ::fstat(::fileno(f), &st) != 0) return false;
  constexpr off_t kWindow = off_t{1} << 20;  // what the process holds mapped at once
  off_t at = 0;
  bool more = true;
  while (more && at < st.st_size) {
    const size_t n = static_cast<size_t>(std::min(kWindow, st.st_size - at));
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, ::fileno(f), at);
    if (p == MAP_FAILED) break;
    more = write(std::string_view(static_cast<const char*>(p), n));
    ::munmap(p, n);
    at += static_cast<off_t>(n);
  }
  std::vector<char> buf(more && at < st.st_size ? size_t{1} << 20 : 0);
  while (more && at < st.st_size) {
    const ssize_t n = ::pread(::fileno(f), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    more = write(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return true;
}

// The report file, written over in place: the blocks and cached pages of a
// report written before are reused instead of being freed by truncation and
// taken anew, which costs far more for a large report. The file is cut at
// the written length when it is closed, also after a failed write.
class ReportFile {
 public:
  explicit ReportFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {}
  ~ReportFile() { close(); }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool write(std::string_view text) {
    while (ok_ && !text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        break;
      }
      written_ += n;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return ok_;
  }
  // Appends what `write` writes to the stream it is given.
  template <class F>
  bool write_stream(F&& write_to) {
    struct Buffer : std::streambuf {
      ReportFile& file;
      char buf[1 << 16];
      explicit Buffer(ReportFile& f) : file(f) { setp(buf, buf + sizeof buf); }
      int_type overflow(int_type c) override {
        if (sync() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
      }
      int sync() override {
        const bool ok = file.write({pbase(), static_cast<size_t>(pptr() - pbase())});
        setp(buf, buf + sizeof buf);
        return ok ? 0 : -1;
      }
    };
    auto buffer = std::make_unique<Buffer>(*this);
    std::ostream out(buffer.get());
    write_to(out);
    out.flush();
    return ok_;
  }
  // Appends what was written to `f`; false when `f` cannot be read back (a
  // failed write shows when the file is closed).
  bool copy_from(std::FILE* f) {
    return read_back(f, [this](std::string_view piece) { return write(piece); });
  }
  // False when some write failed or the file could not be cut or closed.
  bool close() {
    if (fd_ < 0) return ok_;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || (S_ISREG(st.st_mode) && ::ftruncate(fd_, written_) != 0))
      ok_ = false;
    if (::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
  }

 private:
  int fd_;
  off_t written_ = 0;
  bool ok_ = true;
};

// Copies what was written to `f` to `out`.
bool copy_back(std::FILE* f, std::ostream& out) {
  return read_back(f, [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return true;
  });
}

// The report and the listing rendered as the run goes: each BY group section,
// once complete, is rendered into unnamed files beside the report and then
// dropped from the document, so that a run of many BY groups keeps no more
// than the report's contents list.
struct Spill {
  std::filesystem::path target;
  std::FILE* html_file = nullptr;
  std::FILE* listing_file = nullptr;  // null: no listing asked for
  bool failed = false, listing_failed = false;
  std::unique_ptr<ods::HtmlStream> html;
  // With more than one thread, the report's pieces are written on a thread
  // of its own, while the step goes on.
  std::unique_ptr<FileWriter> writer;
  ods::ListingStream listing;

  ~Spill() {
    html.reset();
    writer.reset();
    if (html_file) std::fclose(html_file);
    if (listing_file) std::fclose(listing_file);
  }
  void advance(bool all) {
    html->advance(ods::report(), all, [this](const ods::StepDoc& step, size_t b) {
      if (listing_file) {
        std::ostringstream text;
        listing.group(step, b, text);
        if (!put(listing_file, text.view())) listing_failed = true;
      }
      for (auto& st : ods::report().steps)
        if (st.get() == &step) ods::drop_section(*st->by_groups[b]);
    });
  }
};

std::unique_ptr<Spill> g_spill;

}  // namespace

bool ods_stream_html(const std::filesystem::path& path, bool listing) {
  ods_end_html_stream();
  auto s = std::make_unique<Spill>();
  s->target = path;
  s->html_file = unnamed_file(path);
  if (listing) s->listing_file = unnamed_file(path);
  if (!s->html_file || (listing && !s->listing_file)) return false;
  Spill* sp = s.get();
  const int threads = svc_thread_limit();
  if (threads > 1) s->writer = std::make_unique<FileWriter>(::fileno(s->html_file));
  s->html = std::make_unique<ods::HtmlStream>(
      [sp](std::string&& piece) {
        if (sp->writer)
          sp->writer->put(std::move(piece));
        else if (!put(sp->html_file, piece))
          sp->failed = true;
      },
      threads);
  g_spill = std::move(s);
  ods::set_section_listener([] { g_spill->advance(false); });
  return true;
}

void ods_end_html_stream() {
  ods::set_section_listener(nullptr);
  g_spill.reset();
}

void ods_write_listing(std::ostream& out) {
  if (g_spill && g_spill->listing_file) {
    g_spill->advance(true);
    if (g_spill->listing_failed || !copy_back(g_spill->listing_file, out))
      out.setstate(std::ios::badbit);
  } else {
    for (const auto& step : ods::report().steps) ods::render_listing(*step, out);
  }
  out.flush();
}

bool ods_write_html(const std::filesystem::path& path, std::string* error) {
  auto cannot_open = [&] {
    if (error) *error = "cannot open " + path.string() + " for writing";
    ods_end_html_stream();
    return false;
  };
  if (g_spill && g_spill->target == path) {
    ReportFile f(path);
    if (!f.is_open()) return cannot_open();
    Spill& sp = *g_spill;
    sp.advance(true);
    if (sp.writer && !sp.writer->drain()) sp.failed = true;
    f.write_stream([&sp](std::ostream& out) { sp.html->write_head(ods::report(), out); });
    const bool spilled = !sp.failed && f.copy_from(sp.html_file);
    f.write(ods::HtmlStream::page_end());
    ods_end_html_stream();
    if (!spilled) {
      if (error) *error = "cannot write or read back the sections written beside " + path.string();
      return false;
    }
    if (!f.close()) {
      if (error) *error = "cannot write " + path.string();
      return false;
    }
    return true;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return cannot_open();
  ods::render_html(ods::report(), f, svc_thread_limit());
  f.close();
  if (!f) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

namespace {

// A file name part: letters, digits, '-' and '_' kept, anything else '_'.
std::string file_part(const std::string& s) {
  std::string out;
  for (char c : s)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return out.empty() ? std::string("_") : out;
}

// A graph drawn as a file of its own, as a job.
struct GraphFile : Job {
  ods::Graph* graph;
  std::filesystem::path path;
  std::string svg;
  GraphFile(ods::Graph* g, std::filesystem::path p) : graph(g), path(std::move(p)) {}
  void run() override { svg = graphs::standalone_svg(*graph); }
};

struct GraphFiles {
  std::filesystem::path dir;
  std::string prefix;  // "step1_by2"
  std::map<std::string, int> used;
  std::vector<GraphFile> files;  // in the order of the document

  void walk(ods::Node& n, const std::string& dep) {
    for (auto& c : n.children) {
      if (c->kind == ods::Node::Kind::Group) {
        bool is_dep = c->group_type == "Dependent";
        walk(*c, is_dep ? c->name : dep);
      } else if (c->kind == ods::Node::Kind::Graph &&
                 graphs::has_renderer(c->graph->template_path)) {
        ods::Graph& g = *c->graph;
        std::string base = prefix;
        if (!dep.empty()) base.append("_").append(file_part(dep));
        base.append("_").append(file_part(g.name));
        int k = ++used[base];
        std::string file = base;
        if (k > 1) file.append("_").append(std::to_string(k));
        files.emplace_back(&g, dir / file.append(".svg"));
      }
    }
  }

  // Draws the files on up to `threads` threads, a few per thread ahead of
  // the one written, and writes them in order up to the first that fails.
  bool write(int threads, int* count, std::string* error) {
    WorkQueue queue(threads);
    const size_t ahead = jobs_ahead(threads);
    size_t queued = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      for (; threads > 1 && queued < files.size() && queued <= i + ahead; ++queued)
        queue.submit(&files[queued]);
      GraphFile& f = files[i];
      if (threads > 1)
        queue.finish(&f);
      else
        f.run();
      std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
      out << f.svg;
      std::string().swap(f.svg);
      out.close();
      if (!out) {
        *error = "cannot write " + f.path.string();
        return false;
      }
      f.graph->file = f.path.string();
      ++*count;
    }
    return true;
  }
};

}  // namespace

bool ods_write_graphs(const std::filesystem::path& dir, int* count, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    if (error) *error = "cannot make the folder " + dir.string();
    return false;
  }
  GraphFiles files;
  files.dir = dir;
  for (const auto& step : ods::report().steps) {
    for (size_t b = 0; b < step->by_groups.size(); ++b) {
      files.prefix = "step" + std::to_string(step->number);
      if (step->by_groups.size() > 1 || !step->by_groups[b]->by_line.empty())
        files.prefix += "_by" + std::to_string(b + 1);
      files.walk(step->by_groups[b]->root, "");
    }
  }
  int written = 0;
  std::string why;
  const bool ok = files.write(svc_thread_limit(), &written, &why);
  if (count) *count = written;
  if (!ok && error) *error = why;
  return ok;
}

}  // namespace vmh
