// The Transilvania driver against a scripted terminal on the fake comm layer,
// in virtual time: every byte it writes, when it writes it, and what the
// caller reads afterwards.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "terminals/PosTransilvania/PosTransilvania.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

using namespace transilvania;
using rig::Write;

Bytes SaleFrame(double suma) { return BuildSale(suma); }

Bytes WithAck(const Bytes& frame) { return rig::Cat({{ACK}, frame}); }

const std::vector<Field> kApprovedFields = {
    {0x03, "000000001234"}, {0x07, "00"}, {0x08, "APROBAT"}, {0x0D, "************1234"},
    {0x16, "X"},            {0x0E, "77"}, {0x10, "9"}};

class TransilvaniaDriver : public rig::SerialDriverRig {
 protected:
  void SetUp() override {
    Watch([this] { return &drv; });
    drv.PortSerial = 3;
    ASSERT_TRUE(drv.OpenPort());
  }

  // The terminal ACKs the ENQ at once, then answers `request` with `answer`
  // (its ACK included) at once.
  void Answer(const Bytes& request, const Bytes& answer) {
    script = {{{ENQ}, {{0, {ACK}}}}, {request, {{0, answer}}}};
  }

  std::vector<Write> Enqs(std::initializer_list<Millis> times) {
    std::vector<Write> w;
    for (Millis t : times) w.push_back({t, {ENQ}});
    return w;
  }

  int beeps = 0;
  TPosTransilvania drv{loop, comm, [this] { ++beeps; }};
};

TEST_F(TransilvaniaDriver, ApprovedSale) {
  Answer(SaleFrame(12.34), WithAck(ResponseFrame(0, kApprovedFields)));
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  EXPECT_EQ(writes, (std::vector<Write>{{0, {ENQ}}, {0, SaleFrame(12.34)}, {0, {EOT}}}));
  EXPECT_EQ(writes[1].bytes.size(), 45u);
  EXPECT_EQ(drv.ErrCode, 0);
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.A103, "000000001234");
  EXPECT_EQ(drv.A107, "00");
  EXPECT_EQ(drv.A108, "APROBAT");
  EXPECT_EQ(drv.A10D, "************1234");
  EXPECT_EQ(drv.A116, "X");
  EXPECT_EQ(drv.A104, "");   // absent from the answer
  EXPECT_EQ(drv.A10E, "");   // present, but not a field of the sale
  EXPECT_EQ(beeps, 1);       // reading field 0x16
}

TEST_F(TransilvaniaDriver, TraceLinesOfAnExchange) {
  std::vector<std::string> lines;
  WireTrace::SetSink([&](const std::string& l) { lines.push_back(l); });
  Answer(BuildReport(), WithAck(ResponseFrame(0, {})));
  const bool ok = drv.RaportZilnic();
  WireTrace::SetSink(nullptr);
  EXPECT_TRUE(ok);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "PC :  5");
  EXPECT_EQ(lines[1], "POS :  6");
  EXPECT_EQ(lines[2], "PC :  2 0 16 \xA0 0 1 3 \xA0 2 3 R O N \xA0 3 3 9 4 6 3 6 \xB9");
  EXPECT_EQ(lines[3].rfind("POS :  6 2 0 4 \xA1 0 1 0 3 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "PC :  4");
}

TEST_F(TransilvaniaDriver, SkippedBytesShowInTheTrace) {
  std::vector<std::string> lines;
  WireTrace::SetSink([&](const std::string& l) { lines.push_back(l); });
  Answer(BuildReport(), rig::Cat({{0x0D, 0x0A, ACK}, ResponseFrame(0, {}), {0x00}}));
  const bool ok = drv.RaportZilnic();
  WireTrace::SetSink(nullptr);
  EXPECT_TRUE(ok);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].rfind("POS :  13 10 6 2 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "skip :  13 10");
  EXPECT_EQ(lines[5], "PC :  4");  // the NUL behind the answer is no business of the exchange
}

TEST_F(TransilvaniaDriver, SilentTerminalGetsSevenEnqThreeSecondsApartThenEot) {
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  std::vector<Write> expected = Enqs({0, 3000, 6000, 9000, 12000, 15000, 18000});
  expected.push_back({21000, {EOT}});
  EXPECT_EQ(writes, expected);
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.ErrCode, 0);
  EXPECT_EQ(drv.A108, "");
}

