// The preview server among hostile clients, over real loopback sockets: oversized and compressed
// requests refused with the server's memory held down, slow and idle clients that cannot starve
// the page, deadlines that close them, and a `kvhost serve` process that gives up its port to
// nobody and stops at once when told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "kvhost/serve/server.h"
#include "tests/kvhost/serve/http_client.h"

// Two set-ups cover the server. In one, a PreviewServer runs on a thread of the test process, so
// the process's own memory figures include it. In the other, the tool is spawned as a child and
// judged by its pipes, exit status and timing. Both keep raw sockets open in awkward states, such
// as half a header, silence or half a body, while an ordinary page round or a signal is timed
// against them. The in-process tests shorten the deadline they check, then count the connections
// the server has closed after it. The variable declared here hands the test's environment on to
// the spawned child.
extern char** environ;

namespace kvhost::serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::Socket;

// Under the sanitizers, shadow memory and freed-memory quarantines dwarf what is measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryIsMeasurable = false;
#else
// When false, the refusals are still sent and checked, and just the comparison of peak with
// baseline is left out.
constexpr bool MemoryIsMeasurable = true;
#endif

// A double-based duration keeps the fraction, so 250 ms gives 0.25 where a cast to whole seconds
// would give 0.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Give the name with its colon. For a line such as "VmRSS:   5120 kB" the number after the name is
// parsed: stol skips the blanks before it and stops at the one before the unit, giving 5120. A
// field that is not there gives -1.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// The page's round: its state, a change, and the frame that follows it.
void ExpectPageAnsweredWithinASecond(int port, const char* during) {
  // One clock spans the three requests, so they share the second between them. A failed ASSERT
  // leaves this helper alone; the calling test goes on with its next step.
  const auto start = Clock::now();
  auto state = testing::Get(port, "/api/state");
  ASSERT_TRUE(state) << during;
  EXPECT_EQ(state->status, 200) << during;
  auto set = testing::Post(port, "/api/control", R"({"name":"Size","value":"80"})",
                           {{"Content-Type", "application/json"}});
  ASSERT_TRUE(set) << during;
  EXPECT_EQ(set->status, 200) << during << ": " << set->body;
  auto frame = testing::Get(port, "/api/frame?scale=2");
  ASSERT_TRUE(frame) << during;
  EXPECT_EQ(frame->status, 200) << during;
  const double took = Seconds(Clock::now() - start);
  EXPECT_LT(took, 1.0) << "the page waited " << took << " s " << during;
}

