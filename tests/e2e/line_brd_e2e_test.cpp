// How the BRD sale reads its line, through the built server and `tarvina-sim
// brd`: an approval joined to an intermediate frame or to the ACK, stray bytes
// before and after every write of the terminal, repeated acknowledgements, a
// terminal that does not wait for the PC's ACK, each at several cut points.
// Every row must end with the terminal's answer, well before any limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LineRows.h"

namespace tarvina {
namespace {

using linerows::kOk;
using linerows::Row;
using linerows::With;

using LineBrdE2E = linerows::LineTable;

TEST_F(LineBrdE2E, EveryRowEndsWithTheTerminalsAnswer) {
  using V = std::vector<std::string>;
  const V joined = {"--intermediate", "1", "--fast", "--join"};
  const auto row = linerows::SaleRows("1", 6000);
  std::vector<Row> rows = {
      row("approval (02) + 00", {"--answer", "approved02", "--stray-after", "00"}, kOk),
      row("approval (02) + FF", {"--answer", "approved02", "--stray-after", "FF"}, kOk),
      row("approval (02) + 06", {"--answer", "approved02", "--stray-after", "06"}, kOk),
      row("approval (01) + 0D 0A", {"--stray-after", "0D 0A"}, kOk),
      row("approval + 0D 0A, cut after the LRC", {"--stray-after", "0D 0A", "--cut-at", "17"}, kOk),
      row("00 + every write", {"--stray-before", "00"}, kOk),
      row("FF + every write", {"--stray-before", "FF"}, kOk),
      row("04 + every write", {"--stray-before", "04"}, kOk),
      row("a stray STX + every write", {"--stray-before", "02"}, kOk),
      // Past the 2 s limit: the ACK behind the stray byte must have counted.
      row("00 + every write, answer after 2.5 s", {"--stray-before", "00", "--delay", "2500"}, kOk),
      row("a stray STX + every write, answer after 2.5 s", {"--stray-before", "02", "--delay", "2500"}, kOk),
      row("intermediate + approval in one write", joined, kOk),
      row("ACK + intermediate + approval in one write", With(joined, {"--ack-with-answer"}), kOk),
      row("ACK + intermediate + approval, cut at 1", With(joined, {"--ack-with-answer", "--cut-at", "1"}), kOk),
      row("ACK + intermediate + approval, cut at 7", With(joined, {"--ack-with-answer", "--cut-at", "7"}), kOk),
      row("ACK + intermediate + approval, cut at 22", With(joined, {"--ack-with-answer", "--cut-at", "22"}), kOk),
      row("ACK + intermediate + approval, cut at 30", With(joined, {"--ack-with-answer", "--cut-at", "30"}), kOk),
      row("intermediate + approval, cut at 21 (ETX of the first)", With(joined, {"--cut-at", "21"}), kOk),
      row("two intermediates + approval + 00, 0D 0A", {"--intermediate", "2", "--fast", "--join", "--stray-after", "00",
                                                        "--stray-before", "0D 0A"}, kOk),
      row("a fast terminal, writes not joined", {"--intermediate", "2", "--fast"}, kOk),
      row("the ACK repeated", {"--repeat-ack"}, kOk),
      row("the ACK repeated, answer after 2.5 s", {"--repeat-ack", "--delay", "2500"}, kOk),
      row("the ACK repeated, with the answer", {"--repeat-ack", "--ack-with-answer", "--intermediate", "1"}, kOk),
      row("refusal + 00", {"--answer", "refused", "--stray-after", "00"},
          "ERROR\r\nTranzactie refuzata : FONDURI INSUFICIENTE  \r\n[ENDPACHET]\r\n"),
      row("22000000 + FF after intermediate, joined", With(joined, {"--answer", "message", "--stray-after", "FF"}),
          "ERROR\r\nOPERATIE\r\n[ENDPACHET]\r\n"),
  };
  // BRD's line knows COM1 to COM9 only.
  Run("brd", rows, 9);
}

}  // namespace
}  // namespace tarvina
