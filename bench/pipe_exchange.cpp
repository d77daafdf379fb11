/*
 * Each exchange sets up its pipe and peer threads in its constructor, so that a Step costs only
 * the messages and the handover between threads. Step calls TStepper::Go to release the peer
 * thread, does the main thread's share of the work, and returns from WaitDone once the peer has
 * counted the step as finished. Peer threads do blocking raw I/O and report trouble through a
 * shared atomic flag, which Failed returns and nothing clears. Destructors stop the stepper before
 * joining, because a peer between steps sleeps in NextStep.
 */
#include "bench/pipe_exchange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "platform/app/app.h"
#include "platform/os/user.h"
#include "platform/pipes/pipes.h"
#include "tests/support/raw_peer.h"

namespace zrv::bench {

namespace {

using test::TRawEnd;
using test::TRawServer;

// A server's next client, from a peer thread; nullptr when there is no server.
std::unique_ptr<TRawEnd> AcceptOn(TRawServer* server) {
  // A listener that could not be created arrives here as null and ends as a failed exchange
  // instead of a null dereference.
  return server != nullptr ? server->AcceptBlocking() : nullptr;
}

// A step handed to a peer thread; the main thread keeps its message loop running until the
// peer reports the step done.
class TStepper {
 public:
  void Go() {
    {
      std::lock_guard lock(mutex_);
      ++asked_;
    }
    changed_.notify_all();
  }
  // Main thread: runs the message loop until the peer finished the step asked last.
  void WaitDone() {
    // Reading asked_ without the lock is fine here because only Go changes it, on this same
    // thread. After the third Go, asked_ is 3 and the loop runs until done_ goes from 2 to 3.
    TApplication& app = Application();
    for (;;) {
      app.ProcessMessages();
      if (done_.load() == asked_) return;
      app.WaitForRequest(std::chrono::milliseconds(10));
    }
  }
  // Peer thread: waits for the next step; false when told to stop.
  bool NextStep() {
    std::unique_lock lock(mutex_);
    // Comparing counters keeps a Go that came before this wait: asked_ 1 against taken_ 0 passes
    // at once, although the notification is long gone.
    changed_.wait(lock, [&] { return asked_ > taken_ || stop_; });
    // Stop wins over a step still pending, which is then neither taken nor reported.
    if (stop_) return false;
    ++taken_;
    return true;
  }
  void StepDone() {
    // Count first, then wake: a main thread woken earlier could find the old count and go back to
    // waiting.
    done_.fetch_add(1);
    Application().Wake();
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long asked_ = 0;
  long taken_ = 0;
  // Atomic because the main thread polls it without taking mutex_.
  std::atomic<long> done_{0};
  bool stop_ = false;
};

// A raw client thread: each step sends a request and waits for the whole reply.
void RoundTrips(const std::string& name, TStepper& stepper, std::atomic<bool>& failed) {
  std::unique_ptr<TRawEnd> end = test::RawConnectBlocking(name);
  // The thread carries on without a connection and still answers every step; leaving here would
  // keep WaitDone looping forever.
  if (!end) failed = true;
  std::vector<std::uint8_t> request(kRequestSize, 1);
  std::vector<std::uint8_t> reply(65536);
  while (stepper.NextStep()) {
    if (!end || !end->SendBlocking(request.data(), request.size()) ||
        end->ReceiveBlocking(reply) != static_cast<long>(kReplySize)) {
      failed = true;
    }
    stepper.StepDone();
  }
}

// A raw reader thread: each step reads kBurst whole messages.
void ReadOrders(TRawServer* listener, TStepper& stepper, std::atomic<bool>& failed) {
  std::unique_ptr<TRawEnd> end = AcceptOn(listener);
  if (!end) failed = true;
  std::vector<std::uint8_t> buffer(65536);
  while (stepper.NextStep()) {
    // Without a connection the reads are skipped, but the step is still reported done.
    for (int i = 0; i < kBurst && end; ++i) {
      if (end->ReceiveBlocking(buffer) != static_cast<long>(kOrderSize)) failed = true;
    }
    stepper.StepDone();
  }
}

class TServerRoundTripOurs final : public TExchange {
 public:
  TServerRoundTripOurs() : name_(UniqueName("zrv_bench_rt")), reply_(kReplySize, 2) {
    server_.SetPipeName(name_);
    // Broadcast addresses whoever is connected; with the single client thread started below, each
    // request gets one reply.
    server_.OnPipeMessage = [this](void* sender, std::uint32_t, TStream&) {
      static_cast<TPipeServer*>(sender)->Broadcast(reply_.data(), reply_.size());
    };
    // The server is activated before the client thread starts connecting to its name.
    server_.SetActive(true);
    client_ = std::thread(RoundTrips, name_, std::ref(stepper_), std::ref(failed_));
  }
  ~TServerRoundTripOurs() override {
    stepper_.Stop();
    client_.join();
    server_.SetActive(false);
  }
  void Step() override {
    stepper_.Go();
    stepper_.WaitDone();
  }
  bool Failed() const override { return failed_; }

