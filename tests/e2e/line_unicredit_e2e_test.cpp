// UniCredit terminals on lines that join, cut and add bytes, through the real
// server: every row must reach the till as the terminal answered, at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LineRows.h"

namespace tarvina {
namespace {

using linerows::kOk;
using linerows::Row;
using linerows::With;

const std::string kRefused = "ERROR\r\nOperatie esuata :   TRANZACTIE REFUZATA\r\rFONDURI INSUFICIENTE\r\n[ENDPACHET]\r\n";

const std::vector<std::string> kRefuse = {"--result", "TRANZACTIE REFUZATA", "--extra", "FONDURI INSUFICIENTE"};

using UnicreditLine = linerows::LineTable;

TEST_F(UnicreditLine, EveryRowAnsweredAsTheTerminalAnswered) {
  std::vector<Row> rows;
  const auto row = linerows::SaleRows("4", 3000);
  auto add = [&](const std::string& name, const std::vector<std::string>& args, const std::string& reply) {
    rows.push_back(row(name, args, reply));
  };
  // The acknowledgement and an intermediate message in one write, the line's
  // bytes behind it; the answer 80 ms later.
  const std::vector<std::string> ack_interim = {"--scenario", "ack-with-message", "--intermediate", "1", "--delay", "80"};
  for (const char* after : {"00", "04", "FF FF", "06", "0D 0A"}) {
    add(std::string("ack + intermediate + ") + after + ", approval 80 ms later",
        With(ack_interim, {"--stray-after", after}), kOk);
    add(std::string("ack + intermediate + ") + after + ", refusal 80 ms later",
        With(With(ack_interim, kRefuse), {"--stray-after", after}), kRefused);
  }
  for (const char* before : {"00", "FF", "04", "06", "0D 0A", "01"})
    add(std::string(before) + " before every frame", {"--intermediate", "1", "--stray-before", before}, kOk);
  // Frames joined: a terminal that does not wait for the PC's acknowledgements.
  add("intermediate + answer in one write", {"--scenario", "two-messages"}, kOk);
  add("ack, two intermediates, answer in one write", {"--scenario", "burst", "--intermediate", "2"}, kOk);
  add("a fast terminal, its writes joined", {"--fast", "--join", "--intermediate", "2"}, kOk);
  add("a fast terminal, NUL after every write", {"--fast", "--intermediate", "2", "--stray-after", "00"}, kOk);
  add("a fast terminal refusing, joined", With(kRefuse, {"--fast", "--join", "--intermediate", "1"}), kRefused);
  // Joined and cut at several points, 30 ms apart.
  for (const char* cut : {"1", "5", "8", "9", "13", "20"}) {
    add(std::string("fast, joined, cut after byte ") + cut,
        {"--fast", "--join", "--intermediate", "1", "--cut-at", cut}, kOk);
    add(std::string("NUL around every write, cut after byte ") + cut,
        {"--intermediate", "1", "--stray-before", "00", "--stray-after", "00", "--cut-at", cut}, kOk);
  }
  Run("unicredit", rows);
}

}  // namespace
}  // namespace tarvina
