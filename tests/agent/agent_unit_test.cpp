// Start-up's channel configuration in-process: the per-user pipe name's limits. The pipe names are
// written out here: what the agent names its pipes is what these tests check.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "platform/app/app.h"

namespace zrv {
namespace {

// The login name follows a 16-character prefix, so 47 characters give a pipe name of 63, the
// longest accepted here, and 48 give 64, which is refused.
TEST(AgentStartup, PerUserPipeNameAcceptsUpTo47CharactersOfLoginName) {
  struct TCase {
    std::size_t nameLength;
    bool accepted;
  };
  for (TCase c :
       {TCase{0, true}, TCase{1, true}, TCase{47, true}, TCase{48, false}, TCase{200, false}}) {
    // Each case needs its own hub: an accepted name leaves the pipe active, and an active pipe
    // server throws when its name is set again.
    TDM dm;
    std::string name(c.nameLength, 'u');
    if (c.accepted) {
      EXPECT_NO_THROW(agent::ConfigureChannels(dm, name)) << c.nameLength;
      EXPECT_EQ(dm.AlarmTestPipeIA->PipeName(), "ZRV_AlarmTestIA_" + name);
      EXPECT_EQ(dm.AlarmTestPipeIA->PipeName().size(), 16 + c.nameLength);
      EXPECT_TRUE(dm.AlarmTestPipeIA->Active());
    } else {
      try {
        agent::ConfigureChannels(dm, name);
        ADD_FAILURE() << "accepted a name of " << c.nameLength;
      } catch (const EPipeException& e) {
        EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
      }
    }
    // Checked after acceptance and refusal alike: these two client pipe names never carry the
    // login name.
    EXPECT_EQ(dm.RunAsClient->PipeName(), "ZRV_RunAs");
    EXPECT_EQ(dm.AgentControlClient->PipeName(), "ZRV_AgentControl");
  }
}

// Without ConfigureChannels the alarm pipe has its bare name, with no trailing underscore or login
// name, and is not yet listening.
TEST(AgentStartup, StoredSettingsOfTheHub) {
  TDM dm;
  EXPECT_EQ(dm.RunAsClient->PipeName(), "ZRV_RunAs");
  EXPECT_EQ(dm.RunAsClient->ServerName(), ".");
  EXPECT_EQ(dm.AgentControlClient->PipeName(), "ZRV_AgentControl");
  EXPECT_EQ(dm.AlarmTestPipeIA->PipeName(), "ZRV_AlarmTestIA");
  EXPECT_FALSE(dm.AlarmTestPipeIA->Active());
  ASSERT_TRUE(dm.LauncherList);
  ASSERT_TRUE(dm.BroadcastList);
}

}  // namespace
}  // namespace zrv
