// Sharded runs: the parts of K shards, merged, are byte for byte the output
// data sets of one run of the program, BY groups that failed included; a
// missing, failed or altered shard stops the merge with an error naming it,
// and nothing is replaced.
#include "runtime/shard/shard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/dataset/shard_hooks.h"
#include "runtime/shard/manifest.h"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A report without the date and time of its run, the one thing a merge may
// not share with a single run.
std::string without_run_date(std::string html) {
  const std::string from = "<dt>Run</dt><dd>";
  size_t a = html.find(from);
  if (a == std::string::npos) return html;
  a += from.size();
  return html.erase(a, html.find("</dd>", a) - a);
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// 30 BY groups of 5 to 15 observations (a numeric and a character BY
// variable), a SCORE set for every other group, and a SCORE set without BY
// variables. Values from a fixed linear congruential sequence.
void write_data(const fs::path& dir) {
  std::ostringstream d, s, t;
  d << "g,site,x,y\n";
  s << "g,site,x\n";
  t << "x\n0.1\n0.5\n0.9\n";
  unsigned long r = 1;
  for (int g = 1; g <= 30; ++g) {
    int n = 5 + (g * 7) % 11;
    char site[8];
    std::snprintf(site, sizeof site, "s%02d", g);
    for (int i = 0; i < n; ++i) {
      r = (r * 1103515245UL + 12345UL) % 2147483648UL;
      double x = static_cast<double>(i) / n;
      double y = std::sin(3 * x + g) + (static_cast<double>(r) / 2147483648.0 - 0.5) * 0.2;
      d << g << ',' << site << ',' << x << ',' << y << '\n';
    }
    if (g % 2)
      for (int i = 0; i < 3; ++i) s << g << ',' << site << ',' << i / 3.0 << '\n';
  }
  spit(dir / "d.csv", d.str());
  spit(dir / "s.csv", s.str());
  spit(dir / "t.csv", t.str());
  // 100 BY groups of 5 observations at the same x values, so that a group's
  // warnings read alike; c is x but constant in every 4th group, where a fit
  // on it fails.
  std::ostringstream m;
  m << "g,x,c,y\n";
  for (int g = 1; g <= 100; ++g)
    for (int i = 0; i < 5; ++i) {
      r = (r * 1103515245UL + 12345UL) % 2147483648UL;
      double x = i / 5.0;
      m << g << ',' << x << ',' << (g % 4 ? x : 0.0) << ','
        << std::sin(3 * x + g) + static_cast<double>(r) / 2147483648.0 << '\n';
    }
  spit(dir / "m.csv", m.str());
}

// Programs and the data sets they write.
struct Program {
  const char* name;
  const char* text;
  std::vector<std::string> outputs;
};

const Program kByAndWhole = {
    "by_and_whole",
    "velmarik data=d;\n  by g;\n  model y = (x);\n  output out=fit pred std lclm uclm;\n"
    "  score data=s out=sc pred std;\nrun;\n"
    "velmarik data=d;\n  model y = (x);\n  output out=whole pred;\nrun;\n",
    {"fit", "sc", "whole"}};
const Program kCharacterBy = {
    "character_by",
    "library lib '.';\nvelmarik data=lib.d;\n  by site;\n  model y = (x) / df=3;\n"
    "  output out=lib.fit2(dlm='|') pred resid;\n  score data=t out=lib.grid pred;\n"
    "  score data=lib.d(keep=x) out=lib.self pred;\nrun;\n",
    {"fit2", "grid", "self"}};

// A warning of the step (ALPHA=) and one in every BY group (DF= out of reach):
// the merged report shows the step's once and each group's after its group.
const Program kWarned = {"warned",
                         "velmarik data=d;\n  by g;\n  model y = (x) / df=30 alpha=2;\n"
                         "  output out=fit pred;\nrun;\n",
                         {"fit"}};

// A warning given alike in all 100 groups (DF= out of reach), more than a run
// shows: the merged report shows it for the first groups of the whole step,
// and the merge's log counts the rest, as one run does.
const Program kRepeated = {"repeated",
                           "velmarik data=m;\n  by g;\n  model y = (x) / df=30;\n"
                           "  output out=fit pred;\nrun;\n",
                           {"fit"}};
// The fit fails in every 4th group (one distinct point): one run keeps every
// group's observations, reports the failed groups and ends with status 1; the
// shards end well and the merge does what that run does.
const Program kFailedGroups = {"failed_groups",
                               "velmarik data=m;\n  by g;\n  model y = (c);\n"
                               "  output out=fit pred std;\nrun;\n"
                               "velmarik data=d;\n  by g;\n  model y = (x);\n"
                               "  output out=after pred;\nrun;\n",
                               {"fit", "after"}};

// The lines of a log that sum up a step's groups: repeated messages not
// shown and failed groups.
std::string group_summaries(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("NOTE 129-68: ", 0) == 0 || line.rfind("ERROR 129-67: ", 0) == 0)
      out += line + "\n";
  return out;
}

