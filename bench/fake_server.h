// The RunAs server's two pipes, "ZRV_RunAs" and "ZRV_AgentControl", served in the benchmark
// process: the agent under measurement connects to them. Their events reach this process's main
// thread, which must keep processing messages (PumpUntil / PumpFor) while an agent is connected.
// Owner: the benchmark's main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pipes/pipes.h"

namespace zrv::bench {

inline constexpr char kRunAsPipe[] = "ZRV_RunAs";
inline constexpr char kControlPipe[] = "ZRV_AgentControl";

class TFakeRunAsServer {
 public:
  TFakeRunAsServer() : runAs_(Timings()), control_(Timings()) {
    runAs_.SetPipeName(kRunAsPipe);
    control_.SetPipeName(kControlPipe);
    runAs_.SetActive(true);
    control_.SetActive(true);
  }
  ~TFakeRunAsServer() {
    runAs_.SetActive(false);
    control_.SetActive(false);
  }
  TFakeRunAsServer(const TFakeRunAsServer&) = delete;
  TFakeRunAsServer& operator=(const TFakeRunAsServer&) = delete;
  int RunAsClients() const { return runAs_.ClientCount(); }
  int ControlClients() const { return control_.ClientCount(); }
  void SendOrder(const std::vector<std::uint8_t>& order) {
    runAs_.Broadcast(order.data(), order.size());
  }
  // The exit order on the control channel.
  void SendExit() {
    const std::uint8_t exitOrder = 0;
    control_.Broadcast(&exitOrder, 1);
  }

 private:
  static TPipeTimings Timings() {
    TPipeTimings timings;
    timings.deactivateWaitMs = 2000;
    return timings;
  }
  TPipeServer runAs_;
  TPipeServer control_;
};

}  // namespace zrv::bench