// Tests call Start themselves, since it takes the limits and these differ from test to test.
class HostileClients : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    ASSERT_EQ(preview_.Start(VIZOREL_PLUGIN_PATH), "");
    media::Image image(320, 180);
    preview_.SetImage(std::move(image), "in.png");
    server_ = std::make_unique<PreviewServer>(preview_, limits);
    // Port 0 lets the system choose a free port, so tests can run side by side. Binding comes
    // before the thread so that its error is reported here and port_ can be read from a bound
    // server.
    ASSERT_EQ(server_->Bind("127.0.0.1", 0), "");
    thread_ = std::thread([this] { server_->Run(); });
    port_ = server_->Port();
  }
  void TearDown() override {
    // Stop has to come before join, which would otherwise wait for a Run that does not return.
    // Both are guarded because Start can leave early: after a failed Bind there is a server but no
    // thread.
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Declared before server_, so it is destroyed after the server that was built on it.
  Preview preview_{2};
  std::unique_ptr<PreviewServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// 64 MB of zeros, deflated to about 64 KB: the body of a compression bomb.
std::string GzipBomb() {
  // 64 << 20 is 67108864 bytes.
  std::string zeros(size_t{64} << 20, '\0');
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16 for a gzip wrapper in place of the
  // zlib one, to match the Content-Encoding the request declares.
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
  // complete and no loop is needed. The string is cut to total_out afterwards.
  std::string out(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sends `head`, then `piece` up to `repeat` times, stopping as soon as the server answers or
// closes: what a careful client does when it is refused mid-request.
std::optional<testing::Reply> SendUntilAnswered(int port, const std::string& head,
                                                const std::string& piece, size_t repeat) {
  Socket socket(port);
  if (!socket.Connected() || !socket.Send(head)) return std::nullopt;
  for (size_t i = 0; i < repeat; ++i) {
    // Looked at before each piece, so a refusal ends the sending early. Sending on to a closed
    // connection can draw a reset, which may throw away a reply that has not been read yet.
    if (socket.Readable()) break;
    // A failed send ends the loop but is not yet a failure: the answer may already be waiting, and
    // the Read below still collects it.
    if (!socket.Send(piece)) break;
  }
  return socket.Read();
}

// The cases run one after another against the same server, so memory kept from one refusal would
// add to the next and show in the peak.
TEST_F(HostileClients, OversizedAndCompressedRequestsAreRefusedWithinTheMemoryBound) {
  Start({});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string manyFields;
  // With Host, the request carries 102 fields against the limit of 100.
  for (int i = 0; i < 101; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::string bomb = GzipBomb();
  const std::string megabyte(size_t{1} << 20, 'a');
  // The chunk size is hexadecimal: 100000 is 1048576, the same as 1 << 20, so the size line
  // matches the data that follows it.
  const std::string chunk = "100000\r\n" + std::string(size_t{1} << 20, 'x') + "\r\n";
  std::string smallHeaders;
  // One piece comes to 228890 bytes of short lines with no blank line to end the header. No single
  // line is long here, so the limit has to hold for the header as a whole.
  for (int i = 0; i < 20000; ++i) smallHeaders += "X-" + std::to_string(i) + ": v\r\n";

  // `repeat` is an upper bound: 1024 pieces of 1 MB make up the 1 GB, and 0 means the head is the
  // whole request. `says` is a part of the error text, not all of it.
  struct Case {
    const char* what;
    std::string head;
    std::string piece;  // sent repeatedly after the head until the server answers
    size_t repeat;
    int status;
    std::string says;
  };
  // The statuses separate the reasons: 431 for the header, 415 for a coding, 413 for a body. The
  // gzip body is itself longer than the 4096 bytes a control change may have, so its 415 also
  // shows that the coding is refused ahead of the length.
  const std::vector<Case> cases = {
      {"a 1 GB header line", "GET /api/state HTTP/1.1\r\n" + host + "X-Big: ", megabyte, 1024, 431,
       "larger than 32768 bytes"},
      {"small headers without end", "GET /api/state HTTP/1.1\r\n" + host, smallHeaders, 100, 431,
       "larger than"},
      {"101 header fields", "GET /api/state HTTP/1.1\r\n" + host + manyFields + "\r\n", "", 0, 431,
       "more than 100 header fields"},
      {"a gzip body",
       "POST /api/control HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
           "Content-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       "", 0, 415, "compressed request bodies are not accepted"},
      {"a gzip transfer coding",
       "POST /api/image HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", chunk, 4,
       415, "only the chunked transfer coding"},
      {"a 1 GB chunked upload",
       "POST /api/image HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunk, 1024,
       413, "at most 64 MB and 32 megapixels"},
      {"a chunked control change",
       "POST /api/control HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", chunk, 64,
       413, "at most 4096 bytes"},
      {"a 1 GB upload announced",
       "POST /api/image HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n", megabyte, 1024,
       413, "at most 64 MB"},
      {"a body on a GET", "GET /api/state HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n",
       megabyte, 1, 413, "takes no request body"},
  };

  // Peak resident memory from here on: writing 5 to clear_refs resets the high-water mark.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The bodies and pieces built above are already resident, so they count in the baseline and not
  // in the growth.
  const long baseline = StatusKb("VmRSS:");
  for (const Case& c : cases) {
    auto reply = SendUntilAnswered(port_, c.head, c.piece, c.repeat);
    ASSERT_TRUE(reply) << c.what << ": no answer";
    EXPECT_EQ(reply->status, c.status) << c.what << ": " << reply->body;
    // With exceptions turned off, malformed JSON gives a discarded value. contains() is false for
    // it, so the ASSERT prints the body instead of the test ending in a throw.
    const json body = json::parse(reply->body, nullptr, false);
    ASSERT_TRUE(body.contains("error")) << c.what << ": " << reply->body;
    EXPECT_NE(body["error"].get<std::string>().find(c.says), std::string::npos)
        << c.what << ": " << body["error"];
  }
  // Read before the page round below, so that rendering a frame does not count in the peak.
  const long peak = StatusKb("VmHWM:");
  if (MemoryIsMeasurable) {
    // The bound is 100 MB in kB. An upload held up to its 64 MB limit fits under it; a 1 GB body
    // held whole would not.
    EXPECT_LT(peak - baseline, 100 * 1024)
        << "baseline " << baseline << " kB, peak " << peak << " kB";
  }
  ExpectPageAnsweredWithinASecond(port_, "after the refusals");
}

// Each client sends a request line and then one header byte every 100 ms, never finishing.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      sockets_.emplace_back(port, 1000);
      sockets_.back().Send("GET /api/state HTTP/1.1\r\nX-Slow: ");
    }
    // Started after sockets_ is complete. The vector does not grow from then on, so the thread can
    // walk it while a test goes through the same sockets.
    drip_ = std::thread([this] {
      while (!stop_) {
        // The result of Send is ignored, so a connection the server has closed does not stop the
        // drip on the others.
        for (Socket& s : sockets_) s.Send("x");
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowClients() {
    // The flag goes first, then the join, which may wait out one 100 ms sleep. The sockets are
    // destroyed after that, when the thread no longer uses them.
    stop_ = true;
    drip_.join();
  }
  std::vector<Socket>& Sockets() { return sockets_; }

 private:
  std::vector<Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::thread drip_;
};

TEST_F(HostileClients, SlowClientsNeitherStarveThePageNorOutliveTheirDeadline) {
  ServerLimits limits;
  limits.http.requestTimeout = 1500ms;
  Start(limits);
  // Taken before the clients connect. The later sleep subtracts the time already spent, so the
  // count is made about 1900 ms after this point: with 700 ms gone it sleeps 1200 ms, leaving 400
  // ms beyond the deadline.
  const auto start = Clock::now();
  SlowClients slow(port_, 50);
  // Lets the connections get a few drips in, so the page is timed while their requests are under
  // way.
  std::this_thread::sleep_for(300ms);
  ExpectPageAnsweredWithinASecond(port_, "while 50 slow clients hold connections");

  // Past the request deadline every one of them has been closed, dripping or not.
  std::this_thread::sleep_for(1500ms - (Clock::now() - start) + 400ms);
  int closed = 0;
  // Each true adds 1, so a wrong total tells how many connections outlived the deadline.
  for (Socket& s : slow.Sockets()) closed += s.ClosedByServer();
  EXPECT_EQ(closed, 50);
}

TEST_F(HostileClients, IdleConnectionsNeitherStarveThePageNorOutliveTheirDeadline) {
  ServerLimits limits;
  limits.http.idleTimeout = 1000ms;
  Start(limits);
  std::vector<Socket> idle;
  for (int i = 0; i < 500; ++i) {
    // These connections send nothing at all, so it is the idle limit and not the request limit
    // that has to end them.
    idle.emplace_back(port_, 1000);
    ASSERT_TRUE(idle.back().Connected()) << i;
  }
  ExpectPageAnsweredWithinASecond(port_, "while 500 idle connections are open");

  // A kept-alive connection of the page is served again and again, then closed when idle.
  Socket page(port_);
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  // The rounds share one socket, so a server that closed after its first answer would fail the
  // second.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(page.Send(request));
    auto reply = page.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
  // Counted from the page's last reply this is 400 ms past the idle limit, and the silent
  // connections have waited longer still.
  std::this_thread::sleep_for(1400ms);
  int closed = 0;
  for (Socket& s : idle) closed += s.ClosedByServer();
  EXPECT_EQ(closed, 500);
  EXPECT_TRUE(page.ClosedByServer());
}

// `kvhost serve` as a user starts it, on a free port, with its output read through pipes.
class ServeProcess {
 public:
  explicit ServeProcess(int port) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the child except for the copies made as its
    // descriptors 1 and 2, since dup2 clears the flag. A failure here leaves pid_ at -1, which
    // Started() reports.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string portText = std::to_string(port);
    const char* argv[] = {KVHOST_PATH, "serve",          VIZOREL_PLUGIN_PATH,
                          "--port",    portText.c_str(), "--threads",
                          "2",         nullptr};
    if (posix_spawn(&pid_, KVHOST_PATH, &actions, nullptr, const_cast<char**>(argv), environ))
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go: while one is open, reading the pipe would not reach its end
    // after the child exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServeProcess() {
    // A child already reaped must not be signalled, as its number may belong to another process by
    // now. Otherwise it is killed and then waited for, so that no zombie stays behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The port it printed, or 0 when it did not start listening within a few seconds.
  int WaitForPort() {
    std::string text;
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      // Waits in slices of 100 ms, so the 10 s limit is looked at again even when the child prints
      // nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      // End of file means the child has closed its output, so there is no use in waiting out the
      // limit.
      if (n <= 0) return 0;
      text.append(buffer, static_cast<size_t>(n));
      const size_t at = text.find("http://127.0.0.1:");
      if (at != std::string::npos && text.find('/', at + 17) != std::string::npos)
        return std::atoi(text.c_str() + at + 17);
    }
    return 0;
  }

  // Its exit status, or -1 when it is still running after `limit`.
  int WaitForExit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    do {
      int status = 0;
      // WNOHANG returns at once while the child runs, and the do loop makes sure it is asked at
      // least once even with a limit of 0.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal is given the shell's way, so SIGKILL reads as 137 and cannot pass for
        // the 0 or 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    } while (Clock::now() < until);
    return -1;
  }

  // Reads to the end of the pipe, which comes when the process has ended. The text is used up by
  // that: a second call returns an empty string.
  std::string Stderr() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  // Needs a started process that has not been reaped. With pid_ at -1, kill would address every
  // process the user may signal.
  void Signal(int signal) { kill(pid_, signal); }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

TEST(ServeProcess, ASecondServerOnAPortInUseIsRefusedWithOneLine) {
  ServeProcess first(0);
  ASSERT_TRUE(first.Started());
  const int port = first.WaitForPort();
  ASSERT_GT(port, 0) << first.Stderr();

  ServeProcess second(port);
  EXPECT_EQ(second.WaitForExit(10s), 1);
  const std::string err = second.Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(port) + ": the port is in use"),
            std::string::npos)
      << err;
  // The first still has the port to itself.
  auto reply = testing::Get(port, "/api/state");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Status 0 shows that the signal was handled and the process ended by itself; being killed by it
  // would read as 143.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(5s), 0);
}

TEST(ServeProcess, EndsWithinASecondOfTheSignalWhateverTheClientsDo) {
  for (int signal : {SIGTERM, SIGINT}) {
    ServeProcess serve(0);
    ASSERT_TRUE(serve.Started());
    const int port = serve.WaitForPort();
    ASSERT_GT(port, 0) << serve.Stderr();
    // Declared after `serve`, so at the end of each round the dripping stops before the process
    // object goes.
    SlowClients slow(port, 50);
    std::vector<Socket> idle;
    for (int i = 0; i < 20; ++i) idle.emplace_back(port, 200);
    // One upload stopped halfway through its body.
    Socket upload(port, 200);
    // Half of the announced 1000000 bytes are sent, so the server still has 500000 to wait for
    // when the signal comes.
    upload.Send("POST /api/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: 1000000\r\n\r\n" + std::string(500000, 'x'));
    std::this_thread::sleep_for(300ms);

    const auto signalled = Clock::now();
    serve.Signal(signal);
    // The wait is longer than the second allowed, so a slow stop is reported with its real time
    // and status rather than as still running.
    const int status = serve.WaitForExit(5s);
    const double took = Seconds(Clock::now() - signalled);
    EXPECT_EQ(status, 0) << strsignal(signal) << ": " << serve.Stderr();
    EXPECT_LT(took, 1.0) << strsignal(signal) << ": it took " << took << " s";
  }
}

}  // namespace
}  // namespace kvhost::serve
