// Test helpers for the output service's document: doubles by their bit
// patterns (the host's missing values are NaNs with a payload), a report
// built by hand, and a test base that starts each test on an empty document.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "runtime/report/report.h"
#include "runtime/report/service.h"

namespace vmtest {

inline double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

inline uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A child of the given kind appended to parent.
inline vmh::ods::Node& add_node(vmh::ods::Node& parent, vmh::ods::Node::Kind kind) {
  auto n = std::make_unique<vmh::ods::Node>();
  n->kind = kind;
  parent.children.push_back(std::move(n));
  return *parent.children.back();
}

// A dependent's group (named and labelled by the dependent) appended to parent.
inline vmh::ods::Node& add_dependent(vmh::ods::Node& parent, const std::string& name) {
  vmh::ods::Node& dep = add_node(parent, vmh::ods::Node::Kind::Group);
  dep.name = dep.label = name;
  dep.group_type = "Dependent";
  return dep;
}

// A graph appended to parent.
inline vmh::ods::Node& add_graph(vmh::ods::Node& parent, std::shared_ptr<vmh::ods::Graph> graph) {
  vmh::ods::Node& n = add_node(parent, vmh::ods::Node::Kind::Graph);
  n.graph = std::move(graph);
  return n;
}

// A report of one step of the procedure, filled BY group by BY group.
struct ReportBuilder {
  vmh::ods::Report report;

  explicit ReportBuilder(int step_number = 1) {
    auto step = std::make_unique<vmh::ods::StepDoc>();
    step->number = step_number;
    step->procedure = "VELMARIK";
    report.steps.push_back(std::move(step));
  }
  // A BY group appended to the step; returns its root.
  vmh::ods::Node& by_group(const std::string& by_line) {
    auto by = std::make_unique<vmh::ods::ByGroup>();
    by->by_line = by_line;
    report.steps.back()->by_groups.push_back(std::move(by));
    return report.steps.back()->by_groups.back()->root;
  }
};

// Each test starts on an empty document, with no BY-group source and no
// objects of an earlier step, and leaves none behind.
class FreshReport : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

 private:
  static void reset() {
    vmh::ods::report_clear();
    vmh::ods::release_step_objects();
    vmh::ods::set_by_group_source(nullptr);
  }
};

}  // namespace vmtest
