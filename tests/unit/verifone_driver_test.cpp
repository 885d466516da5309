// The Verifone driver against a scripted terminal on the in-memory line, in
// virtual time: every byte the driver writes is checked, and silences of
// minutes pass at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "terminals/PosVerifoneIntf/PosVerifoneIntf.h"
#include "terminals/PosVerifoneIntf/VerifoneFrames.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

using namespace verifone;
using rig::Ascii;
using rig::Cat;
using rig::Step;

const Bytes kEnq{ENQ}, kAck{ACK}, kEot{EOT}, kNak{NAK};
const Bytes kLogInFrame{0x10, 0x02, 0x06, 0x00, 0x00, 0x10, 0x03, 0x06};
const Bytes kLogOutFrame{0x10, 0x02, 0x06, 0x02, 0x00, 0x10, 0x03, 0x04};
const Bytes kSaleFrame = Cat({{0x10, 0x02, 0x06, 0x01, 0x15}, Ascii("000000001234000000000"), {0x10, 0x03, 0x26}});
const Bytes kVoidFrame = Cat({{0x10, 0x02, 0x06, 0x30, 0x12}, Ascii("000000001234000057"), {0x10, 0x03, 0x22}});

Bytes Answer(const Bytes& payload) { return BuildFrame(payload); }
const Bytes kApprovedFrame = Answer({0x06, 0x0F});
const Bytes kIntermediateFrame = Answer(Cat({{0x01}, Ascii("Introduceti cardul")}));

class VerifoneDriverTest : public rig::SerialDriverRig {
 protected:
  void SetUp() override {
    Watch([this] { return drv.get(); });
    drv->PortSerial = 3;
    ASSERT_TRUE(drv->OpenPort());
  }

  // The rig's far side goes first: the driver's close waits in the loop.
  void TearDown() override {
    SerialDriverRig::TearDown();
    drv.reset();
  }

  // The log-in exchange up to the terminal's EOT, with the given answer payload.
  void ScriptLogIn(const Bytes& answer_payload) {
    script = {{kEnq, {{0, kAck}}},
              {kLogInFrame, {{0, kAck}}},
              {kEot, {{0, kEnq}}},
              {kAck, {{0, Answer(answer_payload)}}},
              {kAck, {{0, kEot}}}};
  }
  // The host's turn of a sale or void up to its EOT, answered by the terminal's ENQ.
  void ScriptHostTurn(const Bytes& frame) { script = {{kEnq, {{0, kAck}}}, {frame, {{0, kAck}}}, {kEot, {{0, kEnq}}}}; }

  // A STOP while the driver waits after its next ACK. A posted call, not a
  // timer: it lands before any virtual time passes. It may still be queued
  // when the driver goes at the end of the test, hence the check.
  void StopAfterTheNextAck() {
    terminal = [this](const Bytes& b) {
      if (b == kAck) loop.Post([this] {
        if (drv) drv->IesireFortata = true;
      });
    };
  }

  std::unique_ptr<TPosVerifone> drv = std::make_unique<TPosVerifone>(loop, comm);
};

TEST_F(VerifoneDriverTest, LogInExchangeByteForByte) {
  ScriptLogIn({0x80});
  EXPECT_TRUE(drv->LogIn());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kLogInFrame, kEot, kAck, kAck}));
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(Now(), 0);  // every wait ended on its byte, none on the timer
  EXPECT_FALSE(drv->TimerEnabled());
  // One decimal line per arrival: ACK, ACK, ENQ, the answer frame, EOT.
  ASSERT_EQ(drv->Log.size(), 5u);
  EXPECT_EQ(drv->Log[3], "16 2 128 16 3 128 ");
}

// Every way a log-in can end, with what the driver must have written and how
// long it must have waited.
struct LogInCase {
  const char* name;
  std::deque<Step> script;
  bool result;
  std::vector<Bytes> writes;
  Millis elapsed;
};

class VerifoneLogInTest : public VerifoneDriverTest, public testing::WithParamInterface<LogInCase> {};

TEST_P(VerifoneLogInTest, Outcome) {
  const LogInCase& c = GetParam();
  script = c.script;
  EXPECT_EQ(drv->LogIn(), c.result);
  EXPECT_EQ(WrittenFrames(), c.writes);
  EXPECT_EQ(Now(), c.elapsed);
  EXPECT_FALSE(drv->TimerEnabled());
  EXPECT_EQ(drv->TimerInterval(), 10000);
}

