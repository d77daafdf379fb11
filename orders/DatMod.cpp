#include "orders/DatMod.h"

#include <cstring>
#include <string>
#include <vector>

#include "launch/launcher.h"
#include "orders/pipe_names.h"
#include "orders/trace.h"
#include "platform/app/app.h"
#include "platform/app/exception.h"
#include "platform/app/main_thread.h"
#include "platform/os/idle.h"

namespace zrv {

TDM* DM = nullptr;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

TDM::TDM()
    : RunAsClient(std::make_unique<TPipeClient>()),
      AlarmTestPipeIA(std::make_unique<TPipeServer>()),
      AgentControlClient(std::make_unique<TPipeClient>()),
      exitProcess_([] { TApplication::ExitNow(0); }),
      resetIdleTimers_([] { os::ResetIdleTimers(); }),
      runLauncher_([](TKestroneTestModeLauncher& launcher) { launcher.Start(); }) {
  // The stored form.
  RunAsClient->SetPipeName(kRunAsPipe);
  RunAsClient->SetPlace(TPipePlace::Server);
  RunAsClient->SetServerName(".");
  RunAsClient->OnPipeMessage = [this](void* s, std::uint32_t p, TStream& m) {
    RunAsClientPipeMessage(s, p, m);
  };
  AlarmTestPipeIA->SetPipeName("ZRV_AlarmTestIA");
  AlarmTestPipeIA->OnPipeMessage = [this](void* s, std::uint32_t p, TStream& m) {
    AlarmTestPipeIAPipeMessage(s, p, m);
  };
  AgentControlClient->SetPipeName(kAgentControlPipe);
  AgentControlClient->SetPlace(TPipePlace::Server);
  AgentControlClient->SetServerName(".");
  AgentControlClient->OnPipeMessage = [this](void* s, std::uint32_t p, TStream& m) {
    AgentControlClientPipeMessage(s, p, m);
  };
  try {
    DataModuleCreate();
  } catch (const std::exception& e) {
    Application().ShowCreateError(e);
  }
}

TDM::~TDM() {
  // The server's deactivation runs handlers and other main-thread work, which may throw. Nothing
  // may leave a destructor: the hub is still taken down whole, and then the agent ends as after
  // any uncaught error.
  std::exception_ptr closeFailure;
  try {
    CloseChannels();
  } catch (...) {
    closeFailure = std::current_exception();
  }
  // DM may already be cleared here (the program clears it before freeing the hub): the handler
  // is this hub's own, not reached through DM.
  try {
    DataModuleDestroy();
  } catch (const std::exception& e) {
    ApplicationException(e);
  } catch (...) {
    ApplicationException(Exception("Unknown exception"));
  }
  ReleaseBroadcastList();  // what a failed DataModuleDestroy left
  // No channel event may reach the handlers once the lists are gone.
  RunAsClient->OnPipeMessage = nullptr;
  AlarmTestPipeIA->OnPipeMessage = nullptr;
  AgentControlClient->OnPipeMessage = nullptr;
  AgentControlClient.reset();
  AlarmTestPipeIA.reset();
  RunAsClient.reset();
  if (closeFailure) EndAfterUncaught(closeFailure);
}

void TDM::EndAfterUncaught(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    Application().ShowException(e);
  } catch (...) {
    Application().ShowException(Exception("Unknown exception"));
  }
  TApplication::ExitNow(1);
}

void TDM::CloseChannels() {
  RunAsClient->Disconnect(false);
  AgentControlClient->Disconnect(false);
  AlarmTestPipeIA->SetActive(false);
}

void TDM::DataModuleCreate() {
  ZRV_ASSERT_MAIN_THREAD();
  LauncherList = std::make_unique<TThreadList<TKestroneTestModeLauncher*>>();
  BroadcastList = std::make_unique<TList<TBroadcastItem*>>();
}

void TDM::DataModuleDestroy() {
  ZRV_ASSERT_MAIN_THREAD();
  TerminateLaunchers();
  ReleaseBroadcastList();
}

void TDM::ReleaseBroadcastList() {
  if (!BroadcastList) return;
  for (std::size_t i = 0; i < BroadcastList->Count(); ++i) delete (*BroadcastList)[i];
  BroadcastList.reset();
}