// The files of a sharded run left in `dir`: parts, output documents and
// manifests (not the logs).
std::vector<std::string> shard_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos && e.path().extension() != ".log")
      out.push_back(name);
  }
  return out;
}

class Shards : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vm_shard_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

 public:
  // Runs velmarik in `dir` with `args`; returns the exit status, stderr in err_.
  // Standard output goes to `out` when given.
  int run(const fs::path& dir, const std::string& args, const fs::path& out = "/dev/null") {
    fs::path err = dir_ / "stderr.txt";
    std::string cmd = "cd " + quote(dir.string()) + " && " + quote(VELMARIK_EXE) + " " + args +
                      " </dev/null >" + quote(out.string()) + " 2>" + quote(err.string());
    int st = std::system(cmd.c_str());
    err_ = slurp(err);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // A folder with the data and the program.
  fs::path setup(const std::string& name, const Program& p) {
    fs::path d = dir_ / name;
    fs::create_directories(d);
    write_data(d);
    spit(d / "p.vmk", p.text);
    return d;
  }

  // Runs the K shards of p.vmk in `dir` with `options`; all must succeed.
  void run_shards(const fs::path& dir, int k, const std::string& options = "") {
    for (int i = 0; i < k; ++i)
      ASSERT_EQ(
          run(dir, "run p.vmk --shard " + std::to_string(i) + "/" + std::to_string(k) + options), 0)
          << err_;
  }

  fs::path dir_;
  std::string err_;
};

// The data sets, the listing and (where asked for) the HTML report and the
// graph files of the merge are those of the single run, and so are its exit
// status and its log's summaries of the groups. The merge then removes the
// parts and manifests, unless told to keep them.
TEST_F(Shards, MergedPartsAreTheSingleRunsOutputs) {
  struct Case {
    const Program* program;
    std::vector<int> shards;  // one, a few, and more shards than BY groups
    std::string options;
    std::string merge_options = "";
    int status = 0;  // of the single run and the merge
  };
  const Case cases[] = {
      {&kByAndWhole, {1, 3, 40}, " --html report.html", " --keep-parts"},
      {&kCharacterBy, {2, 7, 35}, " --html report.html --graphs graphs --tables tables"},
      {&kWarned, {4}, " --html report.html"},
      {&kRepeated, {4}, " --html report.html"},
      {&kFailedGroups, {4, 3}, " --html report.html", "", 1}};
  for (const Case& c : cases) {
    const Program* p = c.program;
    // The single run and the shards run in one folder, so that the reports
    // name the same files; the single run's outputs are moved aside.
    fs::path d = setup(p->name, *p);
    fs::path single = dir_ / (std::string(p->name) + "_single");
    fs::create_directories(single);
    ASSERT_EQ(run(d, "run p.vmk" + c.options, d / "listing.txt"), c.status) << err_;
    const std::string summaries = group_summaries(err_);
    std::vector<std::string> outputs = {"listing.txt", "report.html", "graphs", "tables"};
    for (const auto& o : p->outputs) {
      outputs.push_back(o + ".csv");
      outputs.push_back(o + ".schema.json");
    }
    std::vector<std::string> files;
    for (const auto& o : outputs) {
      if (!fs::exists(d / o)) continue;
      fs::rename(d / o, single / o);
      if (!fs::is_directory(single / o)) {
        files.push_back(o);
        continue;
      }
      size_t before = files.size();
      for (const auto& e : fs::directory_iterator(single / o))
        files.push_back(o + "/" + e.path().filename().string());
      ASSERT_GT(files.size(), before) << o;
    }
    ASSERT_TRUE(fs::exists(single / "report.html"));
    for (bool split : {false, true})
      for (int k : c.shards) {
        SCOPED_TRACE(std::string(p->name) + " with " + std::to_string(k) + " shards" +
                     (split ? ", split first" : ""));
        // With a split file each shard reads only its share of the DATA= sets.
        if (split) {
          ASSERT_EQ(run(d, "split p.vmk --shards " + std::to_string(k)), 0) << err_;
        }
        run_shards(d, k, c.options);
        EXPECT_EQ(err_.find("NOTE 218-17: Shard " + std::to_string(k - 1)) != std::string::npos,
                  split)
            << err_;
        for (const auto& o : p->outputs) EXPECT_FALSE(fs::exists(d / (o + ".csv"))) << o;
        EXPECT_FALSE(fs::exists(d / "report.html"));
        ASSERT_EQ(run(d, "merge p.vmk --shards " + std::to_string(k) + c.merge_options,
                      d / "listing.txt"),
                  c.status)
            << err_;
        EXPECT_EQ(group_summaries(err_), summaries);
        for (const auto& f : files) {
          ASSERT_TRUE(fs::exists(d / f)) << f;
          if (f == "report.html")
            EXPECT_TRUE(without_run_date(slurp(d / f)) == without_run_date(slurp(single / f)));
          else
            EXPECT_TRUE(slurp(d / f) == slurp(single / f)) << f;
        }
        // Each shard's parts, output document and manifest, or none of them.
        const size_t per_shard = 2 + 2 * p->outputs.size();
        EXPECT_EQ(shard_files(d).size(), c.merge_options.empty() ? 0 : per_shard * k);
        for (int i = 0; i < k; ++i)
          EXPECT_TRUE(fs::exists(
              d / ("p.part-" + std::to_string(i) + "-of-" + std::to_string(k) + ".log")));
        for (const auto& o : outputs) fs::remove_all(d / o);
        for (const auto& f : shard_files(d)) fs::remove(d / f);
        fs::remove(d / "p.split.json");
      }
  }
}

