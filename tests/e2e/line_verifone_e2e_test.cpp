// What real lines do to a Verifone terminal's bytes, through the built server
// and `tarvina-sim verifone` on a pseudo-terminal, with a billing client over
// loopback TCP: writes joined (a fast terminal behind a USB adapter), stray
// bytes before and after every write, repeated ACKs, a DLE ETX inside a
// payload, each whole and cut at several points. Every sale must end with the
// reply the terminal's answer calls for, promptly, and the terminal must have
// had every ACK and EOT it was owed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina {
namespace {

const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";
std::string Error(const std::string& msg) { return "ERROR\r\n" + msg + "\r\n[ENDPACHET]\r\n"; }

const std::string kSale = "[InfoPachet]\r\nOperatie=0\r\nTipPos=6\r\nPortSerial=5\r\nSuma=12.34\r\n[ENDPACHET]\r\n";
const std::string kVoid =
    "[InfoPachet]\r\nOperatie=2\r\nTipPos=6\r\nPortSerial=5\r\nSuma=12.34\r\nNrBon=57\r\n[ENDPACHET]\r\n";

// Long enough for a log-in that runs into its 10 s limit to show as such.
constexpr int kReplyTimeoutMs = 12000;
// Log-in and sale with the half-second quiet a frame may need, on a busy machine.
constexpr int kPromptMs = 4000;

struct Row {
  std::string name;
  std::vector<std::string> sim;
  std::string request = kSale;
  std::string reply = kOk;
  int messages = 1;  // the terminal's messages in the sale or void, the last one final
};

std::vector<Row> Rows() {
  std::vector<Row> base = {
      {"Plain", {}},
      {"Fast", {"--fast"}},
      {"FastJoined", {"--fast", "--join"}},
      {"FastJoinedIntermediates", {"--fast", "--join", "--intermediate", "2"}, kSale, kOk, 3},
      {"JoinedIntermediates", {"--join", "--intermediate", "2"}, kSale, kOk, 3},
      {"EotEnqTogether", {"--eot-enq", "together", "--intermediate", "1"}, kSale, kOk, 2},
      {"FrameAndEot", {"--frame-eot"}},
      {"AckAndEnq", {"--enq-with-ack"}},
      {"AckAndWholeTurnJoined", {"--enq-with-ack", "--fast", "--join"}},
      {"RepeatedAck", {"--repeat-ack"}},
      {"RepeatedAckJoined", {"--repeat-ack", "--join"}},
      {"DleEtxInPayload", {"--answer-data", "10 03 41 42"}},
  };
  const std::pair<const char*, const char*> strays[] = {
      {"00", "00"}, {"FF", "FF"}, {"04", "04"}, {"06", "06"}, {"0D0A", "0D 0A"}};
  for (const auto& [name, bytes] : strays) {
    base.push_back({std::string("StrayBefore") + name, {"--stray-before", bytes}});
    base.push_back({std::string("StrayAfter") + name, {"--stray-after", bytes}});
  }
  base.push_back({"StrayAfterRefused", {"--stray-after", "00", "--final", "declined"}, kSale,
                  Error("Operatie esuata  ")});
  base.push_back({"StrayAfterFailed", {"--stray-after", "FF", "--final", "failed"}, kSale, Error("Operatie esuata  ")});
  base.push_back({"VoidStrayAfterCrLf", {"--stray-after", "0D 0A"}, kVoid, kOk});
  base.push_back({"VoidFastJoined", {"--fast", "--join"}, kVoid, kOk});

  std::vector<Row> rows;
  for (const Row& r : base) {
    for (int cut : {0, 1, 5}) {
      Row c = r;
      if (cut > 0) {
        c.name += "Cut" + std::to_string(cut);
        c.sim.push_back("--cut-at");
        c.sim.push_back(std::to_string(cut));
      }
      rows.push_back(c);
    }
  }
  // The answer 10 02 06 0F 10 03 41 | 42 10 03 19: the first piece ends just
  // after the byte behind the payload's DLE ETX.
  rows.push_back({"DleEtxInPayloadCutAfterIt", {"--answer-data", "10 03 41 42", "--cut-at", "7"}});
  rows.push_back({"DleEtxInPayloadRefusedCutAfterIt",
                  {"--answer-data", "10 03 41 42", "--cut-at", "7", "--final", "declined"},
                  kSale,
                  Error("Operatie esuata  ")});
  return rows;
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class VerifoneLineE2E : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string base =
        "/tmp/tarvina-line-verifone-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    link_ = base + ".tty";
    config_ = base + ".ini";
    std::ofstream(config_) << "[Serial]\nCOM5=" << link_ << "\n";
  }

  // A server still held in a driver's wait is not waited for.
  void TearDown() override {
    for (ServerProcess* p : {&server, &sim}) {
      p->Signal(SIGTERM);
      if (p->Wait(1000) < 0) {
        p->Signal(SIGKILL);
        p->Wait();
      }
    }
    std::remove(config_.c_str());
  }

  // Waits until `text` is in n lines of the simulator's output; the count.
  int WaitForCount(const std::string& text, int n, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int count = 0;
      for (const auto& l : sim.Lines()) count += l.find(text) != std::string::npos;
      if (count >= n || std::chrono::steady_clock::now() >= end) return count;
      sim.WaitForLine(text, 50, sim.Lines().size());
    }
  }

  std::string SimErrors() {
    std::string errors;
    for (const auto& l : sim.Lines())
      if (l.rfind("error:", 0) == 0) errors += l + "\n";
    return errors;
  }

  std::string link_, config_;
  ServerProcess sim, server;
};

TEST_P(VerifoneLineE2E, ReplyAsTheTerminalAnswered) {
  const Row& row = GetParam();
  std::vector<std::string> args = {"verifone", "--link", link_};
  args.insert(args.end(), row.sim.begin(), row.sim.end());
  sim.Start(BinPath("tarvina-sim"), args);
  ASSERT_GE(sim.WaitForLine("ready", 10000), 0) << "the simulator did not start";
  ASSERT_TRUE(server.StartServer(BinPath("tarvina"), {"--config", config_})) << "the server did not start";

  const auto t0 = std::chrono::steady_clock::now();
  const std::string reply = RoundTripToServer(server.port(), row.request, kReplyTimeoutMs);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // One line a row, for the record of what a billing client sees.
  std::printf("line verifone %-40s %6lld ms  %s\n", row.name.c_str(), static_cast<long long>(ms),
              reply.empty() ? "(no reply)" : Escaped(reply).c_str());

  EXPECT_EQ(reply, row.reply);
  EXPECT_LT(ms, kPromptMs);
  // The terminal had its ACK for the log-in's ENQ and frame and for each ENQ
  // and frame of its answer.
  EXPECT_EQ(WaitForCount("host ACK", 2 + 2 * row.messages, 2000), 2 + 2 * row.messages);
  EXPECT_EQ(SimErrors(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, VerifoneLineE2E, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
}  // namespace tarvina
