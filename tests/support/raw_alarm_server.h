// A raw server of the per-user alarm pipe, for testing the notifier without the agent: the raw
// peers (raw_peer.h) speaking the alarm exchange. Main thread only; the client stays connected
// until this goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orders/records.h"
#include "tests/support/raw_peer.h"

namespace zrv::test {

class TRawAlarmServer {
 public:
  // Serves `pipeName` from now on; null when it cannot. `blocks` are sent to the one client
  // after its request: each block whose LauncherId is 0 with the requested id stamped in, the
  // others unchanged.
  static std::unique_ptr<TRawAlarmServer> Start(const std::string& pipeName,
                                                std::vector<TMessage> blocks) {
    auto server = TRawServer::Create(pipeName);
    if (server == nullptr) return nullptr;
    return std::unique_ptr<TRawAlarmServer>(
        new TRawAlarmServer(std::move(server), std::move(blocks)));
  }

  // Takes the client, reads its 4-byte request and answers it, each wait within `limit`. False
  // when no client or no request came. `launcherId`: the id the client asked for.
  bool WaitRequest(std::uint32_t& launcherId, std::chrono::milliseconds limit = kWaitLimit) {
    client_ = server_->Accept(limit);
    if (client_ == nullptr) return false;
    std::optional<TMessage> request = client_->Receive(limit);
    if (!request) return false;
    launcherId = DecodeAlarmRequest(request->data(), request->size());
    for (TMessage& bytes : blocks_) {
      TAlarmBlock block;
      if (DecodeAlarmBlock(bytes.data(), bytes.size(), block) && LauncherIdOf(block) == 0) {
        SetLauncherId(block, launcherId);
        bytes = EncodeAlarmBlock(block);
      }
      if (!client_->Send(bytes)) return false;
    }
    return true;
  }

 private:
  TRawAlarmServer(std::unique_ptr<TRawServer> server, std::vector<TMessage> blocks)
      : server_(std::move(server)), blocks_(std::move(blocks)) {}

  std::unique_ptr<TRawServer> server_;
  std::unique_ptr<TRawEnd> client_;
  std::vector<TMessage> blocks_;
};

}  // namespace zrv::test