// Each case spoils one thing after three shards ran; the merge must fail
// naming the shard, and the previous targets must stay as they were.
TEST_F(Shards, AMissingFailedOrAlteredShardReplacesNothing) {
  struct Case {
    const char* name;
    void (*spoil)(Shards* t, const fs::path& d);
    const char* says;
  };
  const Case cases[] = {
      {"missing manifest",
       [](Shards*, const fs::path& d) { fs::remove(d / "p.part-1-of-3.manifest.json"); },
       "Shard 1 of 3: its manifest"},
      {"missing part", [](Shards*, const fs::path& d) { fs::remove(d / "sc.part-2-of-3.csv"); },
       "Shard 2 of 3: its part"},
      {"altered part",
       [](Shards*, const fs::path& d) {
         std::ofstream(d / "fit.part-0-of-3.csv", std::ios::app) << "1,0.5,1,1,1,1,1\n";
       },
       "Shard 0 of 3: its part"},
      {"altered sidecar",
       [](Shards*, const fs::path& d) {
         std::ofstream(d / "fit.part-2-of-3.schema.json", std::ios::app) << " ";
       },
       "Shard 2 of 3: its part"},
      {"failed shard",
       [](Shards* t, const fs::path& d) {
         EXPECT_EQ(t->run(d, "run p.vmk --shard 2/3 --set FAILALLOC=1"), 1);
       },
       "Shard 2 of 3: it failed (exit status 1)"},
      {"program changed",
       [](Shards*, const fs::path& d) { std::ofstream(d / "p.vmk", std::ios::app) << "\n"; },
       "Shard 0 of 3: it ran another version of the program"},
      {"input changed between shards",
       [](Shards* t, const fs::path& d) {
         std::ofstream(d / "s.csv", std::ios::app) << "29,s29,0.5\n";
         EXPECT_EQ(t->run(d, "run p.vmk --shard 1/3"), 0);
       },
       "Shard 1 of 3: it read another version of WORK.S"},
      {"input changed after the shards",
       [](Shards*, const fs::path& d) { std::ofstream(d / "d.csv", std::ios::app) << "\n"; },
       "d.csv) has changed since the shard read it"},
      {"an output document nested too deep for the merge to walk",
       [](Shards*, const fs::path& d) {
         // A valid document whose first group holds 200,000 nested groups,
         // with its size and checksum in the manifest.
         const fs::path doc = d / "p.part-1-of-3.document.json";
         std::string text = slurp(doc);
         const size_t first = text.find('\n') + 1, end = text.find('\n', first);
         nlohmann::json j = nlohmann::json::parse(text.substr(first, end - first));
         j[4] = "@@root@@";
         text.replace(first, end - first, j.dump());
         std::string deep;
         const std::string open =
             "{\"kind\":0,\"name\":\"\",\"label\":\"\",\"type\":\"\",\"children\":[";
         for (int i = 0; i < 200000; ++i) deep += open;
         for (int i = 0; i < 200000; ++i) deep += "]}";
         text.replace(text.find("\"@@root@@\""), 10, deep);
         spit(doc, text);
         const fs::path mp = d / "p.part-1-of-3.manifest.json";
         nlohmann::json m = nlohmann::json::parse(slurp(mp));
         m["document"]["size"] = text.size();
         m["document"]["checksum"] = vmh::shard::text_checksum(text);
         spit(mp, m.dump(2));
       },
       "nested more than 128 levels deep"},
      {"a shard run again with other options",
       [](Shards* t, const fs::path& d) {
         EXPECT_EQ(t->run(d, "run p.vmk --shard 1/3 --linalg-threads 3"), 0);
       },
       "Shard 1 of 3: it ran with --linalg-threads 3, shard 0 with 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = setup(std::string("spoil_") + std::to_string(&c - cases), kByAndWhole);
    // The previous versions of the targets.
    for (const auto& o : kByAndWhole.outputs) {
      spit(d / (o + ".csv"), "previous," + o + "\n1,2\n");
      spit(d / (o + ".schema.json"), "{\"previous\": \"" + o + "\"}\n");
    }
    run_shards(d, 3);
    c.spoil(this, d);
    EXPECT_EQ(run(d, "merge p.vmk --shards 3"), 1);
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    EXPECT_NE(err_.find("ERROR 218-2: Nothing was replaced"), std::string::npos) << err_;
    for (const auto& o : kByAndWhole.outputs) {
      EXPECT_EQ(slurp(d / (o + ".csv")), "previous," + o + "\n1,2\n") << o;
      EXPECT_EQ(slurp(d / (o + ".schema.json")), "{\"previous\": \"" + o + "\"}\n") << o;
    }
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    // A merge that fails removes none of the parts.
    for (const char* kept : {"p.part-2-of-3.manifest.json", "p.part-0-of-3.document.json",
                             "whole.part-1-of-3.csv", "fit.part-1-of-3.schema.json"})
      EXPECT_TRUE(fs::exists(d / kept)) << kept;
  }
}

// A file of about 5 MB, more than the reader takes in one chunk (4 MiB):
// 100 BY groups of 50 observations, each with a quoted field of about 1 kB
// that holds line breaks, so that a chunk's end (in a whole read and in a
// share that starts after the header) falls inside a group and inside such
// a field. Split among 1 and 7 shards, the merge gives one run's bytes.
TEST_F(Shards, SharesOfALargeFileWithQuotedLineBreaksMergeAsOneRun) {
  fs::path d = dir_ / "large";
  fs::create_directories(d);
  const std::string header = "g,x,y,note\n";
  std::string text = header;
  unsigned long r = 3;
  for (int g = 1; g <= 100; ++g)
    for (int i = 0; i < 50; ++i) {
      r = (r * 1103515245UL + 12345UL) % 2147483648UL;
      const double x = i / 50.0, y = std::sin(3 * x + g) + static_cast<double>(r) / 2147483648.0;
      std::ostringstream row;
      row << g << ',' << x << ',' << y << ",\"g" << g << "\nrow " << i << "\r\n"
          << std::string(900 + (r % 200), 'a' + static_cast<char>(r % 26)) << "\n\"\n";
      text += row.str();
    }
  // Where the chunks end: inside a quoted field, after one of its line breaks.
  for (size_t edge : {size_t{1} << 22, header.size() + (size_t{1} << 22)}) {
    const size_t open = text.rfind(",\"g", edge);
    ASSERT_NE(open, std::string::npos);
    ASSERT_LT(text.find('\n', open), edge);
    ASSERT_GT(text.find("\"\n", open), edge);
  }
  spit(d / "big.csv", text);
  spit(d / "p.vmk",
       "velmarik data=big;\n  by g;\n  model y = (x) / df=4;\n  output out=fit pred;\nrun;\n");
  ASSERT_EQ(run(d, "run p.vmk"), 0) << err_;
  const std::string single = slurp(d / "fit.csv");
  ASSERT_GT(single.size(), text.size());
  fs::remove(d / "fit.csv");
  // With 7 shards the last share starts past the first chunk.
  ASSERT_GT(text.size() * 6 / 7, size_t{1} << 22);
  for (int k : {1, 7}) {
    SCOPED_TRACE(std::to_string(k) + " shards");
    ASSERT_EQ(run(d, "split p.vmk --shards " + std::to_string(k)), 0) << err_;
    run_shards(d, k);
    EXPECT_NE(err_.find("NOTE 218-17: "), std::string::npos) << err_;
    ASSERT_EQ(run(d, "merge p.vmk --shards " + std::to_string(k)), 0) << err_;
    EXPECT_TRUE(slurp(d / "fit.csv") == single);
    fs::remove(d / "fit.csv");
  }
}

// Edits shard 1's range of step 1 in the split file of the program in `d`.
void edit_split_range(const fs::path& d, void (*edit)(nlohmann::json* range)) {
  nlohmann::json j = nlohmann::json::parse(slurp(d / "p.split.json"));
  edit(&j["steps"][0]["ranges"][1]);
  spit(d / "p.split.json", j.dump(1));
}

// A shard that cannot trust the split file fails, naming it and what is
// wrong, and the merge refuses that shard: an input or the program changed
// since the split, an input written in place (size and time kept) so that a
// share no longer starts with the group the split found there, a split file
// damaged. A split file made for another number of shards is passed over:
// the shards read their inputs whole.
TEST_F(Shards, ASplitFileThatNoLongerFitsIsRefused) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& d);
    const char* says;
  };
  const Case cases[] = {
      {"input appended",
       [](const fs::path& d) { std::ofstream(d / "d.csv", std::ios::app) << "30,s30,0.5,1\n"; },
       "WORK\\.D \\(.*d\\.csv\\) has changed since the split read it"},
      {"input renamed over with the same text",
       [](const fs::path& d) {
         spit(d / "d.new", slurp(d / "d.csv"));
         fs::rename(d / "d.new", d / "d.csv");
       },
       "WORK\\.D \\(.*d\\.csv\\) has changed since the split read it"},
      {"program edited",
       [](const fs::path& d) { std::ofstream(d / "p.vmk", std::ios::app) << "\n"; },
       "it was made for another version of the program"},
      {"a share's first group written over in place",
       [](const fs::path& d) {
         const uint64_t at =
             nlohmann::json::parse(slurp(d / "p.split.json"))["steps"][0]["ranges"][1]["begin"];
         const auto when = fs::last_write_time(d / "d.csv");
         std::fstream f(d / "d.csv", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(at));
         char c = 0;
         f.get(c);
         f.seekp(static_cast<std::streamoff>(at));
         f.put(c == '9' ? '8' : static_cast<char>(c + 1));
         f.close();
         fs::last_write_time(d / "d.csv", when);
       },
       "its share of WORK\\.D \\(.*d\\.csv\\) starts with the BY values [0-9]+ where the split "
       "recorded [0-9]+"},
      {"values nested too deep",
       [](const fs::path& d) {
         spit(d / "p.split.json", std::string(100000, '[') + std::string(100000, ']'));
       },
       "it cannot be read: values are nested more than 128 levels deep"},
      {"ranges that do not follow one another",
       [](const fs::path& d) {
         edit_split_range(
             d, [](nlohmann::json* r) { (*r)["begin"] = (*r)["begin"].get<uint64_t>() + 1; });
       },
       "it cannot be read: the ranges of step 1 do not follow one another"},
      {"a share's last group changed in the split file",
       [](const fs::path& d) {
         edit_split_range(d, [](nlohmann::json* r) { (*r)["last"][0] = "99"; });
       },
       "its share of WORK\\.D \\(.*d\\.csv\\) ends with the BY values [0-9]+ where the split "
       "recorded 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path d = setup(std::string("split_") + std::to_string(&c - cases), kByAndWhole);
    ASSERT_EQ(run(d, "split p.vmk --shards 3"), 0) << err_;
    c.spoil(d);
    EXPECT_EQ(run(d, "run p.vmk --shard 1/3"), 1);
    const std::string shard_log = err_;
    EXPECT_TRUE(std::regex_search(
        shard_log,
        std::regex("ERROR 218-15: Shard 1 of 3 cannot use the split file .*p\\.split\\.json: " +
                   std::string(c.says))))
        << shard_log;
    EXPECT_EQ(run(d, "merge p.vmk --shards 3"), 1);
    EXPECT_NE(err_.find("Shard 1 of 3: it failed (exit status 1)"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(d / "fit.csv"));
  }
  // Made for 2 shards, run as 3: each shard reads the inputs whole.
  fs::path d = setup("split_other_count", kByAndWhole);
  ASSERT_EQ(run(d, "split p.vmk --shards 2"), 0) << err_;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run(d, "run p.vmk --shard " + std::to_string(i) + "/3"), 0) << err_;
    EXPECT_NE(err_.find("NOTE 218-16: Shard " + std::to_string(i) +
                        " of 3 reads its inputs whole: the split file"),
              std::string::npos)
        << err_;
    EXPECT_EQ(err_.find("218-17"), std::string::npos) << err_;
  }
  EXPECT_EQ(run(d, "merge p.vmk --shards 3"), 0) << err_;
}

