// TPosBRD on the fake comm layer: what it writes, and how it reads the bytes
// the sale loop hands it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "terminals/PosBRD/PosBRD.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

using rig::Bytes;
using rig::Cat;
using namespace brd;

class BrdDriverTest : public rig::SerialDriverRig {
 protected:
  // Every test starts with COM1 open on the fake comm and with the bytes written so far taken
  // away, so Written() shows only what the test causes.
  BrdDriverTest() {
    Watch([this] { return &pos; });
    comm.SetExpectWaiter(false);
    pos.ComPort.setCP(Com1);
    EXPECT_EQ(pos.ComPort.OpenLine(), tser_ok);
    comm.TakeWritten();
  }

  // Bytes go in as the sale loop hands them over. The string overload wraps the content in a
  // terminal frame first.
  void Feed(const Bytes& b) { pos.AdaugaOctetiPrimiti(b.data(), b.size()); }
  void Feed(const std::string& content) { Feed(TerminalFrame(content)); }
  // These are the bytes the driver still keeps: the first BytesPrimiti of RecvBuff.
  Bytes Held() const { return Bytes(pos.RecvBuff.begin(), pos.RecvBuff.begin() + pos.BytesPrimiti); }

  TPosBRD pos{loop, comm};
};

TEST_F(BrdDriverTest, WritesTheFramedRequestByteByByte) {
  TWriteMsg m;
  pos.InitWriteMsg(m);
  m.SeqNumber = "0001";
  m.TransAmount1 = "100";
  pos.PutRecMsgInBuffer(m);
  // With a sequence number and an amount, the body is 45 bytes. The byte right after it is the
  // filler.
  EXPECT_EQ(pos.OffSet, 45);
  EXPECT_EQ(pos.writeBuffer[45], 0xD0) << "filler after the body";
  comm.ClearLog();
  EXPECT_TRUE(pos.WriteToPOS());
  const Bytes frame = comm.Written();
  // 49 = two STX + 45 body bytes + ETX + LRC. Each byte goes out in its own one-byte WriteNoWait.
  ASSERT_EQ(frame.size(), 49u);
  EXPECT_EQ(frame.front(), STX);
  EXPECT_EQ(frame[1], STX);
  EXPECT_EQ(frame[47], ETX);
  EXPECT_EQ(frame[48], 0x23);
  EXPECT_EQ(comm.Count("WriteNoWait 1"), 49);
}

TEST_F(BrdDriverTest, OverlongFieldsAreCutAtTheBuffer) {
  TWriteMsg m;
  pos.InitWriteMsg(m);
  m.PrintData = std::string(3000, 'P');
  pos.PutRecMsgInBuffer(m);
  // The 3000-byte field is cut so the body fills the 2000-byte buffer. The frame is then 2000 + 2
  // STX + ETX + LRC = 2004 bytes.
  EXPECT_EQ(pos.OffSet, 2000);
  pos.WriteToPOS();
  EXPECT_EQ(comm.Written().size(), 2004u);
}

TEST_F(BrdDriverTest, AcknowledgementLimitIsTwoSecondsUntilAnAck) {
  // Before any ACK, the wait counts as late once Dif reaches 2. After an ACK it never does, not
  // even at 1000.
  const std::pair<int, bool> before[] = {{0, false}, {1, false}, {2, true}, {5, true}};
  for (const auto& [dif, late] : before) {
    pos.Dif = dif;
    EXPECT_EQ(pos.notAckPrimit(), late) << dif;
  }
  Feed(Bytes{ACK});
  EXPECT_TRUE(pos.acKPrimit);
  EXPECT_EQ(pos.BytesPrimiti, 0);
  for (int dif : {0, 2, 1000}) {
    pos.Dif = dif;
    EXPECT_FALSE(pos.notAckPrimit()) << dif;
  }
}

TEST_F(BrdDriverTest, AckAndTheStartOfTheAnswerInOneRead) {
  const Bytes frame = TerminalFrame(FinalAnswer("01"));
  // The ACK is consumed, and the frame read with it stays held whole until it is checked.
  Feed(Cat({{ACK}, frame}));
  EXPECT_TRUE(pos.acKPrimit);
  EXPECT_EQ(Held(), frame);
  EXPECT_TRUE(pos.MesajCoerentPrimit());
  EXPECT_TRUE(pos.TranzactieAcceptata);
}

