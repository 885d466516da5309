// How the BRD sale reads its line, through the built server and `tarvina-sim
// brd`: an approval joined to an intermediate frame or to the ACK, stray bytes
// before and after every write of the terminal, repeated acknowledgements, a
// terminal that does not wait for the PC's ACK, each at several cut points.
// Every row must end with the terminal's answer, well before any limit.
#include <gtest/gtest.h>

#include "tests/e2e/line_brd_rig.h"

namespace tarvina {
namespace {

TEST(LineBrdE2E, EveryRowEndsWithTheTerminalsAnswer) {
  using V = std::vector<std::string>;
  const V joined = {"--intermediate", "1", "--fast", "--join"};
  const std::string kOk = kLineOk;
  std::vector<LineRow> rows = {
      {"approval (02) + 00", {"--answer", "approved02", "--stray-after", "00"}, kOk},
      {"approval (02) + FF", {"--answer", "approved02", "--stray-after", "FF"}, kOk},
      {"approval (02) + 06", {"--answer", "approved02", "--stray-after", "06"}, kOk},
      {"approval (01) + 0D 0A", {"--stray-after", "0D 0A"}, kOk},
      {"approval + 0D 0A, cut after the LRC", {"--stray-after", "0D 0A", "--cut-at", "17"}, kOk},
      {"00 + every write", {"--stray-before", "00"}, kOk},
      {"FF + every write", {"--stray-before", "FF"}, kOk},
      {"04 + every write", {"--stray-before", "04"}, kOk},
      {"a stray STX + every write", {"--stray-before", "02"}, kOk},
      // Past the 2 s limit: the ACK behind the stray byte must have counted.
      {"00 + every write, answer after 2.5 s", {"--stray-before", "00", "--delay", "2500"}, kOk},
      {"a stray STX + every write, answer after 2.5 s", {"--stray-before", "02", "--delay", "2500"}, kOk},
      {"intermediate + approval in one write", joined, kOk},
      {"ACK + intermediate + approval in one write", With(joined, {"--ack-with-answer"}), kOk},
      {"ACK + intermediate + approval, cut at 1", With(joined, {"--ack-with-answer", "--cut-at", "1"}), kOk},
      {"ACK + intermediate + approval, cut at 7", With(joined, {"--ack-with-answer", "--cut-at", "7"}), kOk},
      {"ACK + intermediate + approval, cut at 22", With(joined, {"--ack-with-answer", "--cut-at", "22"}), kOk},
      {"ACK + intermediate + approval, cut at 30", With(joined, {"--ack-with-answer", "--cut-at", "30"}), kOk},
      {"intermediate + approval, cut at 21 (ETX of the first)", With(joined, {"--cut-at", "21"}), kOk},
      {"two intermediates + approval + 00, 0D 0A", {"--intermediate", "2", "--fast", "--join", "--stray-after", "00",
                                                     "--stray-before", "0D 0A"}, kOk},
      {"a fast terminal, writes not joined", {"--intermediate", "2", "--fast"}, kOk},
      {"the ACK repeated", {"--repeat-ack"}, kOk},
      {"the ACK repeated, answer after 2.5 s", {"--repeat-ack", "--delay", "2500"}, kOk},
      {"the ACK repeated, with the answer", {"--repeat-ack", "--ack-with-answer", "--intermediate", "1"}, kOk},
      {"refusal + 00", {"--answer", "refused", "--stray-after", "00"},
       "ERROR\r\nTranzactie refuzata : FONDURI INSUFICIENTE  \r\n[ENDPACHET]\r\n"},
      {"22000000 + FF after intermediate, joined", With(joined, {"--answer", "message", "--stray-after", "FF"}),
       "ERROR\r\nOPERATIE\r\n[ENDPACHET]\r\n"},
  };
  LineTable table("brd");
  table.Play(rows, [](int port) { return LineSale("1", port); }, 6000);
}

}  // namespace
}  // namespace tarvina