const LogInCase kLogInCases[] = {
    {"Answer81Fails",
     {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}, {kAck, {{0, Answer({0x81})}}},
      {kAck, {{0, kEot}}}},
     false, {kEnq, kLogInFrame, kEot, kAck, kAck}, 0},
    {"EnqButNoFrameStaysTrue", {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}},
     true, {kEnq, kLogInFrame, kEot, kAck}, 10000},
    {"AnswerWithoutEotStillCounts",
     {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}, {kAck, {{0, Answer({0x80})}}}},
     true, {kEnq, kLogInFrame, kEot, kAck, kAck}, 10000},
    {"NoAckToEnq", {}, false, {kEnq}, 10000},
    {"NakToEnq", {{kEnq, {{0, kNak}}}}, false, {kEnq}, 10000},
    {"NoAckToFrame", {{kEnq, {{0, kAck}}}}, false, {kEnq, kLogInFrame}, 10000},
    {"NoEnqAfterEot", {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}}, false, {kEnq, kLogInFrame, kEot}, 10000},
    {"EachByteJustInTime",
     {{kEnq, {{9999, kAck}}}, {kLogInFrame, {{9999, kAck}}}, {kEot, {{9999, kEnq}}},
      {kAck, {{9999, Answer({0x80})}}}, {kAck, {{9999, kEot}}}},
     true, {kEnq, kLogInFrame, kEot, kAck, kAck}, 5 * 9999},
    {"AnswerAfterTheLimitIsNotSeen",
     {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}, {kAck, {{10001, Answer({0x81})}}}},
     true, {kEnq, kLogInFrame, kEot, kAck}, 10000},
};

INSTANTIATE_TEST_SUITE_P(Cases, VerifoneLogInTest, testing::ValuesIn(kLogInCases),
                         [](const testing::TestParamInfo<LogInCase>& i) { return std::string(i.param.name); });

TEST_F(VerifoneDriverTest, LogOutSendsItsFrameAndDoesNotWaitForEot) {
  script = {{kEnq, {{0, kAck}}}, {kLogOutFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}, {kAck, {{0, Answer({0x81})}}}};
  EXPECT_TRUE(drv->LogOut());  // any answer will do
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kLogOutFrame, kEot, kAck, kAck}));
  EXPECT_EQ(Now(), 0);
}

TEST_F(VerifoneDriverTest, SaleFrameAndFinalAnswers) {
  struct Case {
    Bytes payload;
    bool result;
  };
  for (const Case& c : {Case{{0x06, 0x0F}, true}, Case{{0x06, 0x00}, false}, Case{{0x84}, false},
                        Case{{0x84, 0x0F}, false}, Case{{0x06}, false}}) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    ScriptHostTurn(kSaleFrame);
    script.push_back({kAck, {{0, Answer(c.payload)}}});
    script.push_back({kAck, {{0, kEot}}});
    writes.clear();
    drv->Suma = 12.34;
    const Millis start = Now();
    EXPECT_EQ(drv->PosSaleByCard(), c.result);
    ASSERT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame, kEot, kAck, kAck}));
    EXPECT_EQ(writes[1].bytes.size(), 29u);
    EXPECT_EQ(Now(), start);
    EXPECT_EQ(drv->TimerInterval(), 10000);
    EXPECT_EQ(drv->BufMesajReturnat()[0], c.payload[0]);
  }
}

TEST_F(VerifoneDriverTest, VoidFrames) {
  ScriptHostTurn(kVoidFrame);
  script.push_back({kAck, {{0, kApprovedFrame}}});
  script.push_back({kAck, {{0, kEot}}});
  drv->Suma = 12.34;
  drv->NrBon = "57";
  EXPECT_TRUE(drv->VoidPosSale());
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[1].bytes, kVoidFrame);
  EXPECT_EQ(writes[1].bytes.size(), 26u);

  // Only the first six characters of a longer receipt number go on the line.
  writes.clear();
  drv->NrBon = "12345678";
  ScriptHostTurn({});
  EXPECT_FALSE(drv->VoidPosSale());
  ASSERT_GE(writes.size(), 2u);
  const Bytes payload = Cat({{0x06, 0x30, 0x12}, Ascii("000000001234123456")});
  EXPECT_EQ(writes[1].bytes, BuildFrame(payload));
}

