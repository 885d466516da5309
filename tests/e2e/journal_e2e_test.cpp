// The operation journal of the built `tarvina --headless --test-kind` over
// loopback: the request before the terminal, the outcome before the reply,
// the delivery after it; clients that left before their reply; a server
// killed mid-sale and started again; torn lines; a journal that cannot be
// written or is no regular file; a client that never reads; and
// `tarvina-cli journal`.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpServer.h"
#include "server/Journal.h"
#include "server/Packets.h"
#include "tests/support/HostileClients.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The journal's lines without their CRC, times as "T" and process ids as "P".
std::vector<std::string> WithoutTimes(std::vector<std::string> lines) {
  for (auto& l : lines) {
    const auto crc = l.rfind('\t');
    if (crc != std::string::npos) l.resize(crc);
    const bool start = l.rfind("start\t", 0) == 0;
    if (!start && l.rfind("op\t", 0) != 0) continue;
    const auto a = l.find('\t', start ? 0 : 3), b = l.find('\t', a + 1);
    l.replace(a + 1, b - a - 1, 1, 'T');
    if (start) l.replace(8, l.find('\t', 8) - 8, 1, 'P');
  }
  return lines;
}

std::string Output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// The lines of `tarvina-cli journal ARGS`, each operation's time as "T",
// each start's time and process id as "T" and "P".
std::vector<std::string> Shown(const std::string& args) {
  std::istringstream in(Output(BinPath("tarvina-cli") + " journal " + args));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("start ", 0) == 0) {
      l = "start T pid P" + l.substr(l.find(" tarvina "));
    } else if (l.rfind("#", 0) == 0) {
      const auto a = l.find(' '), b = l.find(' ', a + 1);
      l.replace(a + 1, b - a - 1, 1, 'T');
    }
    out.push_back(l);
  }
  return out;
}

// The version the server writes in its start line, as `tarvina --version` says it.
const std::string& Version() {
  static const std::string v = [] {
    std::string out = Output(BinPath("tarvina") + " --version");  // "tarvina 1.2.3\n"
    return out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
  }();
  return v;
}

const std::string kSale = "[InfoPachet]\r\nOperatie=0\r\nTipPos=4\r\nPortSerial=4\r\n";

std::string SaleOf(const std::string& suma, const std::string& nr_bon = "") {
  return kSale + "Suma=" + suma + "\r\n" + (nr_bon.empty() ? "" : "NrBon=" + nr_bon + "\r\n") + "[ENDPACHET]\r\n";
}

class JournalE2E : public ::testing::Test {
 protected:
  JournalE2E() { std::remove(journal_.c_str()); }
  // A server (again: the one before, if still running, is killed).
  void Start(const std::string& journal) {
    std::ofstream(config_) << "[Journal]\nFile=" << journal << "\n";
    server_.emplace();
    ASSERT_TRUE(server_->StartServer(BinPath("tarvina"), {"--test-kind", "--config", config_}));
  }
  // Waits until the journal has `n` lines; its lines then.
  std::vector<std::string> WaitForLines(std::size_t n) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (FileLines(journal_).size() < n && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return WithoutTimes(FileLines(journal_));
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
    std::remove(journal_.c_str());
    std::remove(config_.c_str());
  }

  // Named for this process: other test runs may share the directory.
  const std::string base_ = ::testing::TempDir() + "tarvina_journal_e2e_" + std::to_string(::getpid());
  const std::string journal_ = base_ + ".log";
  const std::string config_ = base_ + ".ini";
  std::optional<ServerProcess> server_;
};