TEST_F(TransilvaniaDriver, NakToEnqRestartsTheTryAndTheNextAckIsTaken) {
  script = {{{ENQ}, {{2000, {NAK}}}},
            {{ENQ}, {{0, {ACK}}}},
            {BuildReport(), {{0, WithAck(ResponseFrame(0, {}))}}}};
  EXPECT_TRUE(drv.RaportZilnic());
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1], (Write{5000, {ENQ}}));  // 3000 ms after the NAK, not after the ENQ
  EXPECT_EQ(writes[3], (Write{5000, {EOT}}));
}

TEST_F(TransilvaniaDriver, AckAndStxAloneAreNoAnswerAndTheWaitRunsToItsTimeOut) {
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{1000, {ACK, STX}}}}};
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  ASSERT_EQ(writes.size(), 3u);
  // 180 s of silence after the last byte, not after the request.
  EXPECT_EQ(writes[2], (Write{181000, {EOT}}));
  EXPECT_TRUE(drv.EroareComunicare);
  EXPECT_EQ(drv.ErrCode, 0);

  // The interval is back to 3 s for the next operation's handshake.
  writes.clear();
  script.clear();
  EXPECT_FALSE(drv.RaportZilnic());
  EXPECT_EQ(writes[1].at - writes[0].at, 3000);
}

TEST_F(TransilvaniaDriver, AnswerInChunksCompletesAtTheChunkThatEndsTheFrame) {
  const Bytes answer = WithAck(ResponseFrame(0, kApprovedFields));
  const std::size_t n = answer.size();
  // The second chunk ends with ETX and one CRC byte: not yet complete.
  const std::vector<Bytes> chunks = {Bytes(answer.begin(), answer.begin() + 1),
                                     Bytes(answer.begin() + 1, answer.begin() + 10),
                                     Bytes(answer.begin() + 10, answer.end() - 1),
                                     Bytes(answer.end() - 1, answer.end())};
  ASSERT_EQ(answer[n - 3], ETX);
  // Each chunk 170 s after the previous one: only a restarted interval survives that.
  std::vector<rig::Reply> replies;
  for (std::size_t i = 0; i < chunks.size(); ++i) replies.push_back({static_cast<Millis>(170000 * (i + 1)), chunks[i]});
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), replies}};
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], (Write{680000, {EOT}}));
  EXPECT_EQ(drv.A108, "APROBAT");
}

// The answer's fields are binary: a chunk that ends two bytes after a 0x03
// inside it (here field 0x03's id, then its length and first digit) has ETX
// third from the end. Taking that for the end read the answer half-way, sent
// EOT while the terminal was still sending, and its tail spoiled the next
// operation's handshake.
TEST_F(TransilvaniaDriver, AChunkEndingAfterA03InsideAFieldIsNotTheEnd) {
  const Bytes answer = WithAck(ResponseFrame(0, kApprovedFields));
  ASSERT_EQ(answer[9], 0x03);  // ACK STX N N A1 00 01 00 A1 03 0C '0' ...
  const Bytes head(answer.begin(), answer.begin() + 12), tail(answer.begin() + 12, answer.end());
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{10, head}, {1000, tail}}}};
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  EXPECT_EQ(writes, (std::vector<Write>{{0, {ENQ}}, {0, SaleFrame(12.34)}, {1000, {EOT}}}));
  EXPECT_EQ(drv.A108, "APROBAT");
  EXPECT_EQ(drv.A10D, "************1234");
}

// A length field that promises more than comes: the answer that ended in ETX
// stands as it came once 2 s pass without more, instead of 180 s and a
// communication error.
TEST_F(TransilvaniaDriver, AnAnswerShorterThanItsLengthFieldStandsAfterTwoQuietSeconds) {
  Bytes answer = WithAck(ResponseFrame(0, kApprovedFields));
  answer[3] = static_cast<std::uint8_t>(answer[3] + 5);  // 5 bytes more than there are
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{10, answer}}}};
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  EXPECT_EQ(writes.back(), (Write{2010, {EOT}}));
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.A10D, "************1234");
}

