// TPipeServer and TPipeClient against the same exchange over the system's own pipe calls, in one
// run. The main thread's loop is driven directly: ProcessMessages, then WaitForRequest until the
// peer thread reports (no fixed sleep).
//
//   BM_ServerRoundTrip/ours  a 4-byte request from a raw client thread, answered by the server's
//                            handler with a 2312-byte Broadcast
//   BM_ServerRoundTrip/raw   the same request answered by a raw server thread
//   BM_ClientThroughput/ours 17669-byte messages written with TPipeClient::Write to a raw reader
//   BM_ClientThroughput/raw  the same messages written with plain calls
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/app.h"
#include "platform/os/os.h"
#include "platform/pipes/pipes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace zrv {
namespace {

constexpr std::size_t kRequest = 4;
constexpr std::size_t kReply = 2312;
constexpr std::size_t kOrder = 17669;
constexpr int kBurst = 64;  // messages per throughput iteration

std::string BenchName(const char* what) {
  static int counter = 0;
  return "zrv_bench_" + std::string(what) + std::to_string(++counter) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// Blocking raw pipe ends for the peer threads (and the raw baselines).
#ifdef _WIN32
class TRawEnd {
 public:
  explicit TRawEnd(HANDLE h) : h_(h) {}
  ~TRawEnd() { CloseHandle(h_); }
  bool Send(const void* data, std::size_t size) {
    DWORD written = 0;
    return WriteFile(h_, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  }
  // One whole message into `buffer`; its size, or -1.
  long Receive(std::vector<std::uint8_t>& buffer) {
    DWORD got = 0;
    std::size_t total = 0;
    for (;;) {
      BOOL whole = ReadFile(h_, buffer.data() + total, static_cast<DWORD>(buffer.size() - total),
                            &got, nullptr);
      total += got;
      if (whole) return static_cast<long>(total);
      if (GetLastError() != ERROR_MORE_DATA) return -1;
      buffer.resize(buffer.size() * 2);
    }
  }

 private:
  HANDLE h_;
};

std::string PipePath(const std::string& name) { return "\\\\.\\pipe\\" + name; }

std::unique_ptr<TRawEnd> RawConnect(const std::string& name) {
  for (int i = 0; i < 5000; ++i) {
    HANDLE h = CreateFileA(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
      return std::make_unique<TRawEnd>(h);
    }
    Sleep(1);
  }
  return nullptr;
}

class TRawListener {
 public:
  explicit TRawListener(const std::string& name)
      : h_(CreateNamedPipeA(PipePath(name).c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536,
                            0, nullptr)) {}
  std::unique_ptr<TRawEnd> Accept() {
    if (!ConnectNamedPipe(h_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return nullptr;
    return std::make_unique<TRawEnd>(h_);
  }

 private:
  HANDLE h_;
};
#else
class TRawEnd {
 public:
  explicit TRawEnd(int fd) : fd_(fd) {}
  ~TRawEnd() { close(fd_); }
  bool Send(const void* data, std::size_t size) {
    return send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  long Receive(std::vector<std::uint8_t>& buffer) {
    return static_cast<long>(recv(fd_, buffer.data(), buffer.size(), 0));
  }

 private:
  int fd_;
};

socklen_t Address(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::unique_ptr<TRawEnd> RawConnect(const std::string& name) {
  sockaddr_un address;
  socklen_t length = Address(name, address);
  for (int i = 0; i < 5000; ++i) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      return std::make_unique<TRawEnd>(fd);
    }
    close(fd);
    usleep(1000);
  }
  return nullptr;
}

class TRawListener {
 public:
  explicit TRawListener(const std::string& name)
      : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un address;
    socklen_t length = Address(name, address);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    listen(fd_, 8);
  }
  ~TRawListener() { close(fd_); }
  std::unique_ptr<TRawEnd> Accept() {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? std::make_unique<TRawEnd>(fd) : nullptr;
  }

 private:
  int fd_;
};
#endif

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
    changed_.wait(lock, [&] { return asked_ > taken_ || stop_; });
    if (stop_) return false;
    ++taken_;
    return true;
  }
  void StepDone() {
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
  std::atomic<long> done_{0};
  bool stop_ = false;
};

// A raw client thread: each step sends a request and waits for the whole reply.
void RoundTrips(const std::string& name, TStepper& stepper, std::atomic<bool>& failed) {
  auto end = RawConnect(name);
  if (!end) failed = true;
  std::vector<std::uint8_t> request(kRequest, 1);
  std::vector<std::uint8_t> reply(65536);
  while (stepper.NextStep()) {
    if (!end || !end->Send(request.data(), request.size()) ||
        end->Receive(reply) != static_cast<long>(kReply)) {
      failed = true;
    }
    stepper.StepDone();
  }
}

void BM_ServerRoundTrip_Ours(benchmark::State& state) {
  std::string name = BenchName("rt");
  TPipeServer server;
  server.SetPipeName(name);
  std::vector<std::uint8_t> reply(kReply, 2);
  server.OnPipeMessage = [&](void* sender, std::uint32_t, TStream&) {
    static_cast<TPipeServer*>(sender)->Broadcast(reply.data(), reply.size());
  };
  server.SetActive(true);
  TStepper stepper;
  std::atomic<bool> failed{false};
  std::thread client(RoundTrips, name, std::ref(stepper), std::ref(failed));
  for (auto _ : state) {
    stepper.Go();
    stepper.WaitDone();
  }
  stepper.Stop();
  client.join();
  if (failed) state.SkipWithError("exchange failed");
  server.SetActive(false);
}

void BM_ServerRoundTrip_Raw(benchmark::State& state) {
  std::string name = BenchName("rtraw");
  TRawListener listener(name);
  std::atomic<bool> failed{false};
  std::thread server([&] {
    auto end = listener.Accept();
    std::vector<std::uint8_t> request(65536);
    std::vector<std::uint8_t> reply(kReply, 2);
    while (end && end->Receive(request) == static_cast<long>(kRequest)) {
      if (!end->Send(reply.data(), reply.size())) break;
    }
  });
  TStepper stepper;
  std::thread client(RoundTrips, name, std::ref(stepper), std::ref(failed));
  for (auto _ : state) {
    stepper.Go();
    stepper.WaitDone();
  }
  stepper.Stop();
  client.join();  // closing the client ends the server thread's loop
  server.join();
  if (failed) state.SkipWithError("exchange failed");
}

// A raw reader thread: each step reads kBurst whole orders.
void ReadOrders(TRawListener& listener, TStepper& stepper, std::atomic<bool>& failed) {
  auto end = listener.Accept();
  if (!end) failed = true;
  std::vector<std::uint8_t> buffer(65536);
  while (stepper.NextStep()) {
    for (int i = 0; i < kBurst && end; ++i) {
      if (end->Receive(buffer) != static_cast<long>(kOrder)) failed = true;
    }
    stepper.StepDone();
  }
}

void BM_ClientThroughput_Ours(benchmark::State& state) {
  std::string name = BenchName("tp");
  TRawListener listener(name);
  TStepper stepper;
  std::atomic<bool> failed{false};
  std::thread reader(ReadOrders, std::ref(listener), std::ref(stepper), std::ref(failed));
  TPipeClient client;
  client.SetPipeName(name);
  client.SetServerAccount(os::UserName());
  if (!client.Connect(5000)) failed = true;
  std::vector<std::uint8_t> order(kOrder, 3);
  for (auto _ : state) {
    stepper.Go();
    for (int i = 0; i < kBurst; ++i) client.Write(order.data(), order.size());
    stepper.WaitDone();
  }
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kOrder));
  client.Disconnect(true);
  stepper.Stop();
  reader.join();
  if (failed) state.SkipWithError("exchange failed");
}

void BM_ClientThroughput_Raw(benchmark::State& state) {
  std::string name = BenchName("tpraw");
  TRawListener listener(name);
  TStepper stepper;
  std::atomic<bool> failed{false};
  std::thread reader(ReadOrders, std::ref(listener), std::ref(stepper), std::ref(failed));
  auto end = RawConnect(name);
  if (!end) failed = true;
  std::vector<std::uint8_t> order(kOrder, 3);
  for (auto _ : state) {
    stepper.Go();
    for (int i = 0; i < kBurst && end; ++i) end->Send(order.data(), order.size());
    stepper.WaitDone();
  }
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kOrder));
  end.reset();
  stepper.Stop();
  reader.join();
  if (failed) state.SkipWithError("exchange failed");
}

BENCHMARK(BM_ServerRoundTrip_Ours)->UseRealTime();
BENCHMARK(BM_ServerRoundTrip_Raw)->UseRealTime();
BENCHMARK(BM_ClientThroughput_Ours)->UseRealTime();
BENCHMARK(BM_ClientThroughput_Raw)->UseRealTime();

}  // namespace
}  // namespace zrv

int main(int argc, char** argv) {
  zrv::Application().Initialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
