// A host for unit tests of module code and host parts.
//
//   vmh::TestHost host;                    // table built and installed, catalog loaded
//   host.set("FAILALLOC", "3");            // host settings (sysopt_get, FAILALLOC, DEBUG)
//   const size_t before = host.live_blocks();
//   int rc = host.run_step([&] { step_entry(nullptr, nullptr, nullptr, nullptr); });
//   EXPECT_EQ(rc, 1016);
//   EXPECT_TRUE(host.issued(638, 45));     // numbered messages, in order: host.messages()
//   EXPECT_EQ(host.live_blocks(), before); // the step left no host memory behind
//
// Session::step_statements holds the statements the parse engine reads; set it
// (host.state().step_statements) before run_step to parse a step's text.
//
// The constructor resets the session (settings, libraries), loads the message
// catalog (VELMARIK_TEST_CATALOG, a compile definition the test's CMake passes
// as `target_compile_definitions(t PRIVATE
// VELMARIK_TEST_CATALOG="${VELMARIK_TEST_CATALOG}")` with `add_dependencies(t
// catalog)`; or an explicit path; "" for none), builds the service table and
// installs it into the module with vm::host_install (so the test links vm_host
// or a library that brings it), captures the log, and opens an ambient memory
// scope: memory allocated outside run_step (pools, allocator memory) lives
// until the TestHost is destroyed.
//
// run_step(fn) runs fn as one host step: its own memory scope (FAILALLOC from
// the settings counts the scope's allocations), a cleared step context, the
// step hooks, the floating-point traps on, and a jump point that step_end and
// traps return to. It returns the step's code. Everything allocated through
// the service table inside the step is freed when it returns, whatever the
// outcome. fn must not keep objects with destructors (std::string, vectors)
// alive across a call that may end the step: the jump skips their destructors.
// step_end outside run_step aborts the test program.
//
// Only one TestHost may exist at a time (the host state is process-wide).
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "runtime/core/host_core.h"
#include "runtime/services/services.h"

namespace vmh {

class TestHost {
 public:
  static std::string default_catalog() {
#ifdef VELMARIK_TEST_CATALOG
    return VELMARIK_TEST_CATALOG;
#else
    return std::string();
#endif
  }

  explicit TestHost(const std::string& catalog = default_catalog()) {
    session() = Session{};
    catalog_clear();
    if (!catalog.empty()) catalog_loaded_ = catalog_load(catalog, &catalog_problems_);
    service_table_refresh();
    vm::host_install(service_table(), &session());
    log_redirect([this](const std::string& line) {
      log_.push_back(line);
      if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
    });
    log_observe([this](Severity, int group, int number, const std::string&) {
      messages_.emplace_back(group, number);
    });
    scope_begin(0);
  }
  ~TestHost() {
    scope_end();
    log_observe(nullptr);
    log_redirect(nullptr);
    vm::host_install(nullptr, nullptr);
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  vm::ServiceTable* table() const { return service_table(); }
  Session& state() const { return session(); }

  // A host setting, as `--set NAME=VALUE` gives it (NAME is upper-cased).
  void set(std::string name, const std::string& value) {
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    session().settings[name] = value;
  }

  int run_step(const std::function<void()>& fn) { return vmh::run_step(fn); }

  // Every log line as written ("ERROR 638-45: ...", "NOTE: ...").
  const std::vector<std::string>& log() const { return log_; }
  // (group, number) of every numbered message, in order.
  const std::vector<std::pair<int, int>>& messages() const { return messages_; }
  bool issued(int group, int number) const { return count(group, number) > 0; }
  int count(int group, int number) const {
    int n = 0;
    for (const auto& m : messages_) n += m.first == group && m.second == number;
    return n;
  }
  // True when some log line contains `text`.
  bool logged(const std::string& text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear_log() {
    log_.clear();
    messages_.clear();
  }
  // Also copy the log to stderr (debugging a test).
  void echo(bool on) { echo_ = on; }

  size_t live_blocks() const { return vmh::live_blocks(); }
  bool catalog_loaded() const { return catalog_loaded_; }
  const std::vector<std::string>& catalog_problems() const { return catalog_problems_; }

 private:
  std::vector<std::string> log_;
  std::vector<std::pair<int, int>> messages_;
  std::vector<std::string> catalog_problems_;
  bool catalog_loaded_ = false;
  bool echo_ = false;
};

}  // namespace vmh
