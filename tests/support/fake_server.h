// A fake RunAs server for the tests and the benchmarks: its two pipes, "ZRV_RunAs" and
// "ZRV_AgentControl", served at the server's place (Linux: in $ZRV_RUNAS_DIR, which the test
// support gives each test process of its own) in the calling process with our pipe components,
// admitting only this process's account; the agent under test or measurement connects to them.
// Their events reach this process's main thread, which must keep processing messages (PumpUntil /
// PumpFor) while an agent is connected.
// Owner and thread: the main thread. The pipes are served from construction until Stop or the
// destructor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orders/pipe_names.h"
#include "platform/pipes/pipes.h"

namespace zrv::test {

class TFakeRunAsServer {
 public:
  TFakeRunAsServer() : runAs_(Timings()), control_(Timings()) {
    runAs_.SetPipeName(kRunAsPipe);
    runAs_.SetPlace(TPipePlace::Server);
    runAs_.OnPipeMessage = [this](void*, std::uint32_t, TStream& s) {
      received.push_back(std::string(s.Bytes().begin(), s.Bytes().end()));
    };
    control_.SetPipeName(kAgentControlPipe);
    control_.SetPlace(TPipePlace::Server);
    // As a real RunAs server, it trusts its agents to read its bursts of orders: no bound.
    runAs_.SetMaxQueuedBytes(SIZE_MAX);
    control_.SetMaxQueuedBytes(SIZE_MAX);
    Start();
  }
  ~TFakeRunAsServer() { Stop(); }
  TFakeRunAsServer(const TFakeRunAsServer&) = delete;
  TFakeRunAsServer& operator=(const TFakeRunAsServer&) = delete;

  void Start() {
    runAs_.SetActive(true);
    control_.SetActive(true);
  }
  // Closes both pipes and every connection (an agent sees its server go).
  void Stop() {
    runAs_.SetActive(false);
    control_.SetActive(false);
  }
  // Closes one pipe and serves it again (its agent's connection drops; the other pipe stays).
  void RestartRunAs() {
    runAs_.SetActive(false);
    runAs_.SetActive(true);
  }
  void RestartControl() {
    control_.SetActive(false);
    control_.SetActive(true);
  }
  int RunAsClients() const { return runAs_.ClientCount(); }
  int ControlClients() const { return control_.ClientCount(); }
  bool BothConnected() const { return RunAsClients() > 0 && ControlClients() > 0; }
  bool NoneConnected() const { return RunAsClients() == 0 && ControlClients() == 0; }
  // A launch order (or any bytes) to every client of "ZRV_RunAs".
  void SendOrder(const std::vector<std::uint8_t>& bytes) {
    runAs_.Broadcast(bytes.data(), bytes.size());
  }
  // Any bytes to every client of "ZRV_AgentControl".
  void SendControl(const std::vector<std::uint8_t>& bytes) {
    control_.Broadcast(bytes.data(), bytes.size());
  }
  // The exit order on the control channel.
  void SendExit() { SendControl({0}); }

  // Every message received on "ZRV_RunAs" (the agents' identities), in order.
  std::vector<std::string> received;

 private:
  static TPipeTimings Timings() {
    TPipeTimings timings;
    timings.deactivateWaitMs = 2000;
    return timings;
  }
  TPipeServer runAs_;
  TPipeServer control_;
};

}  // namespace zrv::test
