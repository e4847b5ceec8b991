// BY groups as the log and the step boundary see them; see groups.h.
#include "runtime/core/groups.h"

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "runtime/core/host_core.h"
#include "runtime/core/step.h"

namespace vmh {

namespace {

// Failed groups named in the summary line.
constexpr size_t kFailedGroupsNamed = 5;

struct Repeats {
  std::set<long long> groups;  // groups in which the message was shown
  long long hidden_groups = 0;
  long long last_hidden = -1;
};

struct GroupRecord {
  GroupSource source;
  std::map<std::tuple<int, int, std::string>, Repeats> repeats;
  std::vector<std::tuple<int, int>> order;  // first appearance of each hidden message
  std::set<long long> failed;               // serials of the failed groups
  std::vector<std::string> failed_lines;    // the first few, for the summary
  bool failed_outside = false;              // a failure with no group current
};

GroupRecord& record() {
  static GroupRecord r;
  return r;
}

bool current(long long* serial, std::string* line) {
  const GroupSource& s = record().source;
  return s.current && s.current(serial, line);
}

vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

}  // namespace

void set_group_source(GroupSource source) { record().source = std::move(source); }

bool group_log_filter(Severity sev, int group, int number, std::string* text) {
  if (!in_step()) return true;
  long long serial = 0;
  std::string line;
  if (!current(&serial, &line) || line.empty()) return true;
  GroupRecord& r = record();
  Repeats& rep = r.repeats[{group, number, *text}];
  if (!rep.groups.count(serial)) {
    if (rep.groups.size() >= static_cast<size_t>(kRepeatedGroupsShown)) {
      if (rep.last_hidden != serial) {
        if (rep.hidden_groups == 0) r.order.emplace_back(group, number);
        ++rep.hidden_groups;
        rep.last_hidden = serial;
      }
      return false;
    }
    rep.groups.insert(serial);
  }
  if (sev == Severity::Error) *text += " (BY group " + line + ")";
  return true;
}

void group_failed(int code) {
  if (!code_failed(code)) return;
  long long serial = 0;
  std::string line;
  GroupRecord& r = record();
  if (!current(&serial, &line)) {
    r.failed_outside = true;
    return;
  }
  if (!r.failed.insert(serial).second) return;
  if (r.failed_lines.size() < kFailedGroupsNamed)
    r.failed_lines.push_back(line.empty() ? std::string("(all observations)") : line);
}

void groups_step_begin() {
  GroupRecord& r = record();
  r.repeats.clear();
  r.order.clear();
  r.failed.clear();
  r.failed_lines.clear();
  r.failed_outside = false;
}

int groups_step_end() {
  GroupRecord& r = record();
  for (const auto& [group, number] : r.order) {
    long long hidden = 0;
    for (const auto& [key, rep] : r.repeats)
      if (std::get<0>(key) == group && std::get<1>(key) == number) hidden += rep.hidden_groups;
    issue(kHostGroup, msg::kRepeatedMessage,
          {text_arg(std::to_string(group) + "-" + std::to_string(number)),
           vm::arg_int(static_cast<int64_t>(hidden)), vm::arg_int(kRepeatedGroupsShown)});
  }
  const int n_failed = static_cast<int>(r.failed.size());
  if (n_failed > 0) {
    std::string named;
    for (const auto& l : r.failed_lines) named += (named.empty() ? "" : "; ") + l;
    if (r.failed.size() > r.failed_lines.size()) named += "; ...";
    long long reached = r.source.reached ? r.source.reached() : n_failed;
    issue(kHostGroup, msg::kGroupsFailed,
          {vm::arg_int(n_failed), vm::arg_int(static_cast<int64_t>(reached)), text_arg(named)});
  }
  r.repeats.clear();
  r.order.clear();
  return r.failed_outside ? 0 : n_failed;
}

}  // namespace vmh
