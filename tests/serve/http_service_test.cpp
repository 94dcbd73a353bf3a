// A client that leaves before its answer: the route working on its request sees it gone, and a
// request still waiting for a worker is never worked on, so the page's later requests do not
// queue behind frames it cancelled.
#include "kvhost/serve/http_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/serve/http_client.h"

namespace kvhost::serve {
namespace {

using namespace std::chrono_literals;

// /hold waits (at most ten seconds) until its client has gone or /after has arrived; the others
// answer at once. Every request worked on is counted by its path.
class Gate : public HttpRoutes {
 public:
  Admission Admit(const HttpRequest& head) override {
    if (head.path == "/after") afterArrived = true;
    return {};
  }
  HttpResponse Respond(HttpRequest request) override {
    {
      std::lock_guard lock(mutex);
      ++worked[request.path];
    }
    if (request.path == "/hold") {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!request.Abandoned() && !afterArrived && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      if (request.Abandoned()) ++sawGone;
    }
    return {200, "text/plain", "ok", {}};
  }
  HttpResponse Refuse(int status, const std::string& line) override {
    return {status, "text/plain", line, {}};
  }
  void Decorate(HttpResponse&) override {}
  int Worked(const std::string& path) {
    std::lock_guard lock(mutex);
    return worked[path];
  }

  std::atomic<bool> afterArrived{false};
  std::atomic<int> sawGone{0};
  std::mutex mutex;
  std::map<std::string, int> worked;
};

TEST(HttpService, AClientThatLeavesIsSeenGoneAndItsWaitingRequestIsNeverWorkedOn) {
  Gate gate;
  HttpLimits limits;
  limits.workers = 1;
  HttpService service(gate, limits);
  ASSERT_EQ(service.Bind("127.0.0.1", 0), "");
  std::thread running([&] { service.Run(); });
  const int port = service.Port();
  auto ask = [&](const char* path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n";
  };

  {
    // Worked on, then left: the route sees it go.
    testing::Socket leaving(port);
    ASSERT_TRUE(leaving.Send(ask("/hold")));
    for (int i = 0; i < 10000 && gate.Worked("/hold") == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate.Worked("/hold"), 1);
  }
  for (int i = 0; i < 10000 && gate.sawGone == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.sawGone, 1);

  // The worker held by a client that stays; another asks behind it and leaves; the one after
  // is answered, the one that left never worked on.
  testing::Socket holding(port);
  ASSERT_TRUE(holding.Send(ask("/hold")));
  for (int i = 0; i < 10000 && gate.Worked("/hold") < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.Worked("/hold"), 2);
  {
    // Once the server has closed this connection, it knows the request's client is gone.
    testing::Socket queued(port);
    ASSERT_TRUE(queued.Send(ask("/queued")));
    queued.EndSending();
    ASSERT_TRUE(queued.ClosedByServer());
  }
  const std::optional<testing::Reply> after = testing::Get(port, "/after");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  const std::optional<testing::Reply> held = holding.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(gate.Worked("/queued"), 0);
  EXPECT_EQ(gate.Worked("/after"), 1);

  service.Stop();
  running.join();
}

}  // namespace
}  // namespace kvhost::serve