TEST_F(JournalE2E, EachOperationItsOutcomeAndWhetherTheClientTookTheReply) {
  Start(journal_);
  EXPECT_EQ(WaitForLines(1), std::vector<std::string>{"start\tT\tP\t" + Version()});  // at start, before any sale
  EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("0.50", "57\xE9"), 10000), ReplyOkBytes());
  // Its outcome was on disk before the reply was written.
  ASSERT_GE(FileLines(journal_).size(), 3u);
  EXPECT_EQ(WithoutTimes(FileLines(journal_))[2], "outcome\t1\tPROCESAREOK");
  // Its delivery comes once the client has acknowledged it: each operation
  // here waits for it, so that the lines come in a known order.
  WaitForLines(4);

  // Refused by the terminal, and refused before it (no kind 2).
  EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("1", "eroare"), 10000), ReplyErrorBytes("Eroare simulata"));
  WaitForLines(7);
  EXPECT_EQ(RoundTripToServer(server_->port(), "[InfoPachet]\r\nOperatie=0\r\nTipPos=2\r\n[ENDPACHET]\r\n", 10000),
            ReplyErrorBytes("Parametrul \"TipPos\" este eronat (2)"));
  WaitForLines(10);

  // Registers that go away while their sale runs: one resets its
  // connection, one closes it (FIN); neither can take the reply.
  for (const bool reset : {true, false}) {
    std::string reason;
    const int fd = ConnectTcp("127.0.0.1", server_->port(), reason);
    ASSERT_GE(fd, 0) << reason;
    const std::string suma = reset ? "0.2" : "0.3";
    ASSERT_EQ(SendAll(fd, SaleOf(suma)), 0);
    ASSERT_GE(server_->WaitForLine("log: Suma=" + suma), 0);
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    WaitForLines(1 + 3 * (reset ? 4 : 5));
  }
  // A register that stops sending and reads, as tarvina-cli does, takes it.
  EXPECT_EQ(Output(BinPath("tarvina-cli") + " --port " + std::to_string(server_->port()) +
                   " sale --pos unicredit --com 4 --amount 0"),
            "PROCESAREOK\n[ENDPACHET]\n");

  EXPECT_EQ(WaitForLines(19), (std::vector<std::string>{
                                  "start\tT\tP\t" + Version(),
                                  "op\t1\tT\t127.0.0.1\t0\t4\t4\t0.50\t57\\xE9",  // the byte as sent
                                  "outcome\t1\tPROCESAREOK",
                                  "reply\t1\tdelivered",
                                  "op\t2\tT\t127.0.0.1\t0\t4\t4\t1\teroare",
                                  "outcome\t2\tERROR\tEroare simulata",
                                  "reply\t2\tdelivered",
                                  "op\t3\tT\t127.0.0.1\t0\t2\t\t\t",
                                  "outcome\t3\tERROR\tParametrul \"TipPos\" este eronat (2)",
                                  "reply\t3\tdelivered",
                                  "op\t4\tT\t127.0.0.1\t0\t4\t4\t0.2\t",
                                  "outcome\t4\tPROCESAREOK",
                                  "reply\t4\tnot delivered",
                                  "op\t5\tT\t127.0.0.1\t0\t4\t4\t0.3\t",
                                  "outcome\t5\tPROCESAREOK",
                                  "reply\t5\tnot delivered",
                                  "op\t6\tT\t127.0.0.1\t0\t4\t4\t0\t",
                                  "outcome\t6\tPROCESAREOK",
                                  "reply\t6\tdelivered",
                              }));

  EXPECT_EQ(Shown("--file " + journal_ + " --last 3"),
            (std::vector<std::string>{"#4 T 127.0.0.1 sale unicredit COM4 Suma=0.2: PROCESAREOK, not delivered",
                                      "#5 T 127.0.0.1 sale unicredit COM4 Suma=0.3: PROCESAREOK, not delivered",
                                      "#6 T 127.0.0.1 sale unicredit COM4 Suma=0: PROCESAREOK, delivered"}));
  // Read through the configuration, as a shop would.
  EXPECT_EQ(Shown("--config " + config_ + " --last 1"),
            std::vector<std::string>{"#6 T 127.0.0.1 sale unicredit COM4 Suma=0: PROCESAREOK, delivered"});
  EXPECT_EQ(Shown("--file " + journal_ + " --last 6")[0],
            "#1 T 127.0.0.1 sale unicredit COM4 Suma=0.50 NrBon=57\\xE9: PROCESAREOK, delivered");
}

// The one case the journal is for: the terminal has the sale and the server
// dies before it can answer. The request is on disk; the next run says so,
// and numbers on.
TEST_F(JournalE2E, AServerStoppedDuringASaleLeavesItsRequestAndTheNextRunNumbersOn) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "a second SIGTERM");
    std::remove(journal_.c_str());
    Start(journal_);
    auto sale = ConnectToServer(server_->port());
    sale->Send(SaleOf("3"));
    ASSERT_EQ(WaitForLines(2).back(), "op\t1\tT\t127.0.0.1\t0\t4\t4\t3\t");  // before the terminal has it
    if (kill) {
      server_->Signal(SIGKILL);
    } else {
      server_->Signal(SIGTERM);
      ASSERT_GE(server_->WaitForLine("after the operation in progress"), 0);
      server_->Signal(SIGTERM);
    }
    EXPECT_NE(server_->Wait(), 0);
    std::string bytes;
    EXPECT_EQ(sale->ReadReply(bytes, 10000), RequestClient::Result::kClosed);
    EXPECT_EQ(bytes, "");

    Start(journal_);
    EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("0"), 10000), ReplyOkBytes());
    WaitForLines(6);
    EXPECT_EQ(Shown("--file " + journal_),
              (std::vector<std::string>{"start T pid P tarvina " + Version(),
                                        "#1 T 127.0.0.1 sale unicredit COM4 Suma=3: outcome unknown (server stopped)",
                                        "start T pid P tarvina " + Version(),
                                        "#2 T 127.0.0.1 sale unicredit COM4 Suma=0: PROCESAREOK, delivered"}));
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
  }
}

