// TPosUnicredit against the in-memory line: the fake plays the terminal, the
// virtual clock lets two minutes of silence pass at once, and every byte the
// driver writes is compared with the frame it must be.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Trace.h"
#include "serial/CPort.h"
#include "terminals/PosUnicredit/PosUnicredit.h"
#include "terminals/PosUnicredit/UnicreditFrames.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

namespace uc = unicredit;
using uc::Bytes;
using rig::Cat;

Bytes SaleAnswer(std::uint8_t counter, const std::string& t330, const std::string* t332 = nullptr) {
  std::vector<uc::Element> el{{uc::kElRezultat, t330}};
  if (t332) el.push_back({uc::kElRezultatExtra, *t332});
  return uc::BuildMessage(3, counter, el);
}

Bytes Intermediate(std::uint8_t counter) { return uc::BuildMessage(0x40, counter, {{900, "ASTEPTATI"}}); }

// The line with no driver on it yet: tables of cases open one driver per case
// on the same line and clock.
class UnicreditLine : public rig::SerialDriverRig {
 protected:
  // A driver on port 3, its counter drawn by `contor`, in place of the last one.
  bool Open(TPosUnicredit::ContorSource contor = {}) {
    pos.reset();
    pos = std::make_unique<TPosUnicredit>(loop, comm, std::move(contor));
    pos->PortSerial = 3;
    return pos->OpenPort();
  }

  // The terminal acknowledges `request` at once and sends `answer` `after` ms
  // from it.
  void Answer(const Bytes& request, const Bytes& answer, Millis after = 1000) {
    script = {{request, {{0, uc::BuildAck(request[2])}, {after, answer}}}};
  }

  UnicreditLine() {
    Watch([this] { return pos.get(); });
  }

  std::unique_ptr<TPosUnicredit> pos;
};

std::uint8_t Counter2A() { return 0x2A; }

// One driver whose counter is always 0x2A.
class UnicreditDriver : public UnicreditLine {
 protected:
  void SetUp() override { ASSERT_TRUE(Open(Counter2A)); }

  const Bytes sale = uc::BuildSale(0x2A, 0);  // the amount left at 0
  std::string mesaj = "unchanged";
};

using UnicreditDriverResult = UnicreditLine;
using UnicreditDriverJoinedReads = UnicreditLine;
using UnicreditDriverCounter = UnicreditLine;

TEST_F(UnicreditDriver, ApprovedSaleAcknowledgesTheAnswerBeforeStoringIt) {
  Answer(uc::BuildSale(0x2A, 12.34), SaleAnswer(0x31, "Tranzactie aprobata 000123"));
  std::vector<std::size_t> enq_at_write;
  terminal = [this, &enq_at_write](const Bytes&) { enq_at_write.push_back(pos->ENQMessages().size()); };
  pos->Suma = 12.34;
  EXPECT_TRUE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(mesaj, "");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, uc::BuildSale(0x2A, 12.34));
  EXPECT_EQ(writes[0].bytes.size(), 42u);
  EXPECT_EQ(writes[1].bytes, uc::BuildAck(0x31));
  ASSERT_EQ(enq_at_write.size(), 2u);
  EXPECT_EQ(enq_at_write[1], 0u) << "the acknowledgement goes out before the message is stored";
  ASSERT_EQ(pos->ENQMessages().size(), 1u);
  EXPECT_EQ(pos->getResponseValue(330), "Tranzactie aprobata 000123");
  EXPECT_EQ(pos->getResponseValue(332), "");
  EXPECT_EQ(Now(), 1000);
}

TEST_F(UnicreditDriver, VoidSendsItsFrameAndReadsTheSameAnswer) {
  Answer(uc::BuildVoid(0x2A, 12.34, "123"), SaleAnswer(0x05, "APROBAT"));
  pos->Suma = 12.34;
  pos->NrBon = "123";
  EXPECT_TRUE(pos->VoidPosSale(mesaj));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, uc::BuildVoid(0x2A, 12.34, "123"));
  EXPECT_EQ(writes[0].bytes.size(), 58u);
  EXPECT_EQ(writes[1].bytes, uc::BuildAck(0x05));
}