void TDM::TerminateLaunchers() {
  ZRV_ASSERT_MAIN_THREAD();
  if (!LauncherList) return;
  {
    TListLock lock(*LauncherList);
    TList<TKestroneTestModeLauncher*>& list = lock.Items();
    // Nested entry N4 (docs/architecture.md, "Where handlers run nested").
    // Newest first. Each entry leaves the list before the wait for its thread: a launch order
    // handled nested inside that wait (a launcher's PumpMessages) can then neither free it again
    // nor shift the walk; a launcher such an order adds is stopped here as well.
    while (list.Count() > 0) {
      std::size_t last = list.Count() - 1;
      TKestroneTestModeLauncher* launcher = list[last];
      list.Delete(last);
      ++launcherListEdits_;
      std::uint32_t id = launcher->ThreadID();
      launcher->Terminate();
      launcher->WaitFor();
      delete launcher;
      Trace("Launcher " + std::to_string(id) + " terminated and freed. (");
    }
  }
  LauncherList.reset();
}

TDM::TLauncherStatus TDM::LauncherStatus() {
  ZRV_ASSERT_MAIN_THREAD();
  TLauncherStatus status;
  if (!LauncherList) return status;
  TListLock lock(*LauncherList);
  TList<TKestroneTestModeLauncher*>& launchers = lock.Items();
  for (std::size_t i = 0; i < launchers.Count(); ++i) {
    if (launchers[i]->Done.load()) continue;
    ++status.running;
    if (status.notifierStartFailure.empty()) {
      status.notifierStartFailure = launchers[i]->NotifierStartFailure();
    }
  }
  return status;
}

void TDM::ApplicationException(const std::exception& e) {
  Trace(std::string(" Application Error: ") + e.what() + " (");
}

void TDM::AgentControlClientPipeMessage(void* /*sender*/, std::uint32_t /*pipe*/, TStream& stream) {
  ZRV_ASSERT_MAIN_THREAD();
  if (stream.Size() == 0) return;
  std::vector<std::uint8_t> buffer(kControlBufferSize, 0);
  stream.Read(buffer.data(), buffer.size());  // only the first byte matters
  if (buffer[0] != 0) return;
  Trace("Received an order to exit via AGENT_CONTROL_PIPE. Exiting. (");
  exitProcess_();
}

void TDM::RunAsClientPipeMessage(void* /*sender*/, std::uint32_t /*pipe*/, TStream& stream) {
  ZRV_ASSERT_MAIN_THREAD();
  if (stream.Size() == 0) return;
  try {
    std::vector<std::uint8_t> buffer(kOrderBufferSize, 0);
    std::size_t count = stream.Read(buffer.data(), buffer.size());
    TRunAsInfo info = DecodeRunAsInfo(buffer.data(), count);
    if (!LauncherList) throw Exception("The launcher list does not exist");
    TListLock lock(*LauncherList);
    ReapFinishedLaunchers(lock.Items());
    StartLauncher(lock.Items(), info);
  } catch (const std::exception& e) {
    Trace(std::string(e.what()) + " - Could not fetch RunAs info from pipe (");
  }
  resetIdleTimers_();
}

void TDM::ReapFinishedLaunchers(TList<TKestroneTestModeLauncher*>& list) {
  // Nested entry N5 (docs/architecture.md, "Where handlers run nested"), guarded by the edit count.
  // The entries present now, newest first. Freeing a launcher waits for its thread, and inside
  // that wait another launch order may be handled on this same thread and reap or add entries:
  // each candidate is therefore looked up again, and leaves the list before it is freed.
  // Until such an order has changed the list, every candidate is still listed (and alive): only
  // then is each one looked up, so that a long list costs one pass, not one pass per entry.
  std::vector<TKestroneTestModeLauncher*> candidates;
  for (std::size_t i = list.Count(); i > 0; --i) candidates.push_back(list[i - 1]);
  std::uint64_t ownEdits = launcherListEdits_;
  for (TKestroneTestModeLauncher* launcher : candidates) {
    if (launcherListEdits_ != ownEdits && list.IndexOf(launcher) < 0) continue;
    if (!launcher->Done.load()) continue;
    list.Remove(launcher);
    ownEdits = ++launcherListEdits_;
    std::uint32_t id = launcher->ThreadID();
    delete launcher;
    Trace("A reference to terminated launcher " + std::to_string(id) + " was removed. (");
  }
}

