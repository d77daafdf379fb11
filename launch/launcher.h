// TKestroneTestModeLauncher: one thread per launch order. In notifier mode it starts
// Kestrone.exe from the agent's directory with its launcher id, waits until the notifier is ready
// for input (killing and restarting it when it is not), then has its alarm block registered for
// hand-over. In command mode it runs the order's command line, retrying until it starts. Either
// way it ends by setting Done.
//
// Owner: the hub (TDM, a TLauncherOwner) that creates it; freed on the main thread, never by
// itself. The main thread fills Info and Alarm before Start and reads Done afterwards; the body
// touches only its own members and hands main-thread work over by Synchronize.
//
// Thread contracts, checked by the thread-safety analysis: what only the body touches is
// ZRV_GUARDED_BY(role_), the body's own thread (platform/base/thread_role.h), and what only it may
// call ZRV_REQUIRES(role_); Alarm is the main thread's alone; what crosses between the body and
// other threads while both run (Notifier, the start failure) is ZRV_GUARDED_BY(mutex_); Done is
// atomic. Info is written before Start only and read by the body after it: the thread's start
// orders the two, which the analysis cannot express, so Info carries no annotation.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "launch/launcher_owner.h"
#include "launch/settings.h"
#include "orders/records.h"
#include "platform/app/main_thread.h"
#include "platform/app/thread.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_role.h"
#include "platform/os/process.h"

namespace zrv {

class TKestroneTestModeLauncher : public TThread {
 public:
  // `owner` must outlive the launcher.
  TKestroneTestModeLauncher(TLauncherOwner& owner, TLauncherSettings settings);
  ~TKestroneTestModeLauncher() override;

  // The order: filled in by the main thread before Start, only read afterwards.
  TRunAsInfo Info{};
  // The alarm block of an alarm order: set before Start; the hub stamps and copies it when the
  // body hands it over (RegisterBroadcastItem, on the main thread). The body never reads it.
  TAlarmBlock Alarm ZRV_MAIN_THREAD_ONLY{};
  std::atomic<bool> Done{false};
  // A watch on the notifier this launcher saw ready: set by the body just before it asks for
  // RegisterBroadcastItem, which takes it (TakeNotifier, on the main thread, while the body
  // waits). Null otherwise.
  std::unique_ptr<os::TProcessWatch> Notifier ZRV_GUARDED_BY(mutex_);

  // Any thread.
  std::unique_ptr<os::TProcessWatch> TakeNotifier() ZRV_EXCLUDES(mutex_);

  // The switches of the notifier's command line for this launcher's order. Any thread.
  std::string SwitchText() const;
  // Why the last attempt to start the notifier failed ("Kestrone.exe: " + the system's reason);
  // "" before the first attempt and after one that started it. Any thread.
  std::string NotifierStartFailure() const ZRV_EXCLUDES(mutex_);

 protected:
  // The body's entry: asserts role_.
  void Execute() override;

 private:
  void RunNotifier() ZRV_REQUIRES(role_);
  void RunCommandLine() ZRV_REQUIRES(role_);
  void PumpMessages() ZRV_REQUIRES(role_);
  void MarkLauncherDone() ZRV_REQUIRES(role_);
  // Keeps `reason` for NotifierStartFailure; a change wakes the main thread, which reports it.
  void NoteStartFailure(const std::string& reason) ZRV_REQUIRES(role_) ZRV_EXCLUDES(mutex_);

  TLauncherOwner& owner_;
  TThreadRole role_;  // the body's own thread
  TLauncherSettings settings_ ZRV_GUARDED_BY(role_);
  mutable TMutex mutex_;
  std::string startFailure_ ZRV_GUARDED_BY(mutex_);
};

}  // namespace zrv