// A record cut short (a kill in the middle of a 16,000-byte NrBon, a full
// disk) stays torn, and the next run's records start on a line of their own.
TEST_F(JournalE2E, ATornLineTakesNothingWithIt) {
  JournalRecord r{"2026-12-11T17:30:00.123+0200", "127.0.0.1", "2", "3", "3", "0", std::string(16000, '5'), false, ""};
  const std::string cut = JournalOpLine(7, r).substr(0, 9000);
  std::ofstream(journal_, std::ios::binary) << JournalStartLine({"T0", "1", "1.0.0"}) << JournalOpLine(6, r)
                                            << JournalOutcomeLine(6, true, "") << cut;
  Start(journal_);
  EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("0"), 10000), ReplyOkBytes());
  WaitForLines(8);
  const auto shown = Shown("--file " + journal_);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1].substr(shown[1].find(": ")), ": PROCESAREOK, delivery unknown");
  EXPECT_EQ(shown[2], "torn line 4: " + JournalEscape(cut.substr(0, 120)) + "...");
  EXPECT_EQ(shown[3], "start T pid P tarvina " + Version());
  EXPECT_EQ(shown[4], "#7 T 127.0.0.1 sale unicredit COM4 Suma=0: PROCESAREOK, delivered");
}

TEST_F(JournalE2E, UnwritableJournalIsReportedOnceAndOperationsGoOn) {
  Start("/proc/tarvina-no-such-dir/journal.log");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("0"), 10000), ReplyOkBytes()) << i;
  const std::string text =
      "Eroare la scrierea jurnalului /proc/tarvina-no-such-dir/journal.log : No such file or directory";
  const int message = server_->WaitForLine("message: " + text);
  ASSERT_GE(message, 0);
  EXPECT_GE(server_->WaitForLine("log: " + text), 0);
  // Once only: no second message after more operations.
  EXPECT_LT(server_->WaitForLine("message: ", 200, static_cast<std::size_t>(message) + 1), 0);
}

// Opening a FIFO to write waits for a reader: it would hold every
// connection and the signals. It is refused at start, like a journal that
// cannot be written.
TEST_F(JournalE2E, AFifoIsRefusedAndHoldsNothing) {
  const std::string fifo = base_ + ".fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Start(fifo);
  EXPECT_GE(server_->WaitForLine("message: Eroare la scrierea jurnalului " + fifo + " : not a regular file"), 0);
  EXPECT_EQ(RoundTripToServer(server_->port(), SaleOf("0"), 5000), ReplyOkBytes());
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(5000), 0);
  std::remove(fifo.c_str());
}

// A client that sends and never reads: the first reply its side does not
// acknowledge ends the connection 10 s after it was handed over, however
// long the requests behind it would take; they are not run.
TEST_F(JournalE2E, AClientThatNeverReadsIsResetAfterTenSeconds) {
  Start(journal_);
  // Each refusal echoes the 1,500-byte amount: two of them fill the window.
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += SaleOf(std::string(1500, '9') + "x");
  for (int i = 0; i < 5; ++i) requests += SaleOf("1");  // a second each at the terminal
  const int fd = ConnectIpv4From("127.0.0.1", server_->port(), "", 2048);
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  ASSERT_EQ(SendAll(fd, requests), 0);
  pollfd p{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  const double ended_s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  EXPECT_GT(ended_s, 9.5);
  EXPECT_LT(ended_s, 11.5);
  const auto lines = WaitForLines(7);
  EXPECT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[3], "reply\t1\tdelivered");  // in the client's buffer: acknowledged
  EXPECT_EQ(lines[6], "reply\t2\tnot delivered");
}

// Every reply a client received is in the journal with the outcome it
// carried, however the server was killed.
TEST_F(JournalE2E, EveryReplyReceivedIsJournalledAcrossKills) {
  std::mt19937 rng(12345);
  std::map<std::string, bool> received;  // NrBon -> the reply was PROCESAREOK
  int next = 0;
  for (int run = 0; run < 6; ++run) {
    Start(journal_);
    std::atomic<bool> stop{false};
    std::thread client([&] {
      while (!stop) {
        // "gol": the stand-in fails it, with an empty message.
        const std::string nr_bon = (next % 3 == 0 ? "gol" : "b") + std::to_string(next);
        ++next;
        // The server may be gone already.
        RequestClient c;
        std::string bytes;
        if (!c.Connect("127.0.0.1", server_->port(), bytes) || !c.Send(SaleOf("0", nr_bon)) ||
            c.ReadReply(bytes, 5000) != RequestClient::Result::kReply)
          return;
        received[nr_bon] = bytes == ReplyOkBytes();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    server_->Signal(SIGKILL);
    server_->Wait();
    stop = true;
    client.join();
  }
  Start(journal_);  // for TearDown
  std::ifstream in(journal_, std::ios::binary);
  std::map<std::string, JournalEntry> journalled;
  for (auto& e : ReadJournal(in))
    if (e.kind == JournalEntry::Kind::kOperation) journalled[e.record.nr_bon] = e;
  ASSERT_GT(received.size(), 6u);
  for (const auto& [nr_bon, ok] : received) {
    SCOPED_TRACE(nr_bon);
    ASSERT_EQ(journalled.count(nr_bon), 1u);
    EXPECT_EQ(journalled[nr_bon].outcome, JournalEntry::Outcome::kKnown);
    EXPECT_EQ(journalled[nr_bon].record.ok, ok);
  }
}

}  // namespace
}  // namespace tarvina
