// How the BRD Hypercom driver reads its line, through the built server and
// `tarvina-sim hypercom`: the acknowledgement, echo and result joined in one
// write by a terminal that does not wait for the host's ACK, stray bytes
// before and after every write, a NUL on its own before the result, the echo
// sent twice, each at several cut points. Every row must end with the
// terminal's answer, well before the 180 s limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LineRows.h"

namespace tarvina {
namespace {

using linerows::kOk;
using linerows::Row;
using linerows::With;

using LineHypercomE2E = linerows::LineTable;

TEST_F(LineHypercomE2E, EveryRowEndsWithTheTerminalsAnswer) {
  using V = std::vector<std::string>;
  const V fast = {"--fast", "--join"};
  const auto row = linerows::SaleRows("5", 4000);
  std::vector<Row> rows = {
      row("ACK + echo + result in one write", fast, kOk),
      row("ACK + echo + result, cut at 1", With(fast, {"--cut-at", "1"}), kOk),
      row("ACK + echo + result, cut at 5", With(fast, {"--cut-at", "5"}), kOk),
      row("ACK + echo + result, cut at 9 (ETX of the echo)", With(fast, {"--cut-at", "9"}), kOk),
      row("ACK + echo + result, cut at 10", With(fast, {"--cut-at", "10"}), kOk),
      row("ACK + echo + result, cut at 16", With(fast, {"--cut-at", "16"}), kOk),
      row("a fast terminal, writes not joined", {"--fast"}, kOk),
      row("result + 00", {"--stray-after", "00"}, kOk),
      row("result + 06", {"--stray-after", "06"}, kOk),
      row("result + FF FF", {"--stray-after", "FF FF"}, kOk),
      row("result + 0D 0A, cut after the check byte", {"--stray-after", "0D 0A", "--cut-at", "11"}, kOk),
      row("00 + every write", {"--stray-before", "00"}, kOk),
      row("04 + every write", {"--stray-before", "04"}, kOk),
      row("0D 0A + every write, cut at 3", {"--stray-before", "0D 0A", "--cut-at", "3"}, kOk),
      row("a stray STX + every write", {"--stray-before", "02"}, kOk),
      row("a lone 00 in its own read before the result", {"--before-result", "00"}, kOk),
      row("the echo sent twice", {"--echo-twice"}, kOk),
      row("the echo twice, joined with the result", {"--echo-twice", "--join", "--delay", "0"}, kOk),
      row("the ACK alone and repeated, then the echo",
          {"--scenario", "split-ack", "--split-ms", "100", "--repeat-ack"}, kOk),
      row("fast, joined, 00 around every write", With(fast, {"--stray-before", "00", "--stray-after", "00"}), kOk),
      row("refusal + 00", {"--code", "51", "--stray-after", "00"},
          "ERROR\r\nOperatie esuata :   FONDURI INSUFICIENTE\r\n[ENDPACHET]\r\n"),
      row("refusal, fast and joined", With(fast, {"--code", "51"}),
          "ERROR\r\nOperatie esuata :   FONDURI INSUFICIENTE\r\n[ENDPACHET]\r\n"),
  };
  Run("hypercom", rows);
}

}  // namespace
}  // namespace tarvina
