// Reading a CSV data set of 1,000,000 observations and 10 numeric variables,
// and walking it by BY groups as observation reading does. The peak resident
// size of the process is reported beside the size of the data (8 bytes per
// value).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/peak_memory.h"
#include "runtime/dataset/dataset_api.h"
#include "runtime/dataset/table.h"
#include "tests/support/test_host.h"

namespace fs = std::filesystem;

namespace {

constexpr int kObs = 1000000;
constexpr int kVars = 10;
constexpr int kGroupSize = 1000;

// Peak resident size before any data set was read.
double g_baseline_mb = 0;

// The data set: g (the BY variable, 1000 groups), then 9 values with 17
// significant digits, the slowest numbers to read.
const fs::path& data_folder() {
  static fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "vm_data_bench_XXXXXX").string();
    fs::path d = mkdtemp(tmpl.data());
    std::FILE* f = std::fopen((d / "big.csv").c_str(), "wb");
    std::fputs("g,v1,v2,v3,v4,v5,v6,v7,v8,v9\n", f);
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal(0.0, 100.0);
    std::string line;
    char buf[32];
    for (int i = 0; i < kObs; ++i) {
      line = std::to_string(i / kGroupSize);
      for (int j = 1; j < kVars; ++j) {
        line.push_back(',');
        line.append(buf, std::to_chars(buf, buf + sizeof buf, normal(rng)).ptr);
      }
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    g_baseline_mb = vmbench::peak_rss_mb();
    return d;
  }();
  return dir;
}

void report_memory(benchmark::State& state) {
  const double data_mb = 8.0 * kObs * kVars / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = vmbench::peak_rss_mb();
  state.counters["data_MB"] = data_mb;
  state.counters["peak_over_data"] = (vmbench::peak_rss_mb() - g_baseline_mb) / data_mb;
}

void BM_ReadCsv(benchmark::State& state) {
  const fs::path& dir = data_folder();
  vmh::TestHost host("");
  host.state().libraries["B"] = dir;
  for (auto _ : state) {
    host.run_step([&] {
      std::string err;
      vm::DataSet* ds = vmh::open_input(vmh::DsName{"B", "big", ""}, {}, &err);
      if (!ds) state.SkipWithError(err.c_str());
      benchmark::DoNotOptimize(ds);
    });
  }
  state.SetItemsProcessed(state.iterations() * kObs);
  report_memory(state);
}
BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading plus a walk over every BY group: each observation of each group
// fetched twice (a count pass and a main pass), all 10 variables bound.
void BM_ReadAndWalkByGroups(benchmark::State& state) {
  const fs::path& dir = data_folder();
  vmh::TestHost host("");
  host.state().libraries["B"] = dir;
  const vm::DataSetFamily* F = vmh::dataset_family();
  double sum = 0;
  for (auto _ : state) {
    host.run_step([&] {
      std::string err;
      vm::DataSet* ds = vmh::open_input(vmh::DsName{"B", "big", ""}, {}, &err);
      if (!ds) {
        state.SkipWithError(err.c_str());
        return;
      }
      vmh::ds_set_by(ds, {1}, {false}, false);
      double values[kVars];
      vm::Binding* b = F->ds_bind_create(ds, kVars);
      for (int v = 1; v <= kVars; ++v) F->ds_bind_var(b, v, 0, &values[v - 1], 8, 8, 0, 0);
      F->ds_bind_open(b);
      F->ds_open_read(ds);
      int groups = 0;
      while (F->ds_by_next(ds) == 1) {
        ++groups;
        for (int pass = 0; pass < 2; ++pass) {
          F->ds_rewind_group(ds, 66);
          void* rec = nullptr;
          while (F->ds_read_next(ds, &rec) == 0 && rec) {
            F->ds_fetch(b);
            sum += values[kVars - 1];
          }
        }
      }
      if (groups != kObs / kGroupSize) state.SkipWithError("wrong number of groups");
    });
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kObs);
  report_memory(state);
}
BENCHMARK(BM_ReadAndWalkByGroups)->Unit(benchmark::kMillisecond)->Iterations(3);

// K shards each reading only their part (the header and a K-th of the
// records, found once by a whole read that records where records start):
// the K reads together cost about one whole read, where K whole reads cost K.
void BM_ReadCsvInParts(benchmark::State& state) {
  const fs::path& dir = data_folder();
  const int parts = static_cast<int>(state.range(0));
  vmh::TestHost host("");
  const fs::path file = dir / "big.csv";
  vmh::ds::Table whole;
  vmh::ds::DsError err;
  vmh::ds::RecordPlaces places;
  std::vector<vmh::ds::ColumnShape> shapes;
  host.run_step([&] {
    if (!vmh::ds::read_table(file, dir / "big.schema.json", "big", &whole, &err, 0, 0, nullptr,
                             &places, &shapes))
      state.SkipWithError("cannot read the file");
  });
  for (auto _ : state) {
    int64_t rows = 0;
    for (int k = 0; k < parts; ++k) {
      const int64_t a = whole.nobs * k / parts, b = whole.nobs * (k + 1) / parts;
      vmh::ds::RecordRange range;
      range.begin = places.start[a];
      range.end = b < whole.nobs ? places.start[b] : places.end;
      range.first_line = places.line[a];
      range.shapes = shapes;
      host.run_step([&] {
        vmh::ds::Table part;
        if (!vmh::ds::read_table(file, dir / "big.schema.json", "big", &part, &err, 0, 0, &range))
          state.SkipWithError("cannot read a part");
        rows += part.nobs;
      });
    }
    if (rows != kObs) state.SkipWithError("the parts do not hold every row");
  }
  state.SetItemsProcessed(state.iterations() * kObs);
}
BENCHMARK(BM_ReadCsvInParts)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(data_folder(), ec);
  return 0;
}