// A handshake try that timed out a moment before its ACK came is followed by
// another ENQ, and the terminal acknowledges both: the second ACK lands in
// front of the answer. Before, the answer then never counted as complete and
// a sale the terminal approved was reported failed 180 s later.
TEST_F(TransilvaniaDriver, TheLateAckOfAnEarlierEnqDoesNotHideTheAnswer) {
  const Bytes answer = WithAck(ResponseFrame(0, kApprovedFields));
  script = {{{ENQ}, {{3001, {ACK}}}}, {{ENQ}, {{5, {ACK}}}}, {SaleFrame(12.34), {{10, answer}}}};
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  EXPECT_EQ(writes, (std::vector<Write>{{0, {ENQ}}, {3000, {ENQ}}, {3001, SaleFrame(12.34)}, {3011, {EOT}}}));
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.A108, "APROBAT");
}

// Bytes the line adds behind the answer (a NUL, an EOT, noise) used to keep
// the third byte from the end off the ETX: no EOT, no reply, approval or
// refusal. The answer is whole by its length field, whatever follows it.
TEST_F(TransilvaniaDriver, BytesAfterTheAnswerDoNotHoldIt) {
  const Bytes approval = ResponseFrame(0, kApprovedFields);
  const Bytes refusal = ResponseFrame(5, {{0x07, "51"}, {0x08, "REFUZAT"}});
  for (const Bytes& stray : {Bytes{0x00}, Bytes{EOT}, Bytes{0xFF, 0xFF}, Bytes{0x0D, 0x0A}})
    for (const Bytes* answer : {&approval, &refusal}) {
      SCOPED_TRACE(rig::Hex(stray) + (answer == &approval ? " approval" : " refusal"));
      writes.clear();
      Answer(SaleFrame(12.34), rig::Cat({{ACK}, *answer, stray}));
      drv.Suma = 12.34;
      EXPECT_EQ(drv.PosSaleByCard(), answer == &approval);
      EXPECT_EQ(writes.back(), (Write{Now(), {EOT}}));
      EXPECT_EQ(writes.size(), 3u);
      EXPECT_FALSE(drv.EroareComunicare);
      EXPECT_EQ(drv.ErrCode, answer == &approval ? 0 : 5);
    }
}

// Noise in front of the handshake's ACK and of the answer, and a stray STX in
// front of the answer's own, are skipped; the STX no longer holds the line
// waiting for the 512 bytes its "length" (02 00) announced.
TEST_F(TransilvaniaDriver, BytesBeforeTheAckAndTheAnswerAreSkipped) {
  const Bytes answer = ResponseFrame(0, kApprovedFields);
  for (const Bytes& stray :
       {Bytes{0x00}, Bytes{0xFF}, Bytes{EOT}, Bytes{0x0D, 0x0A}, Bytes{STX}, Bytes{STX, 0x00}}) {
    SCOPED_TRACE(rig::Hex(stray));
    writes.clear();
    script = {{{ENQ}, {{0, rig::Cat({stray, {ACK}})}}},
              {SaleFrame(12.34), {{0, rig::Cat({stray, {ACK}, stray, answer})}}}};
    drv.Suma = 12.34;
    EXPECT_TRUE(drv.PosSaleByCard());
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(drv.A108, "APROBAT");
  }
}

