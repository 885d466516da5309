// What real lines do to a Verifone terminal's bytes, through the built server
// and `tarvina-sim verifone` on a pseudo-terminal, with a billing client over
// loopback TCP: writes joined (a fast terminal behind a USB adapter), stray
// bytes before and after every write, repeated ACKs, a DLE ETX inside a
// payload, each whole and cut at several points. Every sale must end with the
// reply the terminal's answer calls for, promptly, and the terminal must have
// had every ACK and EOT it was owed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/LineRows.h"

namespace tarvina {
namespace {

using linerows::kOk;

std::string Error(const std::string& msg) { return "ERROR\r\n" + msg + "\r\n[ENDPACHET]\r\n"; }

RequestFields Fields(const std::string& operatie) {
  RequestFields f;
  f.Operatie = operatie;
  f.TipPos = "6";
  f.Suma = "12.34";
  return f;
}
const linerows::Request kSale = linerows::On(Fields("0"));
const linerows::Request kVoid = [] {
  RequestFields f = Fields("2");
  f.NrBon = "57";
  return linerows::On(f);
}();

// Log-in and sale with the half-second quiet a frame may need, on a busy machine.
constexpr int kPromptMs = 4000;

struct Row {
  std::string name;
  std::vector<std::string> sim;
  linerows::Request request = kSale;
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

// Waits until `text` is in n lines of the terminal's output; the count.
int WaitForCount(ServerProcess& terminal, const std::string& text, int n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int count = 0;
    for (const auto& l : terminal.Lines()) count += l.find(text) != std::string::npos;
    if (count >= n || std::chrono::steady_clock::now() >= end) return count;
    terminal.WaitForLine(text, 50, terminal.Lines().size());
  }
}

std::string TerminalErrors(ServerProcess& terminal) {
  std::string errors;
  for (const auto& l : terminal.Lines())
    if (l.rfind("error:", 0) == 0) errors += l + "\n";
  return errors;
}

// The terminal had its ACK for the log-in's ENQ and frame and for each ENQ and
// frame of its answer, and saw nothing amiss on its line.
std::function<void(ServerProcess&)> OwedEveryAck(int messages) {
  return [messages](ServerProcess& terminal) {
    EXPECT_EQ(WaitForCount(terminal, "host ACK", 2 + 2 * messages, 2000), 2 + 2 * messages);
    EXPECT_EQ(TerminalErrors(terminal), "");
  };
}

using VerifoneLineE2E = linerows::LineTable;

TEST_F(VerifoneLineE2E, ReplyAsTheTerminalAnswered) {
  std::vector<linerows::Row> rows;
  for (const Row& r : Rows())
    rows.push_back({r.name, r.sim, r.request, r.reply, kPromptMs, OwedEveryAck(r.messages)});
  Run("verifone", rows);
}

}  // namespace
}  // namespace tarvina
