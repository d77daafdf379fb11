// The names of the pipes the agent and its peers meet at: the RunAs server's two, which it owns
// for the whole machine, and the per-user pipe each agent serves to its own account's notifiers.
// Header-only, so that the tools and the tests name the pipes exactly as the agent does without
// linking anything of it. docs/protocol.md lists the same names (tests/docs checks that).
#pragma once

#include <string>

namespace zrv {

// The RunAs server's pipe of launch orders; the agent sends its identity there first.
inline constexpr char kRunAsPipe[] = "ZRV_RunAs";
// The RunAs server's pipe of exit orders.
inline constexpr char kAgentControlPipe[] = "ZRV_AgentControl";
// The per-user pipe's name is this followed by the login name (AlarmTestPipeName).
inline constexpr char kAlarmTestPipePrefix[] = "ZRV_AlarmTestIA_";

// The per-user pipe of the agent of `userName`, where its notifiers ask for their alarms.
inline std::string AlarmTestPipeName(const std::string& userName) {
  return kAlarmTestPipePrefix + userName;
}

}  // namespace zrv