// A step that reads what an earlier step wrote would read the old version:
// the shard refuses the program instead.
TEST_F(Shards, AStepReadingAnEarlierStepsOutputCannotBeSharded) {
  Program chained = {"chained",
                     "velmarik data=d;\n  by g;\n  model y = (x);\n  output out=fit pred;\nrun;\n"
                     "velmarik data=fit;\n  by g;\n  model p_y = (x);\n  output out=fit3;\nrun;\n",
                     {}};
  fs::path d = setup("chained", chained);
  EXPECT_EQ(run(d, "run p.vmk --shard 0/2"), 1);
  EXPECT_NE(err_.find("ERROR 218-5: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("WORK.FIT"), std::string::npos) << err_;
}

// Failed BY groups alone let a shard end well; any other error in its run
// fails it, and the merge refuses it: an error outside the steps (an unknown
// procedure), or a step that replaced nothing (it reads a data set that does
// not exist).
TEST_F(Shards, AShardWithMoreThanFailedGroupsFails) {
  const char* const others[] = {"nosuch data=m;\nrun;\n",
                                "velmarik data=nosuch;\n  model y = (x);\nrun;\n"};
  for (const char* other : others) {
    SCOPED_TRACE(other);
    const std::string text =
        std::string("velmarik data=m;\n  by g;\n  model y = (c);\n  output out=fit pred;\nrun;\n") +
        other;
    Program p = {"more_than_groups", text.c_str(), {}};
    fs::path d = setup(std::string("more_") + std::to_string(&other - others), p);
    EXPECT_EQ(run(d, "run p.vmk --shard 0/2"), 1);
    EXPECT_NE(err_.find("ERROR 129-67: "), std::string::npos) << err_;
    EXPECT_EQ(err_.find("218-10"), std::string::npos) << err_;
    EXPECT_EQ(run(d, "run p.vmk --shard 1/2"), 1);
    EXPECT_EQ(run(d, "merge p.vmk --shards 2"), 1);
    EXPECT_NE(err_.find("Shard 0 of 2: it failed (exit status 1)"), std::string::npos) << err_;
    EXPECT_FALSE(fs::exists(d / "fit.csv"));
  }
}

// The manifests name the files of the run's folder relative to it: a copy of
// the folder is merged in the copy, and the original is left as it was.
TEST_F(Shards, AMergeInACopiedFolderTouchesOnlyTheCopy) {
  fs::path d = setup("original", kByAndWhole);
  run_shards(d, 2, " --html report.html");
  fs::path copy = dir_ / "copy";
  fs::copy(d, copy, fs::copy_options::recursive);
  ASSERT_EQ(run(copy, "merge p.vmk --shards 2"), 0) << err_;
  for (const auto& o : kByAndWhole.outputs) {
    EXPECT_TRUE(fs::exists(copy / (o + ".csv"))) << o;
    EXPECT_FALSE(fs::exists(d / (o + ".csv"))) << o;
  }
  EXPECT_TRUE(fs::exists(copy / "report.html"));
  EXPECT_FALSE(fs::exists(d / "report.html"));
  EXPECT_TRUE(shard_files(copy).empty());
  EXPECT_EQ(shard_files(d).size(), 2 * (2 + 2 * kByAndWhole.outputs.size()));
}

// The linear-algebra library's thread count changes the last digits of a
// fit of 1000 points or more; a shard fixes it, so shards run with different
// --threads merge into the bytes of one run with the same fixed setting.
TEST_F(Shards, ShardsWithOtherThreadCountsMergeToTheSameBytes) {
  fs::path d = dir_ / "threads";
  fs::create_directories(d);
  std::ostringstream data;
  data << "g,x1,x2,y\n";
  unsigned long r = 7;
  auto noise = [&r] {
    r = (r * 1103515245 + 12345) % 2147483648UL;
    return static_cast<double>(r) / 2147483648.0 - 0.5;
  };
  for (int g = 1; g <= 6; ++g) {
    const int n = g == 3 ? 1100 : 12;
    for (int i = 0; i < n; ++i) {
      const double x1 = noise(), x2 = noise();
      data << g << ',' << x1 << ',' << x2 << ',' << std::sin(3 * x1) * x2 + 0.1 * noise() << '\n';
    }
  }
  spit(d / "d.csv", data.str());
  spit(d / "p.vmk", "velmarik data=d; by g; model y = (x1 x2); output out=fit pred std; run;\n");
  ASSERT_EQ(run(d, "run p.vmk --threads 2 --linalg-threads 1"), 0) << err_;
  const std::string single = slurp(d / "fit.csv");
  fs::remove(d / "fit.csv");
  const char* threads[] = {"1", "4", "2"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(run(d, "run p.vmk --shard " + std::to_string(i) + "/3 --threads " + threads[i]), 0)
        << err_;
  ASSERT_EQ(run(d, "merge p.vmk --shards 3"), 0) << err_;
  EXPECT_TRUE(slurp(d / "fit.csv") == single);
}

TEST_F(Shards, UsageErrorsExitWithTwo) {
  fs::path d = setup("usage", kByAndWhole);
  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"run p.vmk --shard 3/3", "from 0 to 2"},
      {"run p.vmk --shard 1", "--shard expects I/K"},
      {"run p.vmk --shard 0/0", "number of shards"},
      {"run - --shard 0/2", "needs a program file"},
      {"merge p.vmk", "--shards K is required"},
      {"merge p.vmk --shards two", "number of shards"},
      {"slurm p.vmk --shards 2 --time '1 hour'", "--time expects one word"},
      {"slurm p.vmk --shards 2 --cpus 0", "--cpus expects a whole number"},
      {"slurm p.vmk --shards 2 --account 'a\"b'", "--account expects a value without quotes"},
      {"slurm p.vmk --shards 2 --sbatch-arg exclusive", "--sbatch-arg expects one sbatch option"},
      {"slurm nosuch.vmk --shards 2", "does not exist"},
      {"split p.vmk", "--shards K is required"},
      {"split p.vmk --shards 2 --html r.html", "writes only the split file; --html is"},
      {"split - --shards 2", "needs a program file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(d, c.args), 2) << c.args;
    EXPECT_NE(err_.find(c.says), std::string::npos) << c.args << "\n" << err_;
  }
}

TEST_F(Shards, SlurmDryRunPrintsAnArrayAndADependentMerge) {
  fs::path d = setup("slurm", kByAndWhole);
  fs::path out = dir_ / "scripts.txt";
  std::string cmd = "cd " + quote(d.string()) + " && " + quote(VELMARIK_EXE) +
                    " slurm p.vmk --shards 4 --partition short --time 10:00 --mem 2G --cpus 2"
                    " --merge-mem 3G --throttle 2 --account 'lab one' --qos high"
                    " --constraint 'a&b' --sbatch-arg=--exclusive --job-name 'my fit'"
                    " --log-dir 'slurm logs' --set DEBUG=SYN --dry-run >" +
                    quote(out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string s = slurp(out);
  const std::string logs = (d / "slurm logs").string();
  const std::vector<std::string> wanted = {
      "#SBATCH --array=\"0-3%2\"\n",
      "#SBATCH --partition=\"short\"\n",
      "#SBATCH --time=\"10:00\"\n",
      "#SBATCH --mem=\"2G\"\n",
      "#SBATCH --mem=\"3G\"\n",
      "#SBATCH --cpus-per-task=\"2\"\n",
      "#SBATCH --job-name=\"my fit\"\n",
      "#SBATCH --job-name=\"my fit-merge\"\n",
      "#SBATCH --account=\"lab one\"\n",
      "#SBATCH --qos=\"high\"\n",
      "#SBATCH --constraint=\"a&b\"\n",
      "#SBATCH --exclusive\n",
      "#SBATCH --output=\"" + logs + "/p.part-%a-of-4.%A_%a.out\"\n",
      "#SBATCH --output=\"" + logs + "/p.merge.%j.out\"\n",
      "#SBATCH --error=\"" + logs + "/p.merge.%j.log\"\n",
      std::string("--shard \"$SLURM_ARRAY_TASK_ID/4\" --no-listing --threads 2 "
                  "--linalg-threads 2 --set DEBUG=SYN\n"),
      std::string(" split p.vmk --shards 4 --set DEBUG=SYN\n"),
      std::string(" merge "),
      std::string(" --shards 4\n"),
      std::string("--dependency=afterany:JOBID")};
  for (const std::string& want : wanted)
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  EXPECT_FALSE(fs::exists(d / "p.shards.sbatch"));  // a dry run writes nothing
  EXPECT_FALSE(fs::exists(d / "p.split.json"));
  // Only the shards without a good manifest are submitted again.
  run_shards(d, 4);
  fs::remove(d / "p.part-1-of-4.manifest.json");
  ASSERT_EQ(run(d, "run p.vmk --shard 3/4 --set FAILALLOC=1"), 1);
  ASSERT_EQ(run(d, "slurm p.vmk --shards 4 --resubmit --dry-run", out), 0) << err_;
  s = slurp(out);
  EXPECT_NE(s.find("submitting again 2 of 4 shards: 1,3\n"), std::string::npos) << s;
  EXPECT_NE(s.find("#SBATCH --array=\"1,3\"\n"), std::string::npos) << s;
}

// An input renamed over, or written to, after the shard opened it fails the
// shard when it ends, whatever it read: its manifest records the failure, so
// that no merge takes its parts. Driven in process, where the change can be
// placed between the opening and the end.
TEST(ShardPinning, AnInputChangedWhileTheShardRunsFailsIt) {
  const fs::path d = fs::temp_directory_path() / ("vm_pin_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  struct Case {
    const char* name;
    void (*change)(const fs::path& file);
  };
  const Case cases[] = {
      {"renamed over",
       [](const fs::path& f) {
         spit(f.string() + ".new", "x,y\n1,2\n");
         fs::rename(f.string() + ".new", f);
       }},
      {"written to", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "3,4\n"; }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"left alone", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = d / "p.vmk", input = d / "in.csv";
    spit(program, "velmarik data=in; model y = (x); run;\n");
    spit(input, "x,y\n1,2\n");
    vmh::shard::spec() = vmh::shard::Spec{0, 2};
    std::string why;
    ASSERT_TRUE(vmh::shard::begin(program, &why)) << why;
    vmh::shard::program_read(slurp(program));
    ASSERT_TRUE(vmh::dataset_shard_hooks().input_opened("WORK.IN", input, &why)) << why;
    if (c.change) c.change(input);
    int status = 0;
    vmh::shard::finish(&status, &why);
    vmh::shard::Manifest m;
    ASSERT_TRUE(vmh::shard::read_manifest(vmh::shard::manifest_path(program, 0, 2), &m, &why))
        << why;
    EXPECT_EQ(m.exit_status, c.change ? 1 : 0);
    EXPECT_EQ(status, m.exit_status);
  }
  fs::remove_all(d);
}

TEST(ShardNames, PartsKeepTheirExtensionsAndGroupsFallInOrder) {
  using vmh::shard::part_path;
  EXPECT_EQ(part_path("/a/fit.csv", 1, 4), fs::path("/a/fit.part-1-of-4.csv"));
  EXPECT_EQ(part_path("/a/fit.schema.json", 1, 4), fs::path("/a/fit.part-1-of-4.schema.json"));
  EXPECT_EQ(part_path("/a/plain", 0, 2), fs::path("/a/plain.part-0-of-2"));
  // Groups starting at 0, 25, 50, 75 of 100 observations in 4 shards: one each;
  // the shard of a group never decreases along the data.
  for (int64_t start : {0, 25, 50, 75})
    EXPECT_EQ(vmh::shard::shard_of_group(start, 100, 4), start / 25);
  int last = 0;
  for (int64_t start = 0; start < 1000; start += 7) {
    int s = vmh::shard::shard_of_group(start, 1000, 9);
    EXPECT_GE(s, last);
    EXPECT_LT(s, 9);
    last = s;
  }
}

}  // namespace