 private:
  std::string name_;
  std::vector<std::uint8_t> reply_;
  TPipeServer server_;
  TStepper stepper_;
  std::atomic<bool> failed_{false};
  std::thread client_;
};

class TServerRoundTripRaw final : public TExchange {
 public:
  TServerRoundTripRaw()
      : name_(UniqueName("zrv_bench_rtraw")), listener_(TRawServer::CreateBlocking(name_)) {
    // This thread is not stepped: it answers requests as they arrive, and only the client thread
    // follows stepper_.
    server_ = std::thread([this] {
      std::unique_ptr<TRawEnd> end = AcceptOn(listener_.get());
      std::vector<std::uint8_t> request(65536);
      std::vector<std::uint8_t> reply(kReplySize, 2);
      while (end && end->ReceiveBlocking(request) == static_cast<long>(kRequestSize)) {
        if (!end->SendBlocking(reply.data(), reply.size())) break;
      }
    });
    client_ = std::thread(RoundTrips, name_, std::ref(stepper_), std::ref(failed_));
  }
  ~TServerRoundTripRaw() override {
    stepper_.Stop();
    client_.join();  // closing the client ends the server thread's loop
    server_.join();
  }
  void Step() override {
    stepper_.Go();
    stepper_.WaitDone();
  }
  bool Failed() const override { return failed_; }

 private:
  std::string name_;
  std::unique_ptr<TRawServer> listener_;
  TStepper stepper_;
  std::atomic<bool> failed_{false};
  std::thread server_;
  std::thread client_;
};

class TClientThroughputOurs final : public TExchange {
 public:
  TClientThroughputOurs()
      : name_(UniqueName("zrv_bench_tp")),
        listener_(TRawServer::CreateBlocking(name_)),
        order_(kOrderSize, 3) {
    // The reader borrows listener_, so the destructor has to join it before the members go.
    reader_ = std::thread(ReadOrders, listener_.get(), std::ref(stepper_), std::ref(failed_));
    client_.SetPipeName(name_);
    // The listener lives in this same process, hence the current user as its account.
    client_.SetServerAccount(os::UserName());
    if (!client_.Connect(5000)) failed_ = true;
  }
  ~TClientThroughputOurs() override {
    client_.Disconnect(true);
    stepper_.Stop();
    reader_.join();
  }
  void Step() override {
    stepper_.Go();
    for (int i = 0; i < kBurst; ++i) client_.Write(order_.data(), order_.size());
    stepper_.WaitDone();
  }
  bool Failed() const override { return failed_; }

 private:
  std::string name_;
  std::unique_ptr<TRawServer> listener_;
  std::vector<std::uint8_t> order_;
  TStepper stepper_;
  std::atomic<bool> failed_{false};
  std::thread reader_;
  TPipeClient client_;
};

class TClientThroughputRaw final : public TExchange {
 public:
  TClientThroughputRaw()
      : name_(UniqueName("zrv_bench_tpraw")),
        listener_(TRawServer::CreateBlocking(name_)),
        order_(kOrderSize, 3) {
    reader_ = std::thread(ReadOrders, listener_.get(), std::ref(stepper_), std::ref(failed_));
    end_ = test::RawConnectBlocking(name_);
    if (!end_) failed_ = true;
  }
  ~TClientThroughputRaw() override {
    end_.reset();
    stepper_.Stop();
    reader_.join();
  }
  void Step() override {
    // The reader must be released before the sends: a burst is 64 x 17669 = 1130816 bytes, and a
    // blocking send into a full pipe would wait for a reader still asleep in NextStep.
    stepper_.Go();
    for (int i = 0; i < kBurst && end_; ++i) end_->SendBlocking(order_.data(), order_.size());
    stepper_.WaitDone();
  }
  bool Failed() const override { return failed_; }

 private:
  std::string name_;
  std::unique_ptr<TRawServer> listener_;
  std::vector<std::uint8_t> order_;
  TStepper stepper_;
  std::atomic<bool> failed_{false};
  std::thread reader_;
  std::unique_ptr<TRawEnd> end_;
};

}  // namespace

// The result is never null; a setup that went wrong shows only through Failed.
std::unique_ptr<TExchange> MakeServerRoundTrip(bool ours) {
  if (ours) return std::make_unique<TServerRoundTripOurs>();
  return std::make_unique<TServerRoundTripRaw>();
}

std::unique_ptr<TExchange> MakeClientThroughput(bool ours) {
  if (ours) return std::make_unique<TClientThroughputOurs>();
  return std::make_unique<TClientThroughputRaw>();
}

}  // namespace zrv::bench