// A refusal whose frame (length 0x0103) stops after 06 02 01 03 A1 00 for
// 2.5 s: the 0x03 third from the end is the length's low byte, not an ETX.
// It was taken for an early end, and 2 s on the result code that had not
// arrived read as 0: the refusal went to the till as PROCESAREOK.
TEST_F(TransilvaniaDriver, ARefusalCutInItsFirstFieldWaitsForTheRest) {
  std::vector<Field> fields{{0x08, "FONDURI INSUFICIENTE"}};
  fields.push_back({0x10, std::string(0x103 - 4 - 23 - 3, 'x')});
  const Bytes refusal = WithAck(ResponseFrame(5, fields));
  ASSERT_EQ(refusal[2], 0x01);
  ASSERT_EQ(refusal[3], 0x03);
  const Bytes head(refusal.begin(), refusal.begin() + 6), tail(refusal.begin() + 6, refusal.end());
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{0, head}, {2500, tail}}}};
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  EXPECT_EQ(writes.back(), (Write{2500, {EOT}}));
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.ErrCode, 5);
  EXPECT_EQ(drv.A108, "FONDURI INSUFICIENTE");
}

// A short answer whose ETX comes before its result code: after the 2 s of
// silence it is a failed answer, never an approval.
TEST_F(TransilvaniaDriver, AShortAnswerWithoutItsResultCodeFails) {
  Bytes cut = BuildFrame(kTagResponse, {});  // STX 00 00 ETX CRC
  cut[2] = 0x10;                             // a length that promises 16 bytes
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{10, WithAck(cut)}}}};
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  EXPECT_EQ(writes.back(), (Write{2010, {EOT}}));
  EXPECT_TRUE(drv.EroareComunicare);
  EXPECT_EQ(drv.ErrCode, 0);
}

TEST_F(TransilvaniaDriver, RefusalGivesFalseWithCodeAndFields) {
  Answer(SaleFrame(12.34), WithAck(ResponseFrame(5, {{0x07, "51"}, {0x08, "FONDURI INSUFICIENTE"}})));
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  EXPECT_EQ(drv.ErrCode, 5);
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.A107, "51");
  EXPECT_EQ(drv.A108, "FONDURI INSUFICIENTE");
  EXPECT_EQ(writes.back().bytes, Bytes{EOT});
}

TEST_F(TransilvaniaDriver, AnswerWhoseFirstFieldIsNotTheResultCode) {
  Answer(SaleFrame(1), WithAck(BuildFrame(kTagResponse, {{0x08, "APROBAT"}, {0x00, std::string(1, '\0')}})));
  drv.Suma = 1;
  EXPECT_FALSE(drv.PosSaleByCard());
  EXPECT_FALSE(drv.EroareComunicare);
  EXPECT_EQ(drv.ErrCode, 0);
  EXPECT_EQ(drv.A108, "");  // nothing copied
  EXPECT_EQ(beeps, 0);
}

TEST_F(TransilvaniaDriver, VoidSendsReceiptAndAmountAndReadsOnlyTheMessage) {
  Answer(BuildVoid(12.34, "123"), WithAck(ResponseFrame(1, {{0x07, "12"}, {0x08, "TRANZACTIE INEXISTENTA"}})));
  drv.Suma = 12.34;
  drv.NrBon = "123";
  EXPECT_FALSE(drv.VoidPosSale());
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].bytes, BuildVoid(12.34, "123"));
  EXPECT_EQ(writes[1].bytes.size(), 34u);
  EXPECT_EQ(drv.ErrCode, 1);
  EXPECT_EQ(drv.A108, "TRANZACTIE INEXISTENTA");
  EXPECT_EQ(drv.A107, "");
}

TEST_F(TransilvaniaDriver, DailyReportReadsItsFields) {
  Answer(BuildReport(), WithAck(ResponseFrame(0, kApprovedFields)));
  EXPECT_TRUE(drv.RaportZilnic());
  EXPECT_EQ(writes[1].bytes, BuildReport());
  EXPECT_EQ(drv.A10E, "77");
  EXPECT_EQ(drv.A110, "9");
  EXPECT_EQ(drv.A108, "APROBAT");
  EXPECT_EQ(drv.A10D, "");  // a sale field
  EXPECT_EQ(beeps, 0);
}

