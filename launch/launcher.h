// TKestroneTestModeLauncher: one thread per launch order. In notifier mode it starts
// Kestrone.exe from the agent's directory with its launcher id, waits until the notifier is ready
// for input (killing and restarting it when it is not), then has its alarm block registered for
// hand-over. In command mode it runs the order's command line, retrying until it starts. Either
// way it ends by setting Done.
//
// Owner: the hub (TDM, a TLauncherOwner) that creates it; freed on the main thread, never by
// itself. The main thread fills Info and Alarm before Start and reads Done afterwards; the body
// touches only its own members and hands main-thread work over by Synchronize.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "launch/launcher_owner.h"
#include "launch/settings.h"
#include "orders/records.h"
#include "platform/app/thread.h"
#include "platform/base/mutex.h"
#include "platform/os/process.h"

namespace zrv {

class TKestroneTestModeLauncher : public TThread {
 public:
  // `owner` must outlive the launcher.
  TKestroneTestModeLauncher(TLauncherOwner& owner, TLauncherSettings settings);
  ~TKestroneTestModeLauncher() override;

  TRunAsInfo Info{};
  TAlarmBlock Alarm{};
  std::atomic<bool> Done{false};
  // A watch on the notifier this launcher saw ready: set by the body just before it asks for
  // RegisterBroadcastItem, which takes it (on the main thread, while the body waits). Null
  // otherwise.
  std::unique_ptr<os::TProcessWatch> Notifier;

  // The switches of the notifier's command line for this launcher's order.
  std::string SwitchText() const;
  // Why the last attempt to start the notifier failed ("Kestrone.exe: " + the system's reason);
  // "" before the first attempt and after one that started it. Any thread.
  std::string NotifierStartFailure() const;

 protected:
  void Execute() override;

 private:
  void RunNotifier();
  void RunCommandLine();
  void PumpMessages();
  void MarkLauncherDone();
  // Keeps `reason` for NotifierStartFailure; a change wakes the main thread, which reports it.
  void NoteStartFailure(const std::string& reason);

  TLauncherOwner& owner_;
  TLauncherSettings settings_;
  mutable TMutex failureMutex_;
  std::string startFailure_ ZRV_GUARDED_BY(failureMutex_);
};

}  // namespace zrv