TEST_F(VerifoneDriverTest, IntermediateMessagesAreAcknowledgedInEitherArrival) {
  // EOT and the next ENQ in one arrival, then in two.
  ScriptHostTurn(kSaleFrame);
  script.push_back({kAck, {{0, kIntermediateFrame}}});
  script.push_back({kAck, {{0, Bytes{EOT, ENQ}}}});
  script.push_back({kAck, {{0, kIntermediateFrame}}});
  script.push_back({kAck, {{0, kEot}, {3000, kEnq}}});
  script.push_back({kAck, {{0, kApprovedFrame}}});
  script.push_back({kAck, {{0, kEot}}});
  drv->Suma = 12.34;
  EXPECT_TRUE(drv->PosSaleByCard());
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame, kEot, kAck, kAck, kAck, kAck, kAck, kAck}));
  EXPECT_EQ(Now(), 3000);
  EXPECT_EQ(drv->MesajReturnat, "..");
}

TEST_F(VerifoneDriverTest, IntermediateMessageTextIsKept) {
  ScriptHostTurn(kSaleFrame);
  script.push_back({kAck, {{0, kIntermediateFrame}}});
  script.push_back({kAck, {{0, kEot}}});
  drv->Suma = 12.34;
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(drv->MesajReturnat, ".Introduceti cardul");
}

// A terminal that falls silent after an intermediate message ends the sale
// 240 s after its last byte instead of holding it for ever.
TEST_F(VerifoneDriverTest, SilenceAfterIntermediateMessageEndsTheSale) {
  ScriptHostTurn(kSaleFrame);
  script.push_back({kAck, {{0, kIntermediateFrame}}});
  script.push_back({kAck, {{5000, kEot}}});
  drv->Suma = 12.34;
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame, kEot, kAck, kAck}));
  EXPECT_EQ(Now(), 5000 + 240000);
  EXPECT_FALSE(drv->TimerEnabled());
  EXPECT_EQ(drv->TimerInterval(), 10000);
}

// Each arrival restarts the limit, so a slow terminal keeps the sale alive
// far beyond 240 s in all.
TEST_F(VerifoneDriverTest, ArrivalsKeepALongSaleAlive) {
  ScriptHostTurn(kSaleFrame);
  script[2].replies[0].after = 200000;
  for (int i = 0; i < 3; ++i) {
    script.push_back({kAck, {{200000, kIntermediateFrame}}});
    script.push_back({kAck, {{0, kEot}, {200000, kEnq}}});
  }
  script.push_back({kAck, {{200000, kApprovedFrame}}});
  script.push_back({kAck, {{0, kEot}}});
  drv->Suma = 12.34;
  EXPECT_TRUE(drv->PosSaleByCard());
  EXPECT_EQ(Now(), 8 * 200000);
}

TEST_F(VerifoneDriverTest, FrameAndEotInOneArrival) {
  ScriptHostTurn(kSaleFrame);
  script.push_back({kAck, {{0, Cat({kApprovedFrame, kEot})}}});
  drv->Suma = 12.34;
  EXPECT_TRUE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame, kEot, kAck, kAck}));
  EXPECT_EQ(Now(), 0);
  EXPECT_EQ(drv->BytesPrimiti(), 0);
}

// What real lines do to the terminal's bytes: joined, repeated, cut, with
// bytes of their own. Each sale must end as the terminal answered, at once
// (or, for a frame whose check matches nowhere, once the line is quiet).
struct LineCase {
  const char* name;
  std::deque<Step> script;
  bool result;
  Millis elapsed;
  std::vector<Bytes> writes;
  const char* payload;  // MesajReturnat
};

class VerifoneLineTest : public VerifoneDriverTest, public testing::WithParamInterface<LineCase> {};

TEST_P(VerifoneLineTest, SaleEndsAsTheTerminalAnswered) {
  const LineCase& c = GetParam();
  script = c.script;
  std::vector<std::string> trace;
  WireTrace::SetSink([&](const std::string& l) { trace.push_back(l); });
  drv->Suma = 12.34;
  const bool result = drv->PosSaleByCard();
  WireTrace::SetSink(nullptr);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Now(), c.elapsed);
  EXPECT_EQ(WrittenFrames(), c.writes);
  EXPECT_EQ(drv->MesajReturnat, c.payload);
  EXPECT_EQ(drv->TimerInterval(), 10000);
  // Whatever was skipped shows in the trace beside the frames.
  std::string skipped;
  for (const auto& l : trace)
    if (l.rfind("skip :", 0) == 0) skipped += l;
  EXPECT_EQ(skipped.empty(), std::string(c.name).find("Stray") == std::string::npos) << skipped;
}

