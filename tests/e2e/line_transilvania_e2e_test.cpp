// Banca Transilvania terminals on lines that join, cut and add bytes, through
// the real server: every row must reach the till as the terminal answered,
// at once (the stalled answer: once its rest has come).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LineRows.h"

namespace tarvina {
namespace {

using linerows::kOk;
using linerows::Row;
using linerows::With;

const auto Sale = linerows::Sale("3");

const std::string kRefused =
    "ERROR\r\nEroare la inregistrare tranzactie :   FONDURI INSUFICIENTE  Cod eroare banca : 51\r\n[ENDPACHET]\r\n";

const std::vector<std::string> kRefuse = {"--scenario", "refuse", "--result", "5"};

using TransilvaniaLine = linerows::LineTable;

TEST_F(TransilvaniaLine, EveryRowAnsweredAsTheTerminalAnswered) {
  std::vector<Row> rows;
  auto add = [&](const std::string& name, const std::vector<std::string>& args, const std::string& reply,
                 int within_ms = 3000) { rows.push_back({name, args, Sale, reply, within_ms}); };
  // The ACK and the answer in one read, the line's bytes behind them.
  for (const char* after : {"00", "04", "FF FF", "06", "0D 0A"}) {
    add(std::string("ACK + answer + ") + after, {"--join", "--stray-after", after}, kOk);
    add(std::string("ACK + refusal + ") + after, With(kRefuse, {"--join", "--stray-after", after}), kRefused);
  }
  // The line's bytes in front of every write: the ENQ's ACK and the answer.
  for (const char* before : {"00", "FF", "04", "06", "0D 0A", "02"})
    add(std::string(before) + " before every write", {"--stray-before", before}, kOk);
  add("every ACK twice", {"--repeat-ack"}, kOk);
  add("every ACK twice, ACK + refusal in one read", With(kRefuse, {"--repeat-ack", "--join"}), kRefused);
  // The joined ACK and answer cut at several points, 30 ms apart.
  for (const char* cut : {"1", "2", "3", "4", "6", "8", "20"}) {
    add(std::string("ACK + answer cut after byte ") + cut, {"--join", "--cut-at", cut}, kOk);
    add(std::string("NUL + ACK + refusal + NUL cut after byte ") + cut,
        With(kRefuse, {"--join", "--stray-before", "00", "--stray-after", "00", "--cut-at", cut}), kRefused);
  }
  // A refusal of 0x0103 data bytes (the sale's answer fields and a 186-letter
  // message) that stops after 06 02 01 03 A1 00 for 2.5 s: the 0x03 is the
  // length's low byte, not an ETX. The refusal, once it is in.
  add("refusal stalled after 06 02 01 03 A1 00",
      With(kRefuse, {"--a108", std::string(186, 'R'), "--stall-at", "6", "--stall-ms", "2500"}),
      "ERROR\r\nEroare la inregistrare tranzactie :   " + std::string(186, 'R') +
          "  Cod eroare banca : 51\r\n[ENDPACHET]\r\n",
      4500);
  add("approval stalled after 06 02 00", {"--stall-at", "3", "--stall-ms", "2500"}, kOk, 4500);
  Run("transilvania", rows);
}

}  // namespace
}  // namespace tarvina
