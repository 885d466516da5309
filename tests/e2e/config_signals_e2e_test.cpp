// The built `tarvina --headless` with configurations it must not take
// silently, connections that hold the cap without a packet, a STOP flood on
// standard output, and SIGHUP during a sale.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/RequestClient.h"
#include "tests/support/HostileClients.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina {
namespace {

const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";
const std::string kRejected = "[InfoPachet]\r\nOperatie=5\r\n[ENDPACHET]\r\n";
const std::string kRejectedReply = "ERROR\r\nParametrul \"Operatie\" este eronat (5)\r\n[ENDPACHET]\r\n";

std::string Sale(const std::string& suma) {
  return "[InfoPachet]\r\nOperatie=0\r\nTipPos=4\r\nPortSerial=1\r\nSuma=" + suma + "\r\n[ENDPACHET]\r\n";
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "tarvina_cfgsig_" + std::to_string(::getpid()) + "_" + name;
}

class ConfigSignalsE2E : public ::testing::Test {
 protected:
  // The server (with --test-kind) on a configuration of these bytes.
  void Start(const std::string& config_bytes) {
    config_ = TempPath("Tarvina.ini");
    std::ofstream(config_, std::ios::binary) << config_bytes;
    ASSERT_TRUE(server.StartServer(BinPath("tarvina"), {"--test-kind", "--config", config_}));
  }
  void TearDown() override {
    server.Signal(SIGTERM);
    server.Wait(20000);
    if (!config_.empty()) std::remove(config_.c_str());
  }
  // How many lines of standard output contain `text`.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : server.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  ServerProcess server;
  std::string config_;
};

TEST_F(ConfigSignalsE2E, AByteOrderMarkDoesNotDropTheFirstSection) {
  // As an editor on Windows saves it; without [Config] the server would let everyone in.
  Start("\xEF\xBB\xBF[Config]\r\nAllowFrom=10.0.0.0/8\r\n");
  auto c = ConnectToServer(server.port());
  c->Send(kRejected);
  std::string bytes;
  EXPECT_EQ(c->ReadToEnd(bytes, 5000), RequestClient::Result::kClosed);
  EXPECT_EQ(bytes, "");
  EXPECT_GE(server.WaitForLine("connection from 127.0.0.1 refused: not in AllowFrom"), 0);

  // A client from outside that connects again and again is counted, not
  // told a line each.
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectIpv4From("127.0.0.1", server.port());
    if (fd >= 0) ::close(fd);
  }
  ASSERT_GE(server.WaitForLine("more from outside AllowFrom, the last from 127.0.0.1", 15000), 0);
  int told = 0, lines = 0;
  for (const auto& l : server.Lines()) {
    if (l.find("AllowFrom") == std::string::npos) continue;
    ++lines;
    const auto n = l.find("refused ");
    told += n == std::string::npos ? 1 : std::stoi(l.substr(n + 8));
  }
  EXPECT_EQ(told, 201);
  EXPECT_LE(lines, 5);
}

// Runs the server on `args` and expects it to end at once with `status`,
// saying `message` (standard error among the lines) and never listening.
void ExpectRefusedStart(const std::vector<std::string>& args, int status, const std::string& message) {
  ServerProcess p;
  p.Start(BinPath("tarvina"), args, ServerProcess::Stderr::kWithOutput);
  EXPECT_EQ(p.Wait(10000), status);
  EXPECT_GE(p.WaitForLine(message, 5000), 0) << message;
  for (const auto& l : p.Lines()) EXPECT_EQ(l.find("caption:"), std::string::npos) << l;
}

TEST_F(ConfigSignalsE2E, ANamedConfigurationThatCannotBeReadStopsTheStart) {
  const std::string missing = TempPath("missing.ini"), dir = TempPath("dir.ini"), fifo = TempPath("fifo.ini");
  ::mkdir(dir.c_str(), 0700);
  ::mkfifo(fifo.c_str(), 0600);
  ExpectRefusedStart({"--headless", "--config", missing}, 78,
                     "tarvina: cannot read " + missing + ": No such file or directory");
  ExpectRefusedStart({"--headless", "--config", dir}, 78, "tarvina: cannot read " + dir + ": Is a directory");
  ExpectRefusedStart({"--headless", "--config", fifo}, 78, "tarvina: cannot read " + fifo + ": not a regular file");
  if (::geteuid() != 0) {  // root reads a file of mode 000 all the same
    const std::string locked = TempPath("locked.ini");
    std::ofstream(locked) << "[Config]\n";
    ::chmod(locked.c_str(), 0);
    ExpectRefusedStart({"--headless", "--config", locked}, 78,
                       "tarvina: cannot read " + locked + ": Permission denied");
    std::remove(locked.c_str());
  }
  ::rmdir(dir.c_str());
  std::remove(fifo.c_str());
}

TEST_F(ConfigSignalsE2E, APortOutsideItsRangeStopsTheStart) {
  for (const char* port : {"0", "65536"}) {
    const std::string path = TempPath(std::string("port") + port + ".ini");
    std::ofstream(path) << "[Config]\nPort=" << port << "\n";
    ExpectRefusedStart({"--headless", "--config", path}, 78,
                       "tarvina: " + path + ": [Config] Port=" + port + " is outside 1-65535");
    std::remove(path.c_str());
    ExpectRefusedStart({"--headless", "--port", port}, 2,
                       std::string("tarvina: --port ") + port + ": not a port (1-65535)");
  }
}

