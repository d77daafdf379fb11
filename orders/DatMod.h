// The order hub: the data module TDM owns the three channels, the running launcher threads and the
// alarm blocks waiting to be handed to the notifier, and handles what arrives on the channels.
//
// Thread: every method runs on the main thread, and so do the fields marked ZRV_MAIN_THREAD_ONLY
// (the thread-safety analysis checks it; launchers reach the hub through Synchronize). Owner of the
// single instance DM: the program.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "launch/launcher_owner.h"
#include "launch/settings.h"
#include "orders/records.h"
#include "platform/app/lists.h"
#include "platform/app/main_thread.h"
#include "platform/app/stream.h"
#include "platform/os/process.h"
#include "platform/pipes/pipes.h"

namespace zrv {

class TKestroneTestModeLauncher;

// One alarm block waiting for its notifier's request. The list keeps at most one per launcher
// id (a newer registration replaces an older one: Windows reuses a thread id once its thread is
// gone), and drops the block of a notifier that has ended without asking.
struct TBroadcastItem {
  std::uint32_t ThreadID = 0;
  std::uint32_t Size = 0;
  std::uint8_t Data[kOrderBufferSize] = {};
  // The notifier the block is for; null when unknown (the block then waits for its request).
  std::unique_ptr<os::TProcessWatch> Notifier;
};

class TDM final : public TLauncherOwner {
 public:
  // Creates the channel components with their stored settings and binds their message events,
  // then runs DataModuleCreate; an exception escaping it is shown by the application object and
  // creation goes on.
  TDM();
  // Closes the channels (clients disconnected without waiting, the server deactivated), runs
  // DataModuleDestroy (an exception escaping it goes to ApplicationException), then destroys the
  // channel components. An exception raised while the channels close (by work the server's
  // deactivation runs) ends the process once all that is done: the error report, exit code 1.
  ~TDM();
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // Channel components (stored settings: kRunAsPipe / "ZRV_AlarmTestIA" inactive /
  // kAgentControlPipe, server "."; orders/pipe_names.h). Start-up names the per-user pipe after
  // its user before it activates it: the stored name is never served.
  std::unique_ptr<TPipeClient> RunAsClient ZRV_MAIN_THREAD_ONLY;
  std::unique_ptr<TPipeServer> AlarmTestPipeIA ZRV_MAIN_THREAD_ONLY;
  std::unique_ptr<TPipeClient> AgentControlClient ZRV_MAIN_THREAD_ONLY;

  // Launcher threads in order of creation; owned by the hub. Lock re-entrant.
  std::unique_ptr<TThreadList<TKestroneTestModeLauncher*>> LauncherList ZRV_MAIN_THREAD_ONLY;
  // Alarm blocks in order of registration, one per launcher id; owned by the hub.
  std::unique_ptr<TList<TBroadcastItem*>> BroadcastList ZRV_MAIN_THREAD_ONLY;

  void DataModuleCreate();
  void DataModuleDestroy();
  // Stops, waits for and frees every launcher, newest first, then releases the list.
  void TerminateLaunchers();

  // What the status line tells of the launchers: how many still run and, while one of them cannot
  // start the notifier at all, the reason of the oldest such ("" otherwise).
  struct TLauncherStatus {
    std::size_t running = 0;
    std::string notifierStartFailure;
  };
  TLauncherStatus LauncherStatus();
  // The application-wide exception handler: one trace line, nothing else.
  void ApplicationException(const std::exception& e);

  // Message handlers of the three channels.
  void RunAsClientPipeMessage(void* sender, std::uint32_t pipe, TStream& stream);
  void AgentControlClientPipeMessage(void* sender, std::uint32_t pipe, TStream& stream);
  void AlarmTestPipeIAPipeMessage(void* sender, std::uint32_t pipe, TStream& stream);

  // Stamps the launcher's alarm block with its id and keeps a copy for the notifier's request,
  // with the watch on its notifier (taken from the launcher). It replaces a block kept for the
  // same id, and blocks whose notifier has ended are dropped. Main thread, at the launcher's
  // request.
  void RegisterBroadcastItem(TKestroneTestModeLauncher& launcher) override;

  // Pacing of the launchers this hub starts; the shipped program keeps the defaults.
  TLauncherSettings LauncherSettings;
  // Seams, for tests and fuzzers only (the shipped program keeps the defaults; the handlers call
  // whatever is set, with no branch of their own):
  //  - what the exit order does (default: TApplication::ExitNow(0));
  //  - what resets the idle timers (default: os::ResetIdleTimers);
  //  - what starts a new launcher's thread once the launcher is made (default: its Start). A
  //    fuzzer of the order handling alone sets one that does nothing: the launcher is listed but
  //    never runs.
  void SetExitProcessForTesting(std::function<void()> exitProcess) ZRV_REQUIRES_MAIN_THREAD {
    exitProcess_ = std::move(exitProcess);
  }
  void SetResetIdleTimersForTesting(std::function<void()> resetIdleTimers)
      ZRV_REQUIRES_MAIN_THREAD {
    resetIdleTimers_ = std::move(resetIdleTimers);
  }
  void SetRunLauncherForTesting(std::function<void(TKestroneTestModeLauncher&)> runLauncher)
      ZRV_REQUIRES_MAIN_THREAD {
    runLauncher_ = std::move(runLauncher);
  }

 private:
  std::function<void()> exitProcess_ ZRV_MAIN_THREAD_ONLY;
  std::function<void()> resetIdleTimers_ ZRV_MAIN_THREAD_ONLY;
  std::function<void(TKestroneTestModeLauncher&)> runLauncher_ ZRV_MAIN_THREAD_ONLY;
  void ReapFinishedLaunchers(TList<TKestroneTestModeLauncher*>& list) ZRV_REQUIRES_MAIN_THREAD;
  // Counts every change of LauncherList, so that a walk can tell whether an order handled nested
  // inside it has changed the list behind its back.
  std::uint64_t launcherListEdits_ ZRV_MAIN_THREAD_ONLY = 0;
  void StartLauncher(TList<TKestroneTestModeLauncher*>& list,
                     const TRunAsInfo& info) ZRV_REQUIRES_MAIN_THREAD;
  void CloseChannels() ZRV_REQUIRES_MAIN_THREAD;
  [[noreturn]] static void EndAfterUncaught(const std::exception_ptr& failure);
  void ReleaseBroadcastList() ZRV_REQUIRES_MAIN_THREAD;
  // Drops the blocks whose notifier has ended and, when `replacedId` is given, the block of that
  // id; one trace line each.
  void DropStaleBroadcastItems(const std::uint32_t* replacedId) ZRV_REQUIRES_MAIN_THREAD;
};

// The single instance, created at start-up and freed at shutdown.
extern TDM* DM;

}  // namespace zrv
