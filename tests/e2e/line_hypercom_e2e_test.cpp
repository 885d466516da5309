// How the BRD Hypercom driver reads its line, through the built server and
// `tarvina-sim hypercom`: the acknowledgement, echo and result joined in one
// write by a terminal that does not wait for the host's ACK, stray bytes
// before and after every write, a NUL on its own before the result, the echo
// sent twice, each at several cut points. Every row must end with the
// terminal's answer, well before the 180 s limit.
#include <gtest/gtest.h>

#include "tests/e2e/line_brd_rig.h"

namespace tarvina {
namespace {

TEST(LineHypercomE2E, EveryRowEndsWithTheTerminalsAnswer) {
  using V = std::vector<std::string>;
  const V fast = {"--fast", "--join"};
  const std::string kOk = kLineOk;
  std::vector<LineRow> rows = {
      {"ACK + echo + result in one write", fast, kOk},
      {"ACK + echo + result, cut at 1", With(fast, {"--cut-at", "1"}), kOk},
      {"ACK + echo + result, cut at 5", With(fast, {"--cut-at", "5"}), kOk},
      {"ACK + echo + result, cut at 9 (ETX of the echo)", With(fast, {"--cut-at", "9"}), kOk},
      {"ACK + echo + result, cut at 10", With(fast, {"--cut-at", "10"}), kOk},
      {"ACK + echo + result, cut at 16", With(fast, {"--cut-at", "16"}), kOk},
      {"a fast terminal, writes not joined", {"--fast"}, kOk},
      {"result + 00", {"--stray-after", "00"}, kOk},
      {"result + 06", {"--stray-after", "06"}, kOk},
      {"result + FF FF", {"--stray-after", "FF FF"}, kOk},
      {"result + 0D 0A, cut after the check byte", {"--stray-after", "0D 0A", "--cut-at", "11"}, kOk},
      {"00 + every write", {"--stray-before", "00"}, kOk},
      {"04 + every write", {"--stray-before", "04"}, kOk},
      {"0D 0A + every write, cut at 3", {"--stray-before", "0D 0A", "--cut-at", "3"}, kOk},
      {"a stray STX + every write", {"--stray-before", "02"}, kOk},
      {"a lone 00 in its own read before the result", {"--before-result", "00"}, kOk},
      {"the echo sent twice", {"--echo-twice"}, kOk},
      {"the echo twice, joined with the result", {"--echo-twice", "--join", "--delay", "0"}, kOk},
      {"the ACK alone and repeated, then the echo",
       {"--scenario", "split-ack", "--split-ms", "100", "--repeat-ack"}, kOk},
      {"fast, joined, 00 around every write", With(fast, {"--stray-before", "00", "--stray-after", "00"}), kOk},
      {"refusal + 00", {"--code", "51", "--stray-after", "00"},
       "ERROR\r\nOperatie esuata :   FONDURI INSUFICIENTE\r\n[ENDPACHET]\r\n"},
      {"refusal, fast and joined", With(fast, {"--code", "51"}),
       "ERROR\r\nOperatie esuata :   FONDURI INSUFICIENTE\r\n[ENDPACHET]\r\n"},
  };
  LineTable table("hypercom");
  table.Play(rows, [](int port) { return LineSale("5", port); }, 4000);
}

}  // namespace
}  // namespace tarvina