TEST_F(ConfigSignalsE2E, TheFileReadIsNamedAtStart) {
  Start("[Config]\n");
  EXPECT_GE(server.WaitForLine("configuration: " + config_), 0);

  // Without --config: the file beside the program, or the defaults when it is not there.
  ServerProcess beside;
  ASSERT_TRUE(beside.StartServer(BinPath("tarvina")));
  const std::string path = BinPath("Tarvina.ini");
  const bool there = ::access(path.c_str(), F_OK) == 0;
  EXPECT_GE(beside.WaitForLine(there ? "configuration: " + path
                                     : "configuration: none (" + path + " not found): defaults"),
            0);
  beside.Signal(SIGTERM);
  EXPECT_EQ(beside.Wait(), 0);
}

TEST_F(ConfigSignalsE2E, AnIdleLimitBeyondAnIntOfMillisecondsIsKept) {
  // 4294968 s is 4294968000 ms: wrapped to an int, 0.7 s.
  Start("[Config]\nIdleTimeout=4294968\n");
  auto c = ConnectToServer(server.port());
  std::string bytes;
  EXPECT_EQ(c->ReadToEnd(bytes, 1500), RequestClient::Result::kTimedOut);
  ASSERT_TRUE(c->Send(kRejected));
  EXPECT_EQ(c->ReadReply(bytes, 5000), RequestClient::Result::kReply);
  EXPECT_EQ(bytes, kRejectedReply);
}

// Connections that send a byte of a packet that never ends every `every_ms`,
// and connect again when the server closes them.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int n, int every_ms) : port_(port), n_(n), every_ms_(every_ms) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  int Connections() const { return connections_; }

 private:
  void Run() {
    std::vector<int> fds(static_cast<std::size_t>(n_), -1);
    while (!stop_) {
      for (int& fd : fds) {
        if (fd >= 0) {
          pollfd p{fd, POLLRDHUP, 0};
          const char byte = '9';
          if ((::poll(&p, 1, 0) > 0 && p.revents) || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0 && (fd = ConnectIpv4From("127.0.0.1", port_)) >= 0) {
          ++connections_;
          const std::string start = "[InfoPachet]\r\nSuma=";
          ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(every_ms_));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  const std::uint16_t port_;
  const int n_, every_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(ConfigSignalsE2E, AFullCapWithoutAWholePacketDoesNotLockTheRegisterOut) {
  Start("[Config]\nMaxConnections=8\n");
  // Every place held by a connection that sends a byte ten times a second.
  Tricklers tricklers(server.port(), 8, 100);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tricklers.Connections() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(tricklers.Connections(), 8) << "the cap was never filled";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The register's five sales in 2.5 s, each on a connection of its own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(RoundTripToServer(server.port(), Sale("0"), 5000), kOk) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GE(server.WaitForLine("connections: silent longest, to make room (8 open, MaxConnections)"), 0);
}

TEST_F(ConfigSignalsE2E, AStopFloodIsCountedNotRepeated) {
  Start("[Config]\n");
  constexpr int kStops = 2000;
  auto flood = ConnectToServer(server.port());
  std::string stops;
  for (int i = 0; i < kStops; ++i) stops += "STOP\r\n[ENDPACHET]\r\n";
  ASSERT_TRUE(flood->Send(stops));
  flood->FinishSending();
  std::string bytes;
  EXPECT_EQ(flood->ReadToEnd(bytes, 20000), RequestClient::Result::kClosed);  // every one processed
  EXPECT_EQ(bytes, "");

  // The first line, then counts until every stop is told.
  long told = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (told < kStops && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    server.WaitForLine("log: Inchidere fortata", 200);
    told = 0;
    for (const auto& l : server.Lines()) {
      const auto at = l.find("log: Inchidere fortata");
      if (at == std::string::npos) continue;
      const auto count = l.find("(\u00D7", at);
      told += count == std::string::npos ? 1 : std::stol(l.substr(count + 3));
    }
  }
  EXPECT_EQ(told, kStops);
  const int lines = Count("log: Inchidere fortata");
  EXPECT_LE(lines, 12) << "one line, a count a second, the rest: not one line each";

  // A stop after the burst (its last count is told a second after its last
  // stop) is a line of its own, as the window shows it.
  const std::size_t before = server.LineCount();
  auto last = ConnectToServer(server.port());
  last->Send("STOP\r\n[ENDPACHET]\r\n");
  const int at = server.WaitForLine("log: Inchidere fortata", 5000, before);
  ASSERT_GE(at, 0);
  EXPECT_EQ(server.Lines()[static_cast<std::size_t>(at)].find("\u00D7"), std::string::npos);
}

TEST_F(ConfigSignalsE2E, SighupFinishesTheOperationRepliesAndJournalsIt) {
  const std::string journal = TempPath("journal.log");
  std::remove(journal.c_str());
  Start("[Journal]\nFile=" + journal + "\n");
  auto a = ConnectToServer(server.port());
  a->Send(Sale("2"));
  ASSERT_GE(server.WaitForLine("log: Suma=2"), 0);
  server.Signal(SIGHUP);
  EXPECT_GE(server.WaitForLine("stopping (SIGHUP): after the operation in progress"), 0);
  std::string bytes;
  EXPECT_EQ(a->ReadReply(bytes, 10000), RequestClient::Result::kReply);
  EXPECT_EQ(bytes, kOk);
  EXPECT_EQ(server.Wait(), 0);
  std::stringstream text;
  text << std::ifstream(journal).rdbuf();
  EXPECT_NE(text.str().find("PROCESAREOK"), std::string::npos) << text.str();
  std::remove(journal.c_str());
}

}  // namespace
}  // namespace tarvina
