// The ZRVAgent program: start-up, the channel upkeep loop and the ordered shutdown.
// Everything here runs on the main thread.
#pragma once

#include <string>

#include "orders/DatMod.h"
#include "orders/pipe_names.h"

namespace zrv::agent {

inline constexpr char kApplicationTitle[] = "Zarvinel! RunAs Agent";
inline constexpr char kInstanceName[] = "ZRVAgent";
inline constexpr unsigned kConnectWaitMs = 1000;
inline constexpr unsigned kPassPauseMs = 50;
inline constexpr std::size_t kIdentityBufferSize = 32768;

// Start-up steps after the instance check: points the channels at their pipes, with the per-user
// pipe named after `userName`, and activates the per-user server. Throws EPipeException when the
// per-user pipe name is invalid (a login name of more than 47 characters).
void ConfigureChannels(TDM& dm, const std::string& userName);

// One pass of the upkeep loop: reconnects whichever client channel is down (sending the identity
// message after each RunAs connect), then processes the main thread's messages. No sleep.
void KeepChannelsUp(TDM& dm, unsigned connectWaitMs);

// The whole program; returns only through the process's end.
[[noreturn]] void Run();
// Seam, for test probes only: the whole program, with the per-user pipe named after the user name
// `perUserPipeUser` returns instead of CurrentUserName's.
[[noreturn]] void RunWithPipeUserForTesting(std::string (*perUserPipeUser)());

}  // namespace zrv::agent