const Bytes kDleInPayload = Answer({0x06, 0x0F, 0x10, 0x03, 0x41, 0x42});
const Bytes kDleHead(kDleInPayload.begin(), kDleInPayload.begin() + 7);  // ... 10 03 41
const Bytes kDleTail(kDleInPayload.begin() + 7, kDleInPayload.end());
const std::vector<Bytes> kSaleWrites{kEnq, kSaleFrame, kEot, kAck, kAck};
const std::vector<Bytes> kTwoMessages{kEnq, kSaleFrame, kEot, kAck, kAck, kAck, kAck};
const Bytes kFastTurns = Cat({{ACK, ENQ}, kIntermediateFrame, {EOT, ENQ}, kApprovedFrame, {EOT}});

std::deque<Step> SaleThen(std::vector<Step> rest) {
  std::deque<Step> s{{kEnq, {{0, kAck}}}, {kSaleFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

const LineCase kLineCases[] = {
    {"FinalFrameThenStrayNul", SaleThen({{kAck, {{0, Cat({kApprovedFrame, {0x00}})}}}, {kAck, {{0, kEot}}}}), true, 0,
     kSaleWrites, ".."},
    {"FinalFrameThenStrayFF", SaleThen({{kAck, {{0, Cat({kApprovedFrame, {0xFF, 0xFF}})}}}, {kAck, {{0, kEot}}}}),
     true, 0, kSaleWrites, ".."},
    {"FinalFrameThenEot", SaleThen({{kAck, {{0, Cat({kApprovedFrame, kEot})}}}}), true, 0, kSaleWrites, ".."},
    {"RefusalThenStrayCrLf", SaleThen({{kAck, {{0, Cat({Answer({0x84}), {0x0D, 0x0A}})}}}, {kAck, {{0, kEot}}}}),
     false, 0, kSaleWrites, "\xC2\x84"},
    {"StrayBytesBeforeTheFrame", SaleThen({{kAck, {{0, Cat({{0x00, 0x0D, 0x0A, ACK}, kApprovedFrame})}}},
                                           {kAck, {{0, kEot}}}}),
     true, 0, kSaleWrites, ".."},
    {"StrayDleStxBeforeTheFrame", SaleThen({{kAck, {{0, Cat({{DLE, STX}, kApprovedFrame})}}}, {kAck, {{0, kEot}}}}),
     true, 0, kSaleWrites, ".."},
    // The sale frame ACKed twice, 20 ms apart; the terminal's ENQ 50 ms on.
    {"SaleFrameAckedTwiceStray",
     {{kEnq, {{0, kAck}}}, {kSaleFrame, {{0, kAck}, {20, kAck}}}, {kEot, {{50, kEnq}}},
      {kAck, {{0, kApprovedFrame}}}, {kAck, {{0, kEot}}}},
     true, 50, kSaleWrites, ".."},
    // ACK and ENQ in one write: the terminal does not wait for our EOT.
    {"AckAndEnqTogether",
     {{kEnq, {{0, kAck}}}, {kSaleFrame, {{0, Bytes{ACK, ENQ}}}}, {kEot, {}}, {kAck, {{0, kApprovedFrame}}},
      {kAck, {{0, kEot}}}},
     true, 0, kSaleWrites, ".."},
    // A terminal that never waits for our ACKs: its whole turn in one write,
    // an intermediate message and the answer.
    {"WholeTurnsInOneWrite",
     {{kEnq, {{0, kAck}}}, {kSaleFrame, {{0, kFastTurns}}}}, true, 0, kTwoMessages, ".."},
    // A payload holding DLE ETX, the read cut just after the byte that follows it.
    {"DleEtxInThePayloadCutAfterIt",
     SaleThen({{kAck, {{0, kDleHead}, {30, kDleTail}}}, {kAck, {{0, kEot}}}}), true, 30, kSaleWrites,
     "....AB"},
    // ... and the rest never comes: the head is taken as it came, once quiet.
    {"DleEtxInThePayloadRestLost", SaleThen({{kAck, {{0, kDleHead}}}, {kAck, {{0, kEot}}}}), true, 500, kSaleWrites,
     ".."},
    // A wrong check byte at the front is not verified: taken once the line is quiet.
    {"WrongCheckByte", SaleThen({{kAck, {{0, Bytes{DLE, STX, 0x06, 0x0F, DLE, ETX, 0x77}}}}, {kAck, {{0, kEot}}}}),
     true, 500, kSaleWrites, ".."},
    {"WrongCheckByteThenStrayNul",
     SaleThen({{kAck, {{0, Bytes{DLE, STX, 0x84, DLE, ETX, 0x77, 0x00}}}}, {kAck, {{0, kEot}}}}), false, 500,
     kSaleWrites, "\xC2\x84"},
};

INSTANTIATE_TEST_SUITE_P(Lines, VerifoneLineTest, testing::ValuesIn(kLineCases),
                         [](const testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// The log-in with ACK and ENQ in one write: the ENQ is not lost behind the
// ACK, and the log-in ends at once.
TEST_F(VerifoneDriverTest, LogInAckAndEnqTogether) {
  script = {{kEnq, {{0, kAck}}},
            {kLogInFrame, {{0, Bytes{ACK, ENQ}}}},
            {kEot, {}},
            {kAck, {{0, Answer({0x80})}}},
            {kAck, {{0, kEot}}}};
  EXPECT_TRUE(drv->LogIn());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kLogInFrame, kEot, kAck, kAck}));
  EXPECT_EQ(Now(), 0);
}

TEST_F(VerifoneDriverTest, NakToTheSaleFrameEndsFalseAfter240Seconds) {
  script = {{kEnq, {{0, kAck}}}, {kSaleFrame, {{0, kNak}}}};
  drv->Suma = 12.34;
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame}));
  EXPECT_EQ(Now(), 240000);
  EXPECT_EQ(drv->TimerInterval(), 10000);
}

