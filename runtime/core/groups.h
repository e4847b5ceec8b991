// What the host knows of a step's BY groups: errors issued inside a group name
// it, one message repeated for many groups is shown for the first few of them,
// and the groups whose fit failed are summed up when the step ends.
#pragma once
#include <functional>
#include <string>

#include "runtime/session.h"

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

// Called by log_line: false when the message is not shown (repeated for too
// many groups); else an ERROR issued inside a BY group gets the group's BY
// values appended to *text.
bool group_log_filter(Severity sev, int group, int number, std::string* text);
// A failing code reported by the module (step_fail) inside a BY group marks
// that group as failed.
void group_failed(int code);

// Step boundary: clears the record; at the end issues the counts of the
// messages not shown and the summary of the failed groups. Returns the
// number of groups that failed.
void groups_step_begin();
int groups_step_end();

}  // namespace vmh
