// Unit ZRVCommon: the user's identity and the program runner.
#pragma once

#include <string>

namespace zrv {

// Login name of the account running the agent, asked for afresh at each call; "" when unknown.
std::string CurrentUserName();

// Starts what a command-mode launch order asks for: the whole command line as a program, or,
// when that cannot be started, the command line as a document the desktop shell opens.
// True when something was started. Does not wait for the started program; retries nothing.
bool LaunchCommandLine(const std::string& commandLine);

}  // namespace zrv
