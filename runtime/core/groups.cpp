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

// Keeps one record per process of what the BY groups of the running step reported, and uses it to
// limit repeated messages and to sum up failures. groups_step_begin clears the record,
// group_log_filter and group_failed fill it while the step runs, and groups_step_end issues the
// summaries and leaves a copy for groups_step_record. Which group is current is asked of the
// installed GroupSource each time, and groups are told apart by its serial, not by their BY line.
struct Repeats {
  std::set<long long> groups;  // groups in which the message was shown
  long long hidden_groups = 0;
  long long first_hidden = -1;
  long long last_hidden = -1;
  size_t order = 0;  // of its first appearance in the step
  std::string text;  // as first given
};

// The parts live for different times: `source` stays across steps, `repeats` and `order` are
// cleared at both step boundaries, the failure fields only at the next begin, and `last` is
// rebuilt at each end.
struct GroupRecord {
  GroupSource source;
  // By message number: a message whose text carries values is still one
  // message repeated.
  std::map<std::tuple<int, int>, Repeats> repeats;
  std::vector<std::tuple<int, int>> order;  // first appearance of each hidden message
  std::set<long long> failed;               // serials of the failed groups
  std::vector<std::string> failed_lines;    // the first few, for the summary
  bool failed_outside = false;              // a failure with no group current
  StepGroupRecord last;                     // of the step that ended last
};

// Created on first use, so a source can be installed at any time, even during static
// initialization.
GroupRecord& record() {
  static GroupRecord r;
  return r;
}

// Also false when no source is installed; callers then treat the message or failure as lying
// outside any group.
bool current(long long* serial, std::string* line) {
  const GroupSource& s = record().source;
  return s.current && s.current(serial, line);
}

// Takes the characters by pointer and length. The string must live until the message is formatted,
// which holds in the calls here: they pass a named string or a temporary of the same full
// expression.
vm::MsgArg text_arg(const std::string& s) {
  return vm::arg_text(static_cast<int32_t>(s.size()), s.data());
}

// One per thread, so a thread sees only the message it is logging itself.
thread_local ShownMessage t_shown;

GroupMessageHook& message_hook() {
  static GroupMessageHook h;
  return h;
}

}  // namespace

void set_group_message_hook(GroupMessageHook hook) { message_hook() = std::move(hook); }

const ShownMessage& shown_message() { return t_shown; }

const StepGroupRecord& groups_step_record() { return record().last; }

void set_group_source(GroupSource source) { record().source = std::move(source); }

// Decides by group serial, not by occurrence: a group in which the message was already shown may
// show it again without limit. If 25 groups give the same message, groups 1 to 20 show it, group
// 21 becomes first_hidden and hidden_groups ends at 5. Messages outside a step or group, or in a
// group without BY values, pass unchanged and uncounted.
bool group_log_filter(Severity sev, int group, int number, std::string* text) {
  // Reset before any return, so that a message outside a group, or one not shown, does not appear
  // to belong to the group of an earlier message.
  t_shown.in_group = false;
  if (!in_step()) return true;
  long long serial = 0;
  std::string line;
  if (!current(&serial, &line) || line.empty()) return true;
  // Called ahead of the limit, because the hook must also hear of messages that are then hidden.
  if (message_hook()) message_hook()(sev, group, number, serial, line);
  GroupRecord& r = record();
  auto [it, added] = r.repeats.try_emplace({group, number});
  Repeats& rep = it->second;
  if (added) {
    // The size already includes the new entry, so the order counts from 1; groups_step_end
    // subtracts 1.
    rep.order = r.repeats.size();
    rep.text = *text;
  }
  if (!rep.groups.count(serial)) {
    if (rep.groups.size() >= static_cast<size_t>(kRepeatedGroupsShown)) {
      // Several messages of one hidden group count once. Comparing with the last serial alone is
      // enough as long as a group's messages are not interleaved with those of another.
      if (rep.last_hidden != serial) {
        if (rep.hidden_groups == 0) {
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
  // The text is stored before the BY values are appended; otherwise the same message would differ
  // from group to group.
  t_shown.in_group = true;
  t_shown.serial = serial;
  t_shown.text = *text;
  *text += " (BY group " + line + ")";
  return true;
}

// A failure with no group current can't be assigned to one; it only sets failed_outside, which
// makes groups_failed return 0. A group that reports several failures is counted and named once.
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

// The source is left in place, since it is installed separately from the steps.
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
  // Compares the total with the names actually listed: 7 failures with 5 names end in "; ...", 3
  // failures with 3 names do not.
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

// Logs under the severity the catalog gives the message; Error is the starting value in case the
// lookup sets none.
void issue_failed_groups(long long failed, long long reached,
                         const std::vector<std::string>& named) {
  Severity sev = Severity::Error;
  catalog_text(kHostGroup, msg::kGroupsFailed, &sev);
  log_line(sev, kHostGroup, msg::kGroupsFailed, failed_groups_text(failed, reached, named));
}

// Gives 0 after a failure outside a group even if groups failed as well, so 0 does not mean that
// nothing failed.
int groups_failed() {
  const GroupRecord& r = record();
  return r.failed_outside ? 0 : static_cast<int>(r.failed.size());
}

// Issues the counts of hidden messages first, then at most one failure summary, whose wording
// depends on whether the outputs were replaced.
void groups_step_end(bool outputs_replaced) {
  GroupRecord& r = record();
  for (const auto& key : r.order)
    issue_repeated_message(std::get<0>(key), std::get<1>(key), r.repeats[key].hidden_groups);
  StepGroupRecord& last = r.last;
  last = StepGroupRecord{};
  last.messages.resize(r.repeats.size());
  // The map runs by message number, so each entry is put at its order of first appearance: one
  // that came second has order 2 and goes to messages[1]. The orders run from 1 to the map's size
  // without gaps, so every element is filled.
  for (const auto& [key, rep] : r.repeats)
    last.messages[rep.order - 1] = GroupMessage{
        std::get<0>(key),  std::get<1>(key),
        rep.text,          std::vector<long long>(rep.groups.begin(), rep.groups.end()),
        rep.hidden_groups, rep.first_hidden};
  last.failed = static_cast<long long>(r.failed.size());
  last.failed_named = r.failed_lines;
  // Without a counter in the source, the failed groups are the only ones known to have been
  // reached.
  last.reached = r.source.reached ? r.source.reached() : last.failed;
  if (last.failed > 0 && outputs_replaced)
    issue_failed_groups(last.failed, last.reached, last.failed_named);
  else if (last.failed > 0)
    issue(kHostGroup, msg::kGroupsFailedNothingReplaced,
          {vm::arg_int(static_cast<int64_t>(last.failed)),
           vm::arg_int(static_cast<int64_t>(last.reached)),
           text_arg(failed_groups_list(last.failed, last.failed_named))});
  // The failure fields are kept, so groups_failed still answers until the next step begins.
  r.repeats.clear();
  r.order.clear();
}

}  // namespace vmh