TEST_F(UnicreditDriverResult, ApprovalTextsAndRefusalMessages) {
  struct Case {
    std::string t330;
    const char* t332;  // null: element absent
    bool approved;
    std::string mesaj;
  };
  const Case cases[] = {
      {"APROBAT", nullptr, true, ""},
      {"tranzactie Aprobata", "x", true, ""},
      {"NEAPROBATA", nullptr, true, ""},  // contains the letters, so it approves
      {"APROB AT", "FONDURI", false, "APROB AT\r\rFONDURI"},
      {"TRANZACTIE REFUZATA", "FONDURI INSUFICIENTE", false, "TRANZACTIE REFUZATA\r\rFONDURI INSUFICIENTE"},
      {"", nullptr, false, "\r\r"},
  };
  for (bool anulare : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.t330 + (anulare ? " (void)" : " (sale)"));
      ASSERT_TRUE(Open([] { return std::uint8_t{1}; }));
      const std::string extra = c.t332 ? c.t332 : "";
      Answer(anulare ? uc::BuildVoid(1, 0, "") : uc::BuildSale(1, 0), SaleAnswer(7, c.t330, c.t332 ? &extra : nullptr),
             10);
      std::string m = "old";
      EXPECT_EQ(anulare ? pos->VoidPosSale(m) : pos->PosSaleByCard(m), c.approved);
      EXPECT_EQ(m, c.mesaj);
    }
  }
}

TEST_F(UnicreditDriverResult, DailyReportSucceedsOnlyOnCode00) {
  struct Case {
    std::string code;
    bool ok;
  };
  const Case cases[] = {{"00", true}, {" 00", false}, {"0", false}, {"000", false}, {"01", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.code + "'");
    ASSERT_TRUE(Open(Counter2A));
    writes.clear();
    Answer(uc::BuildReport(0x2A), uc::BuildMessage(5, 0x44, {{410, c.code}, {411, "EROARE"}, {413, "BATCH"}}), 10);
    std::string m = "kept on success";
    EXPECT_EQ(pos->RaportZilnic(m), c.ok);
    EXPECT_EQ(m, c.ok ? "kept on success" : "EROARE\r\rBATCH");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, uc::BuildReport(0x2A));
    EXPECT_EQ(writes[0].bytes.size(), 12u);
    EXPECT_EQ(writes[1].bytes, uc::BuildAck(0x44));
  }
}

TEST_F(UnicreditDriver, StatusQuerySendsItsFrameAndAwaitsCode13) {
  Answer(uc::BuildStatus(0x2A), uc::BuildMessage(0x13, 9, {{100, "STA"}}));
  EXPECT_TRUE(pos->GetPosInfo());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, uc::BuildStatus(0x2A));
  EXPECT_EQ(writes[0].bytes.size(), 28u);
}

TEST_F(UnicreditDriver, AckAndMessageInOneChunkAreBothHandledAtThatNotification) {
  script = {{sale, {{500, Cat({uc::BuildAck(0x2A), SaleAnswer(0x33, "APROBAT")})}}}};
  EXPECT_TRUE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(pos->Log().size(), 1u) << "one notification";
  EXPECT_EQ(pos->ReceiveStr(), "");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].bytes, uc::BuildAck(0x33));
}