TEST_F(TransilvaniaDriver, StatusQueryIsTrueForAnyWellFormedAnswer) {
  Answer(BuildStatus(), WithAck(ResponseFrame(7, {})));
  drv.ErrCode = 42;
  EXPECT_TRUE(drv.GetPosInfo());
  EXPECT_EQ(writes[1].bytes, BuildStatus());
  EXPECT_EQ(drv.ErrCode, 42);  // not touched

  // Its wait keeps the 3 s interval.
  writes.clear();
  script = {{{ENQ}, {{0, {ACK}}}}};
  EXPECT_FALSE(drv.GetPosInfo());
  EXPECT_EQ(writes.back(), (Write{3000, {EOT}}));
}

TEST_F(TransilvaniaDriver, StopDuringTheAnswerWaitEndsItAtOnce) {
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{0, {ACK}}}}};
  StopAt(5000);
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], (Write{5000, {EOT}}));
  EXPECT_TRUE(drv.EroareComunicare);
}

TEST_F(TransilvaniaDriver, StopDuringTheHandshakeSendsNoFurtherEnq) {
  StopAt(4000);  // during the second try
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  std::vector<Write> expected = Enqs({0, 3000});
  expected.push_back({4000, {EOT}});
  EXPECT_EQ(writes, expected);
  EXPECT_TRUE(drv.EroareComunicare);  // as after a STOP in the answer wait
}

TEST_F(TransilvaniaDriver, AmountThatCannotBeSentLeavesTheLineAlone) {
  // A terminal that approves whatever frame comes, so a frame sent by mistake
  // would show as a success too.
  terminal = [this](const Bytes& b) {
    if (b == Bytes{ENQ}) comm.Deliver({ACK});
    if (!b.empty() && b[0] == STX) comm.Deliver(WithAck(ResponseFrame(0, {})));
  };
  for (double suma : {-10.0, 1e10}) {
    drv.Suma = suma;
    EXPECT_FALSE(drv.PosSaleByCard()) << suma;
    drv.NrBon = '1';
    EXPECT_FALSE(drv.VoidPosSale()) << suma;
  }
  EXPECT_TRUE(writes.empty());
}

TEST_F(TransilvaniaDriver, OverlongAnswerIsCutAndTheWaitGoesOn) {
  Bytes flood(2500, 0xA1);
  flood[0] = ACK;
  flood[1] = STX;
  script = {{{ENQ}, {{0, {ACK}}}}, {SaleFrame(12.34), {{0, flood}, {1000, Bytes(300, 0x16)}}}};
  drv.Suma = 12.34;
  EXPECT_FALSE(drv.PosSaleByCard());
  EXPECT_TRUE(drv.EroareComunicare);
  EXPECT_EQ(writes.back(), (Write{181000, {EOT}}));
}

TEST_F(TransilvaniaDriver, TheLargestAnswerTheBufferHoldsCompletes) {
  // 1000 bytes: the ACK and a frame of 999, its length field true.
  const Bytes frame = ResponseFrame(0, {{0x10, std::string(255, 'a')},
                                        {0x11, std::string(255, 'b')},
                                        {0x12, std::string(255, 'c')},
                                        {0x13, std::string(212, 'd')}});
  ASSERT_EQ(frame.size(), 999u);
  Answer(SaleFrame(12.34), WithAck(frame));
  drv.Suma = 12.34;
  EXPECT_TRUE(drv.PosSaleByCard());
  EXPECT_EQ(writes.back(), (Write{0, {EOT}}));
  EXPECT_EQ(drv.A113, std::string(212, 'd'));
}

TEST_F(TransilvaniaDriver, WriteFailurePassesAfterEotIsAttempted) {
  script = {{{ENQ}, {{0, {ACK}}}}};
  terminal = [this](const Bytes& b) {
    if (b == Bytes{ENQ}) comm.FailNext("Write", 5);  // the request frame
  };
  drv.Suma = 12.34;
  EXPECT_THROW(drv.PosSaleByCard(), EComPort);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].bytes, Bytes{EOT});

  // The interval went back to 3 s.
  writes.clear();
  terminal = nullptr;
  script.clear();
  EXPECT_FALSE(drv.RaportZilnic());
  EXPECT_EQ(writes[1].at - writes[0].at, 3000);
}

}  // namespace
}  // namespace tarvina
