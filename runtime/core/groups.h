// What the host knows of a step's BY groups: errors issued inside a group name
// it, one message repeated for many groups is shown for the first few of them,
// and the groups whose fit failed are summed up when the step ends.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/session.h"

namespace vmh {

// The BY group a step is in, as the data set service knows it: `current`
// gives a serial that changes with every group and its BY line ("x=1 g=a";
// empty without BY variables), false outside a group; `reached` counts the
// groups reached in the step.
struct GroupSource {
  std::function<bool(long long* serial, std::string* line)> current;
  std::function<long long()> reached;
};
void set_group_source(GroupSource source);

// Messages shown for at most this many BY groups of a step.
constexpr int kRepeatedGroupsShown = 20;

// Called by log_line: false when the message is not shown (its number was
// shown for too many groups); else a message issued inside a BY group gets
// the group's BY values appended to *text.
bool group_log_filter(Severity sev, int group, int number, std::string* text);
// Called for every message given inside a BY group of a step, also those
// not shown: its severity, number, and the group's serial and BY line.
using GroupMessageHook = std::function<void(Severity sev, int group, int number, long long serial,
                                            const std::string& by_line)>;
void set_group_message_hook(GroupMessageHook hook);

// A failing code reported by the module (step_fail) inside a BY group marks
// that group as failed.
void group_failed(int code);

// Step boundary: clears the record; at the end issues the counts of the
// messages not shown and the summary of the failed groups, which says
// whether the output data sets hold their observations (`outputs_replaced`)
// or were not replaced. groups_failed gives, before the end, the number of
// groups that failed, 0 when a failure came with no group current.
void groups_step_begin();
int groups_failed();
void groups_step_end(bool outputs_replaced);

// The message that log_line is showing, while its observers and listeners
// run: whether it was given inside a BY group of a step, that group's serial,
// and its text as repeats are counted (without the BY values an error gets).
struct ShownMessage {
  bool in_group = false;
  long long serial = 0;
  std::string text;
};
const ShownMessage& shown_message();

// A message number given in the BY groups of a step: its text as first
// given, the serials of the groups it was shown in (ascending), how many
// more groups gave it, and the first of those.
struct GroupMessage {
  int group = 0, number = 0;
  std::string text;
  std::vector<long long> shown;
  long long hidden = 0;
  long long first_hidden = -1;
};

// Failed groups named in the summary line.
constexpr size_t kFailedGroupsNamed = 5;

// What the step that ended last knew of its groups (valid from its end until
// the next step begins): its messages given in groups, in the order first
// given; the number of groups that failed and the first kFailedGroupsNamed
// of them by their BY values; the groups reached.
struct StepGroupRecord {
  std::vector<GroupMessage> messages;
  long long failed = 0;
  std::vector<std::string> failed_named;
  long long reached = 0;
};
const StepGroupRecord& groups_step_record();

// The summary lines of groups_step_end, for a step whose groups were fitted
// in parts: message group-number was not shown for `hidden` more groups; and
// `failed` of `reached` groups failed, `named` (in group order) the first of
// them. failed_groups_text is the summary's text; issue_failed_groups logs it.
void issue_repeated_message(int group, int number, long long hidden);
std::string failed_groups_text(long long failed, long long reached,
                               const std::vector<std::string>& named);
void issue_failed_groups(long long failed, long long reached,
                         const std::vector<std::string>& named);

}  // namespace vmh