void TDM::StartLauncher(TList<TKestroneTestModeLauncher*>& list, const TRunAsInfo& info) {
  std::unique_ptr<TAlarmBlock> alarm;
  if (HasAlarm(info)) {
    alarm = std::make_unique<TAlarmBlock>(MakeAlarmBlock(info));
    Trace("Got RunAs message for alarm " + Quoted(AlarmNameText(*alarm)) + " (");
  }
  auto launcher = std::make_unique<TKestroneTestModeLauncher>(*this, LauncherSettings);
  if (alarm) launcher->Alarm = *alarm;
  launcher->Info = info;
  Trace("New launcher " + std::to_string(launcher->ThreadID()) + " started. (");
  runLauncher_(*launcher);
  try {
    list.Add(launcher.get());
  } catch (...) {
    // Unlisted, nothing would ever stop it, and freeing it waits for its end: stop it first.
    launcher->Terminate();
    throw;
  }
  ++launcherListEdits_;
  static_cast<void>(launcher.release());  // owned by the list from here on
}

void TDM::RegisterBroadcastItem(TKestroneTestModeLauncher& launcher) {
  ZRV_ASSERT_MAIN_THREAD();
  if (!BroadcastList) throw Exception("The broadcast list does not exist");
  SetLauncherId(launcher.Alarm, launcher.ThreadID());
  auto item = std::make_unique<TBroadcastItem>();
  item->ThreadID = launcher.ThreadID();
  item->Size = kAlarmBlockSize;
  std::memcpy(item->Data, &launcher.Alarm, kAlarmBlockSize);
  item->Notifier = launcher.TakeNotifier();
  DropStaleBroadcastItems(&item->ThreadID);
  BroadcastList->Add(item.get());
  static_cast<void>(item.release());  // owned by the list from here on
  Trace("Alarm " + Quoted(AlarmNameText(launcher.Alarm)) + " added to BroadcastList (");
}

void TDM::DropStaleBroadcastItems(const std::uint32_t* replacedId) {
  TList<TBroadcastItem*>& items = *BroadcastList;
  for (std::size_t i = 0; i < items.Count();) {
    TBroadcastItem* item = items[i];
    const std::string id = "BroadcastItem with ThreadID = " + std::to_string(item->ThreadID);
    if (replacedId != nullptr && item->ThreadID == *replacedId) {
      Trace(id + " replaced by a newer one. (");
    } else if (item->Notifier && item->Notifier->Ended()) {
      Trace(id + " dropped: its notifier has ended. (");
    } else {
      ++i;
      continue;
    }
    items.Delete(i);
    delete item;
  }
}

void TDM::AlarmTestPipeIAPipeMessage(void* /*sender*/, std::uint32_t /*pipe*/, TStream& stream) {
  ZRV_ASSERT_MAIN_THREAD();
  if (stream.Size() == 0) {
    Trace("Got no ThreadID from Kestrone. Don't know which BroadcastItem to send.  (");
    return;
  }
  std::vector<std::uint8_t> buffer(kOrderBufferSize, 0);
  std::size_t count = stream.Read(buffer.data(), buffer.size());
  std::uint32_t id = DecodeAlarmRequest(buffer.data(), count);
  if (!BroadcastList) throw Exception("The broadcast list does not exist");
  // A block whose notifier has ended is not sent: the asker is a newer notifier that the system
  // gave the same launcher id.
  DropStaleBroadcastItems(nullptr);
  TList<TBroadcastItem*>& items = *BroadcastList;
  for (std::size_t i = 0; i < items.Count(); ++i) {
    TBroadcastItem* item = items[i];
    if (item->ThreadID != id) continue;
    AlarmTestPipeIA->Broadcast(item->Data, item->Size);
    Trace("Finished broadcasting by launcher " + std::to_string(id) + " (");
    items.Delete(i);
    delete item;
    Trace("BroadcastItem with ThreadID = " + std::to_string(id) + " removed. (");
    return;
  }
}

}  // namespace zrv
