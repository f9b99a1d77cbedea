/*
 * Judges a playback stream by collecting the processes that may own it and counting how many of
 * them lie in the target's process tree.
 */
#include "platform/loopback/pulse/stream_owner_pulse.h"

#include <algorithm>
#include <vector>

namespace ql::platform::pulse {

StreamVerdict judge_stream(const StreamFacts& facts, const LoopbackTarget& target,
                           std::optional<std::uint32_t> proxy_pid, const ProcessTable& processes) {
  if (!facts.has_client) return StreamVerdict::kLeaveOut;
  std::vector<std::uint32_t> owners;
  // A connection pid equal to proxy_pid is the server's own, so the stated pid is used instead.
  if (facts.connection_pid && facts.connection_pid != proxy_pid) {
    owners.push_back(*facts.connection_pid);
  } else if (facts.stated_pid) {
    owners = processes.processes_calling_themselves(*facts.stated_pid, facts.binary);
  }
  const auto in_tree =
      static_cast<std::size_t>(std::count_if(owners.begin(), owners.end(), [&](std::uint32_t pid) {
        return processes.is_in_tree(pid, target.pid);
      }));
  // If a stated pid of 12 matches two processes and only one of them is in the tree, the result is
  // kCannotTell.
  if (in_tree > 0 && in_tree < owners.size()) return StreamVerdict::kCannotTell;
  // No owner to be found here (a process that is gone, a stream that states none) is someone
  // else's sound.
  const bool targets_it = in_tree > 0;
  const bool wanted = target.mode == LoopbackMode::kIncludeTargetTree ? targets_it : !targets_it;
  return wanted ? StreamVerdict::kRecord : StreamVerdict::kLeaveOut;
}

}  // namespace ql::platform::pulse
