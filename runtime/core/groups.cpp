// BY groups as the log and the step boundary see them; see groups.h.
#include "runtime/core/groups.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "runtime/core/host_core.h"
#include "runtime/core/step.h"

namespace vmh {

namespace {

struct Repeats {
  std::set<long long> groups;  // groups in which the message was shown
  long long hidden_groups = 0;
  long long first_hidden = -1;
  long long last_hidden = -1;
  size_t order = 0;  // of its first appearance in the step
};

struct GroupRecord {
  GroupSource source;
  std::map<std::tuple<int, int, std::string>, Repeats> repeats;
  std::vector<std::tuple<int, int>> order;  // first appearance of each hidden message
  std::set<long long> failed;               // serials of the failed groups
  std::vector<std::string> failed_lines;    // the first few, for the summary
  bool failed_outside = false;              // a failure with no group current
  StepGroupRecord last;                     // of the step that ended last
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

thread_local ShownMessage t_shown;

}  // namespace

const ShownMessage& shown_message() { return t_shown; }

const StepGroupRecord& groups_step_record() { return record().last; }

void set_group_source(GroupSource source) { record().source = std::move(source); }

bool group_log_filter(Severity sev, int group, int number, std::string* text) {
  t_shown.in_group = false;
  if (!in_step()) return true;
  long long serial = 0;
  std::string line;
  if (!current(&serial, &line) || line.empty()) return true;
  GroupRecord& r = record();
  auto [it, added] = r.repeats.try_emplace({group, number, *text});
  Repeats& rep = it->second;
  if (added) rep.order = r.repeats.size();
  if (!rep.groups.count(serial)) {
    if (rep.groups.size() >= static_cast<size_t>(kRepeatedGroupsShown)) {
      if (rep.last_hidden != serial) {
        if (rep.hidden_groups == 0) {
          // One count for each message number, over all its texts.
          if (std::find(r.order.begin(), r.order.end(), std::make_tuple(group, number)) ==
              r.order.end())
            r.order.emplace_back(group, number);
          rep.first_hidden = serial;
        }
        ++rep.hidden_groups;
        rep.last_hidden = serial;
      }
      return false;
    }
    rep.groups.insert(serial);
  }
  t_shown.in_group = true;
  t_shown.serial = serial;
  t_shown.text = *text;
  if (sev == Severity::Error || sev == Severity::Warning) *text += " (BY group " + line + ")";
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
  r.last = StepGroupRecord{};
  r.repeats.clear();
  r.order.clear();
  r.failed.clear();
  r.failed_lines.clear();
  r.failed_outside = false;
}

void issue_repeated_message(int group, int number, long long hidden) {
  issue(kHostGroup, msg::kRepeatedMessage,
        {text_arg(std::to_string(group) + "-" + std::to_string(number)),
         vm::arg_int(static_cast<int64_t>(hidden)), vm::arg_int(kRepeatedGroupsShown)});
}

namespace {

// The failed groups named in a summary: the first few, then "...".
std::string failed_groups_list(long long failed, const std::vector<std::string>& named) {
  std::string list;
  for (size_t k = 0; k < named.size() && k < kFailedGroupsNamed; ++k)
    list.append(list.empty() ? "" : "; ").append(named[k]);
  if (failed > static_cast<long long>(std::min(named.size(), kFailedGroupsNamed))) list += "; ...";
  return list;
}

}  // namespace

std::string failed_groups_text(long long failed, long long reached,
                               const std::vector<std::string>& named) {
  const std::string list = failed_groups_list(failed, named);
  return format_message(kHostGroup, msg::kGroupsFailed,
                        {vm::arg_int(static_cast<int64_t>(failed)),
                         vm::arg_int(static_cast<int64_t>(reached)), text_arg(list)});
}

void issue_failed_groups(long long failed, long long reached,
                         const std::vector<std::string>& named) {
  Severity sev = Severity::Error;
  catalog_text(kHostGroup, msg::kGroupsFailed, &sev);
  log_line(sev, kHostGroup, msg::kGroupsFailed, failed_groups_text(failed, reached, named));
}

int groups_failed() {
  const GroupRecord& r = record();
  return r.failed_outside ? 0 : static_cast<int>(r.failed.size());
}

void groups_step_end(bool outputs_replaced) {
  GroupRecord& r = record();
  for (const auto& [group, number] : r.order) {
    long long hidden = 0;
    for (const auto& [key, rep] : r.repeats)
      if (std::get<0>(key) == group && std::get<1>(key) == number) hidden += rep.hidden_groups;
    issue_repeated_message(group, number, hidden);
  }
  StepGroupRecord& last = r.last;
  last = StepGroupRecord{};
  last.messages.resize(r.repeats.size());
  for (const auto& [key, rep] : r.repeats)
    last.messages[rep.order - 1] = GroupMessage{
        std::get<0>(key),  std::get<1>(key),
        std::get<2>(key),  std::vector<long long>(rep.groups.begin(), rep.groups.end()),
        rep.hidden_groups, rep.first_hidden};
  last.failed = static_cast<long long>(r.failed.size());
  last.failed_named = r.failed_lines;
  last.reached = r.source.reached ? r.source.reached() : last.failed;
  if (last.failed > 0 && outputs_replaced)
    issue_failed_groups(last.failed, last.reached, last.failed_named);
  else if (last.failed > 0)
    issue(kHostGroup, msg::kGroupsFailedNothingReplaced,
          {vm::arg_int(static_cast<int64_t>(last.failed)),
           vm::arg_int(static_cast<int64_t>(last.reached)),
           text_arg(failed_groups_list(last.failed, last.failed_named))});
  r.repeats.clear();
  r.order.clear();
}

}  // namespace vmh