// A USB adapter (or a busy machine) hands over several frames in one read.
// Every whole frame in it is taken at that notification: nothing more may
// come to push on a frame left behind, and the terminal waits for its
// acknowledgement. Bytes that begin no frame are skipped; the start of a
// frame after the last whole one stays for the next read.
TEST_F(UnicreditDriverJoinedReads, EveryWholeFrameOfOneReadIsTakenAtOnce) {
  const Bytes answer = SaleAnswer(0x12, "APROBAT");
  const Bytes ack = uc::BuildAck(0x2A);
  const Bytes head(answer.begin(), answer.begin() + 6);
  struct Case {
    const char* name;
    Bytes chunk;
    std::vector<Bytes> acks;  // what the PC answers, in order
    std::string left;         // what stays in ReceiveStr
  };
  const Case cases[] = {
      {"ack, message, answer", Cat({ack, Intermediate(0x11), answer}), {uc::BuildAck(0x11), uc::BuildAck(0x12)}, ""},
      {"two messages, then CR LF", Cat({Intermediate(0x11), answer, {0x0D, 0x0A}}),
       {uc::BuildAck(0x11), uc::BuildAck(0x12)}, ""},
      {"a stray acknowledgement before the terminal's own", Cat({uc::BuildAck(0x29), ack, answer}),
       {uc::BuildAck(0x12)}, ""},
      {"answer, then a message behind it", Cat({ack, answer, Intermediate(0x13)}),
       {uc::BuildAck(0x12), uc::BuildAck(0x13)}, ""},
      {"answer, then the start of a frame", Cat({ack, answer, head}), {uc::BuildAck(0x12)}, uc::ToString(head)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open(Counter2A));
    writes.clear();
    script = {{uc::BuildSale(0x2A, 0), {{1000, c.chunk}}}};
    const Millis start = Now();
    std::string mesaj;
    EXPECT_TRUE(pos->PosSaleByCard(mesaj));
    EXPECT_EQ(Now() - start, 1000) << "answered at the read that brought it";
    EXPECT_EQ(pos->Log().size(), 1u);
    ASSERT_EQ(writes.size(), c.acks.size() + 1);
    for (std::size_t i = 0; i < c.acks.size(); ++i) EXPECT_EQ(writes[i + 1].bytes, c.acks[i]) << i;
    EXPECT_EQ(pos->ReceiveStr(), c.left);
  }
}

// Each chunk restarts the silence interval, so an exchange far longer than
// 120 s succeeds while no gap reaches it; an unexpected code is acknowledged
// and the wait goes on.
TEST_F(UnicreditDriver, UnexpectedCodesAndSlowChunksKeepTheWaitGoing) {
  const Bytes answer = SaleAnswer(0x22, "APROBAT");
  script = {{sale,
             {{0, uc::BuildAck(0x2A)},
              {100000, Intermediate(0x21)},
              {200000, Bytes(answer.begin(), answer.begin() + 5)},
              {300000, Bytes(answer.begin() + 5, answer.end() - 1)},
              {419000, Bytes(answer.end() - 1, answer.end())}}}};
  EXPECT_TRUE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(Now(), 419000);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].bytes, uc::BuildAck(0x21));
  EXPECT_EQ(writes[2].bytes, uc::BuildAck(0x22));
  EXPECT_EQ(pos->ENQMessages().size(), 2u);
  EXPECT_EQ(pos->Log().size(), 5u);
}

TEST_F(UnicreditDriver, SilenceOf120SecondsAfterTheLastByteIsTimeout) {
  // Only the acknowledgements come, each 50 s late.
  script = {{sale, {{50000, uc::BuildAck(0x2A)}}}, {uc::BuildReport(0x2A), {{50000, uc::BuildAck(0x2A)}}}};
  EXPECT_FALSE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(mesaj, "TIMEOUT");
  EXPECT_TRUE(pos->TimeOut());
  EXPECT_EQ(Now(), 170000);
  EXPECT_EQ(writes.size(), 1u);

  std::string report = "old";
  EXPECT_FALSE(pos->RaportZilnic(report));
  EXPECT_EQ(report, "TIMEOUT");
  EXPECT_EQ(Now(), 170000 + 170000);
}

TEST_F(UnicreditDriver, ShortAwaitedMessageEndsTheWaitWithoutElements) {
  Answer(sale, uc::BuildFrame(uc::kTipMesaj, 0x40, {3, 0}));  // 10 bytes
  EXPECT_FALSE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(mesaj, "\r\r");
  EXPECT_TRUE(pos->ResponseMessages().empty());
  EXPECT_EQ(writes.back().bytes, uc::BuildAck(0x40));
}

TEST_F(UnicreditDriver, StopEndsTheWaitWithAnEmptyMessage) {
  // The terminal acknowledges at once and then says nothing.
  script = {{sale, {{0, uc::BuildAck(0x2A)}}}, {uc::BuildReport(0x2A), {{0, uc::BuildAck(0x2A)}}}};
  StopAt(7000);
  EXPECT_FALSE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(mesaj, "");
  EXPECT_EQ(Now(), 7000);
  // The daily report leaves its message as it was.
  std::string report = "old";
  EXPECT_FALSE(pos->RaportZilnic(report));
  EXPECT_EQ(report, "old");
}

