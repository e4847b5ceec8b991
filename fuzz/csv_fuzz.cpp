// Fuzz target of the CSV reader and its sidecar: the bytes before the first
// 0x1E byte are the data file, the bytes after it (when there is one) the
// sidecar. Both are written to a private folder and read as a data set is.
#include <fenv.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/dataset/table.h"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

void remove_dir() {
  std::error_code ec;
  fs::remove_all(g_dir, ec);
}

void write_file(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

// The host reads data sets with the floating-point traps on; so does the fuzzer.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/velmarik-csv-fuzz-XXXXXX";
  const char* dir = mkdtemp(templ);
  if (!dir) return 1;
  g_dir = dir;
  std::atexit(remove_dir);
  feenableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = g_dir / "a.csv";
  const fs::path sidecar = g_dir / "a.schema.json";
  const auto* split = static_cast<const uint8_t*>(std::memchr(data, 0x1E, size));
  const size_t csv_size = split ? static_cast<size_t>(split - data) : size;
  write_file(file, data, csv_size);
  std::error_code ec;
  fs::remove(sidecar, ec);
  if (split) write_file(sidecar, split + 1, size - csv_size - 1);
  vmh::ds::Table table;
  vmh::ds::DsError err;
  vmh::ds::read_table(file, sidecar, "WORK.A", &table, &err);
  return 0;
}