TEST_F(VerifoneDriverTest, SaleOpeningUsesTheShortLimit) {
  drv->Suma = 12.34;
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq}));
  EXPECT_EQ(Now(), 10000);
}

TEST_F(VerifoneDriverTest, ForcedExitEndsTheSaleAtItsNextWait) {
  // Set before the sale: the driver opens its turn and gives up at once.
  drv->IesireFortata = true;
  drv->Suma = 12.34;
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq}));
  EXPECT_EQ(Now(), 0);

  // Set while the driver waits for the terminal's answer.
  drv->IesireFortata = false;
  writes.clear();
  ScriptHostTurn(kSaleFrame);
  StopAfterTheNextAck();
  EXPECT_FALSE(drv->PosSaleByCard());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kSaleFrame, kEot, kAck}));
  EXPECT_EQ(Now(), 0);
  EXPECT_EQ(drv->TimerInterval(), 10000);
}

TEST_F(VerifoneDriverTest, ForcedExitDuringTheLogInAnswerLeavesItTrue) {
  script = {{kEnq, {{0, kAck}}}, {kLogInFrame, {{0, kAck}}}, {kEot, {{0, kEnq}}}};
  StopAfterTheNextAck();
  EXPECT_TRUE(drv->LogIn());
  EXPECT_LT(Now(), 10000);
}

TEST_F(VerifoneDriverTest, WriteFailureSetsTheShortLimitBack) {
  script = {{kEnq, {{0, kAck}}}};
  terminal = [this](const Bytes& b) {
    if (b == kEnq) comm.FailNext("Write", 5);
  };
  drv->Suma = 12.34;
  EXPECT_THROW(drv->PosSaleByCard(), EComPort);
  EXPECT_EQ(drv->TimerInterval(), 10000);
}

TEST_F(VerifoneDriverTest, NoiseBeyondTheBufferIsSkippedAsItComes) {
  // 1500 bytes of noise in one arrival, then a frame begun and never ended
  // (longer than any frame), then the ACK the wait is for.
  const Bytes unended = Cat({{DLE, STX}, Bytes(1200, 0x42)});
  script = {{kEnq, {{0, Bytes(1500, 0x41)}, {10, unended}, {20, kAck}}}};
  script.push_back({kLogInFrame, {}});
  EXPECT_FALSE(drv->LogIn());
  EXPECT_EQ(WrittenFrames(), (std::vector<Bytes>{kEnq, kLogInFrame}));
  EXPECT_EQ(drv->BytesPrimiti(), 0);
  // The log still shows every byte that came.
  std::size_t logged = 0;
  for (const auto& line : drv->Log) logged += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' '));
  EXPECT_EQ(logged, 1500u + 1202u + 1u);
  EXPECT_EQ(Now(), 20 + 10000);  // the ACK came at 20 ms; the frame's ACK never did
}

TEST_F(VerifoneDriverTest, TraceLinesGoToTheWireTrace) {
  std::vector<std::string> lines;
  WireTrace::SetSink([&](const std::string& l) { lines.push_back(l); });
  ScriptLogIn({0x80});
  const bool ok = drv->LogIn();
  WireTrace::SetSink(nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"PC  :05 ", "POS :06 ", "PC  :10 02 06 00 00 10 03 06 ", "POS :06 ",
                                             "PC  :04 ", "POS :05 ", "PC  :06 ", "POS :10 02 80 10 03 80 ",
                                             "PC  :06 ", "POS :04 "}));
}

}  // namespace
}  // namespace tarvina