// The line adds bytes of its own around the terminal's frames (a NUL when it
// wakes, noise, CR LF, a byte that looks like a control byte). They were
// left at the front, and every frame behind them waited: the approval that
// came 80 ms later was never acknowledged and the sale failed at a STOP.
TEST_F(UnicreditDriver, BytesTheLineAddsAreSkippedAndTheApprovalTaken) {
  const Bytes answer = SaleAnswer(0x12, "APROBAT");
  for (const Bytes& stray : {Bytes{0x00}, Bytes{0x04}, Bytes{0xFF, 0xFF}, Bytes{0x06}, Bytes{0x0D, 0x0A}}) {
    SCOPED_TRACE(rig::Hex(stray));
    ASSERT_TRUE(Open(Counter2A));
    writes.clear();
    script = {{sale, {{0, Cat({uc::BuildAck(0x2A), Intermediate(0x11), stray})}, {80, answer}}}};
    const Millis start = Now();
    std::string m = "unchanged";
    EXPECT_TRUE(pos->PosSaleByCard(m));
    EXPECT_EQ(m, "");
    EXPECT_EQ(Now() - start, 80);
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes.back().bytes, uc::BuildAck(0x12));
  }
  // In front of the terminal's acknowledgement, too.
  ASSERT_TRUE(Open(Counter2A));
  script = {{sale, {{0, Cat({{0xFF}, uc::BuildAck(0x2A), SaleAnswer(1, "APROBAT")})}}}};
  EXPECT_TRUE(pos->PosSaleByCard(mesaj));
}

// A notification larger than the 10000-byte chunk is read in pieces, and an
// element that claims more than the message holds is dropped, not read past it.
TEST_F(UnicreditDriver, OversizedAndOverstatedMessagesStayInBounds) {
  const std::string big(20000, 'A');
  Bytes answer = uc::BuildMessage(3, 2, {{330, "APROBAT " + big}, {332, "X"}});
  answer[answer.size() - 6] = 0x7F;  // high byte of the second element's length
  Answer(sale, answer);
  EXPECT_TRUE(pos->PosSaleByCard(mesaj));
  EXPECT_EQ(pos->getResponseValue(330), "APROBAT " + big);
  EXPECT_EQ(pos->ResponseMessages().size(), 1u);
  EXPECT_EQ(pos->Log().size(), 2u);  // the acknowledgement, then the whole answer at once
}

TEST_F(UnicreditDriver, AFailedWriteReachesTheCaller) {
  comm.FailNext("Write", 5);
  EXPECT_THROW(pos->PosSaleByCard(mesaj), EComPort);
}

TEST_F(UnicreditDriverCounter, DrawnFrom0To253WhenNotFixed) {
  // The counter is drawn, so the terminal reads it from each message.
  std::vector<std::uint8_t> counters;
  terminal = [&](const Bytes& b) {
    if (b[1] != uc::kTipMesaj) return;
    counters.push_back(b[2]);
    EXPECT_EQ(b[2], b[7]) << "the counter stands again in the data";
    comm.Deliver(uc::BuildAck(b[2]));
    comm.DeliverAfter(1, uc::BuildMessage(5, 1, {{410, "00"}}));
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Open());
    std::string m;
    EXPECT_TRUE(pos->RaportZilnic(m));
    ASSERT_FALSE(counters.empty());
    EXPECT_EQ(pos->Contor, counters.back());
  }
  for (std::uint8_t c : counters) EXPECT_LE(c, 253);
}

TEST_F(UnicreditDriver, WireTraceShowsBothDirections) {
  std::vector<std::string> lines;
  WireTrace::SetSink([&](const std::string& l) { lines.push_back(l); });
  Answer(uc::BuildReport(0x2A), uc::BuildMessage(5, 0x2B, {{410, "00"}}));
  EXPECT_TRUE(pos->RaportZilnic(mesaj));
  WireTrace::SetSink(nullptr);
  const uc::Bytes report = uc::BuildReport(0x2A);
  const uc::Bytes ack = uc::BuildAck(0x2A);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], WireTrace::Format(true, report.data(), report.size()));
  EXPECT_EQ(lines[1], WireTrace::Format(false, ack.data(), ack.size()));
  EXPECT_EQ(pos->Log()[0], "1 6 42 0 0 219 59 4 ");
}

}  // namespace
}  // namespace tarvina
