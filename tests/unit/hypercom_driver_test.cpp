/*
 * Runs TPosBRDHypercom's sale, settlement and void on the rig's fake serial line in virtual time.
 * The terminal is played either by a script (an expected write and its timed replies) or by a
 * lambda assigned to terminal. Each test checks what the driver wrote and when, its return value
 * and message, ResponseCode, and its Log of arrivals. FreshDriver swaps in a new driver and clears
 * writes between cases, so writes[0] is always that case's request. The timings under test are 3 s
 * of silence per request attempt, three attempts, and 180 s of silence while the result is
 * awaited.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Comm.h"
#include "terminals/PosBRDHypercom/HypercomFrames.h"
#include "terminals/PosBRDHypercom/PosBRDHypercom.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

namespace hc = hypercom;
using rig::Bytes;

const Bytes kAck = {hc::ACK};

// The driver on the rig's line in virtual time, one driver object per
// operation as the dispatcher uses them.
class HypercomDriverTest : public rig::SerialDriverRig {
 protected:
  void SetUp() override {
    // The rig is given a lambda rather than the pointer, so it reaches whichever driver pos holds
    // once FreshDriver has replaced it.
    Watch([this] { return pos.get(); });
    pos->PortSerial = 3;
    ASSERT_TRUE(pos->OpenPort());
  }

  void FreshDriver() {
    // The old driver goes first, so its port 3 is closed before the new one opens the same port.
    pos.reset();  // closes its port
    pos = std::make_unique<TPosBRDHypercom>(loop, comm);
    // Clearing writes makes the new request writes[0] and lets the write counts start from zero.
    writes.clear();
    pos->PortSerial = 3;
    ASSERT_TRUE(pos->OpenPort());
  }

  // Runs operation op (0 sale, 1 settlement, 2 void) as the dispatcher would.
  bool RunOperation(int op, std::string& msg) {
    if (op == 0) return pos->PosSaleByCard(msg);
    if (op == 1) return pos->RaportZilnic(msg);
    return pos->VoidPosSale(msg);
  }

  // A request is told apart by its length and leading STX. TypeOf takes the three characters after
  // the STX, e.g. "MOL".
  static bool IsRequest(const Bytes& b) { return b.size() == hc::kRequestLen && b[0] == hc::STX; }
  static std::string TypeOf(const Bytes& b) { return std::string(b.begin() + 1, b.begin() + 4); }

  // Acknowledges every request; after the host's ACK of a sale or void sends
  // a result frame with `code` after `delay` ms.
  void WellBehaved(const std::string& code, Millis delay = 500) {
    // awaiting_host_ack makes only the first ACK after an acknowledgement trigger the result. The
    // ACK that precedes the confirmation then finds it false and gets no answer. A settlement
    // ("STL") gets no result frame at all.
    terminal = [this, code, delay](const Bytes& b) {
      if (IsRequest(b)) {
        type = TypeOf(b);
        awaiting_host_ack = true;
        Send(0, hc::AcknowledgementFrame(type));
      } else if (b == kAck && awaiting_host_ack) {
        awaiting_host_ack = false;
        if (type != "STL") Send(delay, hc::BuildFrame("MOL", "12.", code + "RRN000123"));
      }
    };
  }

  // Acknowledges every request and then stays silent.
  void AcknowledgesOnly() {
    terminal = [this](const Bytes& b) {
      if (IsRequest(b)) Send(0, hc::AcknowledgementFrame(TypeOf(b)));
    };
  }

  // Only request frames are counted, not ACKs or confirmations.
  int RequestCount() const {
    int n = 0;
    for (const auto& w : writes) n += IsRequest(w.bytes);
    return n;
  }

  std::unique_ptr<TPosBRDHypercom> pos = std::make_unique<TPosBRDHypercom>(loop, comm);
  std::string type;
  bool awaiting_host_ack = false;
};

TEST_F(HypercomDriverTest, SaleOf1234ByteForByte) {
  const Bytes request = {0x02, 0x4D, 0x4F, 0x4C, 0x31, 0x30, 0x2E, 0x30, 0x30, 0x30, 0x30,
                         0x30, 0x30, 0x30, 0x30, 0x31, 0x32, 0x33, 0x34, 0x03, 0x66};
  // On the request the terminal acknowledges at once, and 500 ms after the host's ACK it sends the
  // result.
  script = {{request, {{0, hc::AcknowledgementFrame("MOL")}}},
            {kAck, {{500, hc::BuildFrame("MOL", "12.", "00RRN000123")}}}};
  pos->Suma = 12.34;
  std::string msg;
  EXPECT_TRUE(pos->PosSaleByCard(msg));
  EXPECT_EQ(msg, "APROBAT");
  EXPECT_EQ(pos->ResponseCode, "00");
  const std::vector<Bytes> expected = {
      request,
      kAck,  // the host's ACK of the acknowledgement
      kAck,  // the confirmation: ACK by itself, then the frame
      {0x02, 0x4D, 0x4F, 0x4C, 0x31, 0x33, 0x2E, 0x03, 0x61},
  };
  EXPECT_EQ(WrittenFrames(), expected);
  // The confirmation follows the result frame at once.
  ASSERT_EQ(writes.size(), 4u);
  // The confirmation's ACK is written at 500 ms, the moment the result arrives.
  EXPECT_EQ(writes[2].at, 500);
  // One log line per arrival, the bytes in decimal.
  ASSERT_EQ(pos->Log.size(), 2u);
  const Bytes ack = hc::AcknowledgementFrame("MOL");
  EXPECT_EQ(pos->Log[0], DecimalLine(ack.data(), ack.size()));
  EXPECT_EQ(pos->Log[0].substr(0, 8), "6 2 77 7");
}

TEST_F(HypercomDriverTest, RequestFramePerOperation) {
  struct Case {
    const char* what;
    double suma;
    std::string nrbon;
    int op;  // 0 sale, 1 settlement, 2 void
    std::string type, field;
    std::vector<Bytes> after_request;
  } cases[] = {
      {"sale of 5", 5, "", 0, "MOL", "000000000500", {kAck, kAck, hc::ConfirmationFrame("MOL")}},
      {"void of 57", 12.34, "57", 2, "VOI", "000000000057", {kAck, kAck, hc::ConfirmationFrame("VOI")}},
      {"long receipt number", 0, "98765432109876543", 2, "VOI", "987654321098",
       {kAck, kAck, hc::ConfirmationFrame("VOI")}},
      // A settlement ends with the host's ACK: no result is awaited, nothing confirmed.
      {"settlement", 0, "", 1, "STL", "000000000000", {kAck}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    WellBehaved("00");
    pos->Suma = c.suma;
    pos->NrBon = c.nrbon;
    std::string msg = "untouched";
    EXPECT_TRUE(RunOperation(c.op, msg));
    // A settlement leaves msg as it was.
    EXPECT_EQ(msg, c.op == 1 ? "untouched" : "APROBAT");
    ASSERT_FALSE(writes.empty());
    const Bytes& req = writes[0].bytes;
    ASSERT_EQ(req.size(), hc::kRequestLen);
    // After STX, bytes 1 to 6 are the type and "10.", bytes 7 to 18 the field, byte 19 the ETX and
    // byte 20 the check byte over bytes 1 to 19.
    EXPECT_EQ(std::string(req.begin() + 1, req.begin() + 7), c.type + "10.");
    EXPECT_EQ(std::string(req.begin() + 7, req.begin() + 19), c.field);
    EXPECT_EQ(req[19], hc::ETX);
    EXPECT_EQ(req[20], hc::Crc(req.data() + 1, 19)) << "check byte over the frame as sent";
    std::vector<Bytes> rest;
    for (std::size_t i = 1; i < writes.size(); ++i) rest.push_back(writes[i].bytes);
    EXPECT_EQ(rest, c.after_request);
  }
}

TEST_F(HypercomDriverTest, ResponseCodes) {
  struct Case {
    std::string code;
    bool ok;
    std::string text;
  } cases[] = {
      {"00", true, "APROBAT"},
      {"10", false, "APROBAT"},
      {"51", false, "FONDURI INSUFICIENTE"},
      {"45", false, ""},
      {"08", false, "APROBARE"},
  };
  for (const auto& c : cases) {
    for (bool sale : {true, false}) {
      SCOPED_TRACE(c.code + (sale ? " sale" : " void"));
      ASSERT_NO_FATAL_FAILURE(FreshDriver());
      WellBehaved(c.code);
      pos->Suma = 1;
      pos->NrBon = "12";
      std::string msg;
      // Only "00" returns true, though "10" also gives the text APROBAT. "45" gives an empty text.
      EXPECT_EQ(RunOperation(sale ? 0 : 2, msg), c.ok);
      EXPECT_EQ(msg, c.text);
      EXPECT_EQ(pos->ResponseCode, c.code);
      // Every result is confirmed, refused ones too.
      ASSERT_EQ(writes.size(), 4u);
      // The confirmation carries the operation's own type.
      EXPECT_EQ(writes.back().bytes, hc::ConfirmationFrame(sale ? "MOL" : "VOI"));
    }
  }
}

TEST_F(HypercomDriverTest, WrongEchoGivesThreeRequestsThreeSecondsApart) {
  struct Case {
    const char* what;
    int op;  // 0 sale, 1 settlement, 2 void
    std::function<Bytes(const std::string&)> echo;
    const char* text;
  } cases[] = {
      {"10. echoed", 0, [](const std::string& t) { Bytes b = hc::BuildFrame(t, "10."); b.insert(b.begin(), hc::ACK); return b; },
       "Eroare initializare tranzactie"},
      {"other type", 2, [](const std::string&) { return hc::AcknowledgementFrame("MOL"); },
       "Eroare initializare tranzactie"},
      {"settlement, other type", 1, [](const std::string&) { return hc::AcknowledgementFrame("VOI"); }, "Time out"},
      {"zero check byte", 0, [](const std::string& t) { Bytes b = hc::AcknowledgementFrame(t); b[9] = 0; return b; },
       "Eroare initializare tranzactie"},
  };
  // Each echo is rejected, so the identical request goes out at 0, 3000 and 6000 ms, and the third
  // attempt's silence ends at 9000. A settlement fails with "Time out", a sale or void with
  // "Eroare initializare tranzactie".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    // The lambda captures c by reference and is reassigned for every case.
    terminal = [&](const Bytes& b) {
      if (IsRequest(b)) Send(0, c.echo(TypeOf(b)));
    };
    const Millis start = Now();
    std::string msg;
    EXPECT_FALSE(RunOperation(c.op, msg));
    EXPECT_EQ(msg, c.text);
    ASSERT_EQ(writes.size(), 3u) << "three requests and no host ACK";
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(IsRequest(writes[i].bytes));
      EXPECT_EQ(writes[i].bytes, writes[0].bytes);
      EXPECT_EQ(writes[i].at - start, 3000 * i);
    }
    // The last attempt also waits its full silence.
    EXPECT_EQ(Now() - start, 9000);
  }
}

// Without any answer, each attempt waits 3000 ms from its own request.
TEST_F(HypercomDriverTest, SilentTerminalTimesOutEachAttemptFromTheLastFrameSent) {
  std::string msg;
  EXPECT_FALSE(pos->RaportZilnic(msg));
  EXPECT_EQ(msg, "Time out");
  ASSERT_EQ(RequestCount(), 3);
  EXPECT_EQ(writes[1].at, 3000);
  EXPECT_EQ(writes[2].at, 6000);
  EXPECT_EQ(Now(), 9000);
}

// The acknowledgement arrives at 0, 1000 and 2500 ms. Only the tenth byte completes it, and that
// is before the 3000 ms silence runs out, so there is one request and three log lines. No result
// follows, so the sale ends in the result time-out.
TEST_F(HypercomDriverTest, AcknowledgementInPiecesIsRecognisedAtItsTenthByte) {
  const Bytes ack = hc::AcknowledgementFrame("MOL");
  script = {{hc::RequestFrame("MOL", "100"),
             {{0, {ack[0]}}, {1000, Bytes(ack.begin() + 1, ack.begin() + 9)}, {2500, {ack[9]}}}}};
  pos->Suma = 1;
  std::string msg;
  EXPECT_FALSE(pos->PosSaleByCard(msg));  // no result ever comes
  EXPECT_EQ(msg, "Time OutError");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].bytes, kAck);
  EXPECT_EQ(writes[1].at, 2500) << "the host ACK answers the tenth byte, not earlier";
  EXPECT_EQ(RequestCount(), 1);
  EXPECT_EQ(pos->Log.size(), 3u);
}

TEST_F(HypercomDriverTest, ResultSilenceTimesOutAfter180Seconds) {
  for (bool sale : {true, false}) {
    SCOPED_TRACE(sale ? "sale" : "void");
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    AcknowledgesOnly();
    pos->NrBon = "1";
    const Millis start = Now();
    std::string msg;
    EXPECT_FALSE(RunOperation(sale ? 0 : 2, msg));
    // Sale and void report the result time-out with different texts.
    EXPECT_EQ(msg, sale ? "Time OutError" : "TimeOut Error");
    // The host's ACK goes out at start, so the 180 s count from it.
    EXPECT_EQ(Now() - start, 180000);
    EXPECT_EQ(writes.size(), 2u) << "request and host ACK, nothing else";
  }
}

// For a void the terminal answers with a "VOI"-typed result. The driver does not take it as a
// result, times out, and writes no confirmation.
TEST_F(HypercomDriverTest, VoidResultMustCarryTheSaleType) {
  script = {{hc::RequestFrame("VOI", "57"), {{0, hc::AcknowledgementFrame("VOI")}}},
            {kAck, {{100, hc::BuildFrame("VOI", "12.", "00")}}}};
  pos->NrBon = "57";
  std::string msg;
  EXPECT_FALSE(pos->VoidPosSale(msg));
  EXPECT_EQ(msg, "TimeOut Error");
  EXPECT_EQ(writes.size(), 2u) << "an unrecognised frame is not confirmed";
}

TEST_F(HypercomDriverTest, TricklingBytesKeepTheWaitsAlive) {
  // Each byte comes just before the silence runs out: 2900 ms apart for the
  // acknowledgement, 179 s apart for the result.
  auto trickle = [](const Bytes& bytes, Millis gap) {
    std::vector<rig::Reply> replies;
    // Byte i arrives gap × (i + 1) after the trigger, each gap just under the silence (2900 <
    // 3000, 179000 < 180000).
    for (std::size_t i = 0; i < bytes.size(); ++i) replies.push_back({gap * static_cast<Millis>(i + 1), {bytes[i]}});
    return replies;
  };
  const Bytes result = hc::BuildFrame("MOL", "12.", "00");
  script = {{hc::RequestFrame("MOL", "100"), trickle(hc::AcknowledgementFrame("MOL"), 2900)},
            {kAck, trickle(result, 179000)}};
  pos->Suma = 1;
  std::string msg;
  EXPECT_TRUE(pos->PosSaleByCard(msg));
  EXPECT_EQ(msg, "APROBAT");
  EXPECT_EQ(RequestCount(), 1);
  ASSERT_EQ(writes.size(), 4u);
  // The acknowledgement is ten bytes, so the host's ACK goes out at 29000 ms.
  EXPECT_EQ(writes[1].at, 2900 * 10);
  EXPECT_EQ(writes[2].at, 2900 * 10 + 179000 * static_cast<Millis>(result.size()));
}

TEST_F(HypercomDriverTest, StopDuringAcknowledgementSendsNoFurtherRequest) {
  for (int op : {0, 1, 2}) {
    SCOPED_TRACE(op);
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    // No terminal answers. StopAt at 1000 ms ends the acknowledgement wait there, and the request
    // is not sent again.
    terminal = nullptr;  // silent
    const Millis start = Now();
    StopAt(start + 1000);
    std::string msg;
    EXPECT_FALSE(RunOperation(op, msg));
    EXPECT_EQ(msg, op == 1 ? "Time out" : "Eroare initializare tranzactie");
    EXPECT_EQ(Now() - start, 1000) << "the wait ends at the STOP";
    EXPECT_EQ(writes.size(), 1u) << "the request frame is not sent again after a STOP";
  }
}

TEST_F(HypercomDriverTest, StopDuringResultWaitEndsWithTheTimeOutText) {
  for (bool sale : {true, false}) {
    SCOPED_TRACE(sale ? "sale" : "void");
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    AcknowledgesOnly();
    const Millis start = Now();
    // A STOP during the result wait gives the same text as a result time-out.
    StopAt(start + 60000);
    std::string msg;
    EXPECT_FALSE(RunOperation(sale ? 0 : 2, msg));
    EXPECT_EQ(msg, sale ? "Time OutError" : "TimeOut Error");
    EXPECT_EQ(Now() - start, 60000);
    EXPECT_EQ(writes.size(), 2u);
  }
}

TEST_F(HypercomDriverTest, BytesBeyondTheBufferAreDropped) {
  // A result frame of exactly the buffer's size still counts; one byte more
  // and it cannot be closed inside the buffer, so its STX begins nothing.
  auto frame_of = [](std::size_t size) {
    // The filler goes in after byte 9, so the frame grows to exactly size bytes with its head and
    // ETX in place.
    Bytes f = hc::BuildFrame("MOL", "12.", "00");
    const Bytes filler(size - f.size(), 'X');
    f.insert(f.begin() + 9, filler.begin(), filler.end());
    return f;
  };
  struct Case {
    std::vector<Bytes> arrivals;
    bool ok;
    int held;
  } cases[] = {
      {{frame_of(1000)}, true, 0},
      {{frame_of(1001)}, false, 0},
      {{Bytes(1500, 'A')}, false, 0},
      {{Bytes(600, 'A'), Bytes(600, 'B'), Bytes(5000, 'C')}, false, 0},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    terminal = [&](const Bytes& b) {
      if (IsRequest(b)) {
        Send(0, hc::AcknowledgementFrame("MOL"));
      } else if (b == kAck && writes.size() == 2) {
        Millis at = 100;
        for (const auto& a : c.arrivals) Send(at += 100, a);
      }
    };
    std::string msg;
    EXPECT_EQ(pos->PosSaleByCard(msg), c.ok);
    if (!c.ok) {
      EXPECT_EQ(msg, "Time OutError");
      EXPECT_EQ(pos->BytesPrimiti(), c.held) << "what can begin no frame is not kept";
    }
    // Every byte read shows in the log, also those dropped.
    std::size_t logged = 0;
    // Log[0] is the acknowledgement. Each later line shows one blank per byte, so summing the
    // blanks counts every byte read.
    for (std::size_t i = 1; i < pos->Log.size(); ++i)
      logged += static_cast<std::size_t>(std::count(pos->Log[i].begin(), pos->Log[i].end(), ' '));
    std::size_t sent = 0;
    for (const auto& a : c.arrivals) sent += a.size();
    EXPECT_EQ(logged, sent);
  }
}

TEST_F(HypercomDriverTest, ResultJoinedToTheEchoOrBesideStrayBytesIsConfirmed) {
  const Bytes request = hc::RequestFrame("MOL", "000000001234");
  const Bytes ack = hc::AcknowledgementFrame("MOL");
  const Bytes echo(ack.begin() + 1, ack.end());
  const Bytes result = hc::BuildFrame("MOL", "12.", "00RRN000123");
  struct Case {
    const char* what;
    std::vector<rig::Step> script;
    Millis confirmed_at;
  } cases[] = {
      {"ACK + echo + result in one arrival", {{request, {{0, rig::Cat({ack, result})}}}}, 0},
      {"result + 00", {{request, {{0, ack}}}, {kAck, {{500, rig::Cat({result, {0x00}})}}}}, 500},
      {"result + 06", {{request, {{0, ack}}}, {kAck, {{500, rig::Cat({result, {hc::ACK}})}}}}, 500},
      {"result + FF FF", {{request, {{0, ack}}}, {kAck, {{500, rig::Cat({result, {0xFF, 0xFF}})}}}}, 500},
      {"a lone 00 before the result", {{request, {{0, ack}}}, {kAck, {{300, {0x00}}, {500, result}}}}, 500},
      {"the echo sent twice", {{request, {{0, ack}}}, {kAck, {{0, ack}, {500, result}}}}, 500},
      {"the ACK repeated, then the echo", {{request, {{0, kAck}, {20, kAck}, {40, echo}}}, {kAck, {{500, result}}}},
       540},
      {"noise, then the acknowledgement", {{request, {{0, rig::Cat({{0x00, 0x0D, 0x0A}, ack})}}}, {kAck, {{500, result}}}},
       500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(FreshDriver());
    script.assign(c.script.begin(), c.script.end());
    pos->Suma = 12.34;
    std::string msg;
    EXPECT_TRUE(pos->PosSaleByCard(msg));
    EXPECT_EQ(msg, "APROBAT");
    const std::vector<Bytes> expected = {request, kAck, kAck, hc::ConfirmationFrame("MOL")};
    EXPECT_EQ(WrittenFrames(), expected);
    ASSERT_EQ(writes.size(), 4u);
    // confirmed_at is measured from the request. When the ACK is repeated before the echo, the
    // echo completes at 40 ms, the host ACK follows, and the result comes 500 ms later, at 540.
    EXPECT_EQ(writes[2].at - writes[0].at, c.confirmed_at) << "confirmed as soon as the result is in";
  }
}

TEST_F(HypercomDriverTest, WriteFailureReachesTheCaller) {
  // The fake's next Write fails. The EComPort reaches the caller, and no write is recorded.
  comm.FailNext("Write", 5);
  pos->Suma = 1;
  std::string msg;
  EXPECT_THROW(pos->PosSaleByCard(msg), EComPort);
  EXPECT_TRUE(writes.empty());
}

}  // namespace
}  // namespace tarvina