TEST_F(BrdDriverTest, FrameCompleteAtItsEtxIsAcknowledgedAndCleared) {
  Bytes frame = TerminalFrame(FinalAnswer("02"));
  frame.pop_back();  // the LRC has not come yet
  // The last five bytes are held back along with the LRC, so no ETX has arrived and nothing may be
  // acknowledged.
  Feed(Bytes(frame.begin(), frame.end() - 5));
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  EXPECT_TRUE(comm.Written().empty());
  Feed(Bytes(frame.end() - 5, frame.end()));
  const Millis before = Now();
  EXPECT_TRUE(pos.MesajCoerentPrimit());
  // The driver writes its ACK the moment it finds the frame complete, then pauses 50 ms before
  // returning. It does not wait for the LRC.
  EXPECT_EQ(writes, (std::vector<rig::Write>{{before, {ACK}}}));
  EXPECT_EQ(Now() - before, 50) << "the ACK, then a 50 ms pause";
  EXPECT_EQ(pos.TipMesajPrimit, "10");
  EXPECT_TRUE(pos.TranzactieAcceptata);
  EXPECT_EQ(pos.BytesPrimiti, 0);
  EXPECT_TRUE(std::all_of(pos.RecvBuff.begin(), pos.RecvBuff.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BrdDriverTest, IntermediateFrameKeepsTheWaitGoing) {
  // An intermediate frame is acknowledged and dropped from the buffer, but MesajCoerentPrimit
  // stays false so the sale keeps waiting.
  Feed(IntermediateAnswer("INTRODUCETI CARDUL"));
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  EXPECT_EQ(comm.Written(), (Bytes{ACK}));
  EXPECT_EQ(pos.TipMesajPrimit, "20000000");
  EXPECT_EQ(pos.BytesPrimiti, 0);
  EXPECT_FALSE(pos.TranzactieAcceptata);
}

TEST_F(BrdDriverTest, FinalAnswersByResponseCode) {
  struct Case {
    std::string content;
    std::string tip;
    std::string mesaj;
    bool acceptata, refuzata, comunicatie, format;
  } cases[] = {
      {FinalAnswer("01"), "10", "", true, false, false, false},
      {FinalAnswer("02"), "10", "", true, false, false, false},
      {FinalAnswer("00"), "10", "Eroare format mesaj ", false, false, false, true},
      {FinalAnswer("04", "CARD EXPIRAT"), "10", "Tranzactie refuzata : CARD EXPIRAT          ", false, true, false, false},
      {FinalAnswer("06"), "10", "Eroare comunicatie", false, false, true, false},
      {FinalAnswer("99"), "10", "", false, false, false, false},
      {MessageAnswer("ANULAT"), "22000000", "ANULAT", false, false, false, false},
      {MessageAnswer("TIMP EXPIRAT"), "22000000", "TIMP", false, false, false, false},
      {"31000000xyz", "31000000", "", false, false, false, false},
  };
  // Each case gets a fresh driver so no flag set by one case carries over to the next. Code 99 and
  // the unknown type 31000000 still complete, but with no flag and no text. A terminal message
  // ends at its first blank, which is why "TIMP EXPIRAT" yields "TIMP".
  for (const auto& c : cases) {
    TPosBRD fresh(loop, comm);
    Bytes f = TerminalFrame(c.content);
    fresh.AdaugaOctetiPrimiti(f.data(), f.size());
    EXPECT_TRUE(fresh.MesajCoerentPrimit()) << c.content;
    EXPECT_EQ(fresh.TipMesajPrimit, c.tip) << c.content;
    EXPECT_EQ(fresh.MesajEroare, c.mesaj) << c.content;
    EXPECT_EQ(fresh.TranzactieAcceptata, c.acceptata) << c.content;
    EXPECT_EQ(fresh.TranzactieRefuzata, c.refuzata) << c.content;
    EXPECT_EQ(fresh.EroareComunicatie, c.comunicatie) << c.content;
    EXPECT_EQ(fresh.EroareFormatMesaj, c.format) << c.content;
  }
}

TEST_F(BrdDriverTest, RefusalReasonIsExactlyTwentyTwoCharacters) {
  // The terminal's text runs on past position 153; only 22 characters count.
  std::string content = FinalAnswer("04");
  // Padding to 130 characters places the text where the reason is read. "FONDURI INSUFICIENTE -"
  // is exactly 22 characters (7 + 1 + 12 + 2), and the rest is dropped.
  content.resize(130, '0');
  content += "FONDURI INSUFICIENTE - CONTACTATI BANCA";
  Feed(content);
  ASSERT_TRUE(pos.MesajCoerentPrimit());
  EXPECT_EQ(pos.MesajEroare, "Tranzactie refuzata : FONDURI INSUFICIENTE -");
  EXPECT_EQ(pos.MesajEroare.size(), std::string("Tranzactie refuzata : ").size() + 22);
}

TEST_F(BrdDriverTest, BytesWithoutStxNeverComplete) {
  // Without an STX, the ETX bytes close nothing and every byte is discarded.
  const Bytes noise = {'1', '0', '0', '0', ETX, 0x55, 'x', ETX};
  Feed(noise);
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  EXPECT_TRUE(comm.Written().empty());
  EXPECT_EQ(pos.BytesPrimiti, 0) << "nothing before an STX can start a frame";
}

TEST_F(BrdDriverTest, BytesBeforeTheStxDoNotHideTheNextFrame) {
  // An intermediate frame counts as complete at its ETX; its LRC then comes
  // in the same read as the next frame.
  Bytes first = TerminalFrame(IntermediateAnswer("ASTEPTATI"));
  // The first frame counts as complete at its ETX. Its LRC arrives in front of the next frame, so
  // it has to be skipped without hiding that frame. Each frame gets one ACK.
  const std::uint8_t lrc = first.back();
  first.pop_back();
  Feed(first);
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  Feed(Cat({{lrc}, TerminalFrame(FinalAnswer("01"))}));
  EXPECT_TRUE(pos.MesajCoerentPrimit());
  EXPECT_TRUE(pos.TranzactieAcceptata);
  EXPECT_EQ(comm.Written(), (Bytes{ACK, ACK}));
}

TEST_F(BrdDriverTest, AnLrcThatIsAnStxDoesNotStartAFrame) {
  // Find an intermediate text whose frame's LRC is 0x02.
  std::string text;
  // This searches two-letter texts until a frame's LRC equals STX. The ASSERT stops the test if
  // none is found.
  for (char a = 'A'; a <= 'Z' && text.empty(); ++a)
    for (char b = 'A'; b <= 'Z' && text.empty(); ++b)
      if (TerminalFrame(IntermediateAnswer(std::string{a, b})).back() == STX) text = {a, b};
  ASSERT_FALSE(text.empty());
  Bytes first = TerminalFrame(IntermediateAnswer(text));
  first.pop_back();
  Feed(first);
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  // Arriving alone after a completed frame, this STX must not leave the driver inside a frame that
  // swallows the next one.
  Feed(Bytes{STX});  // the LRC, alone
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  Feed(FinalAnswer("02"));
  EXPECT_TRUE(pos.MesajCoerentPrimit());
  EXPECT_EQ(pos.TipMesajPrimit, "10");
  EXPECT_TRUE(pos.TranzactieAcceptata);
}

TEST_F(BrdDriverTest, ALongStreamStaysInsideTheBufferAndTheNextFrameIsRead) {
  // An STX and then bytes that never reach an ETX, in chunks of every size the
  // line gives at most.
  Bytes junk(2000, 'J');
  // Only 1999 bytes follow the STX, so no ETX can fit in the 2000-byte buffer. The STX is dropped
  // instead of being held.
  junk[0] = STX;
  Feed(junk);
  EXPECT_FALSE(pos.MesajCoerentPrimit());
  EXPECT_EQ(pos.BytesPrimiti, 0) << "an STX no frame of 2000 bytes can close begins none";
  // Reads of 1999 bytes, one less than the buffer, must never push the held count past its size.
  for (int i = 0; i < 5; ++i) {
    Feed(Bytes(1999, 'K'));
    EXPECT_LE(pos.BytesPrimiti, 2000);
    EXPECT_FALSE(pos.MesajCoerentPrimit());
  }
  // A whole frame after 1500 junk bytes is still found and read.
  Feed(Cat({Bytes(1500, 'L'), TerminalFrame(FinalAnswer("01"))}));
  EXPECT_LE(pos.BytesPrimiti, 2000);
  EXPECT_TRUE(pos.MesajCoerentPrimit());
  EXPECT_TRUE(pos.TranzactieAcceptata);
}

TEST_F(BrdDriverTest, FreeingTheDriverClosesItsLine) {
  {
    // The second driver can open the line only because pos closed it first. Leaving the block
    // frees that driver and closes the line.
    TPosBRD other(loop, comm);
    pos.ComPort.closeLine();
    ASSERT_EQ(other.ComPort.OpenLine(), tser_ok);
    EXPECT_TRUE(comm.IsOpen());
  }
  EXPECT_FALSE(comm.IsOpen());
}

}  // namespace
}  // namespace tarvina
