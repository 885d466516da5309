// The BRD request frame and the reading of the terminal's answers, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "serial/FrameScan.h"
#include "terminals/PosBRD/BrdFrames.h"

namespace tarvina::brd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The body is the fields' bytes joined in the order Fields gives them, which is what goes between
// the STX bytes and the ETX.
Bytes Body(const TWriteMsg& m) {
  Bytes b;
  for (const std::string* f : Fields(m)) b.insert(b.end(), f->begin(), f->end());
  return b;
}

// This is a sale record: sequence 0001, transaction type 01, print flag set, and the amount in
// hundredths.
TWriteMsg SaleMsg(double suma) {
  TWriteMsg m;
  InitWriteMsg(m);
  m.SeqNumber = "0001";
  m.TransType = "01";
  m.PrintFlg = '1';
  m.TransAmount1 = AmountField(suma);
  return m;
}

// Bytes beyond the copy stay zero, which the short-frame refusal check relies on. The input must
// fit in the buffer.
RecvBuffer Buffer(const Bytes& b) {
  RecvBuffer r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

TEST(BrdFrames, SaleOfOneLeuIsTheKnownFrame) {
  const Bytes expected = {0x02, 0x02, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x30,
                          0x31, 0x31, 0x30, 0x30, 0x1C, 0x31, 0x30, 0x30, 0x1C, 0x1C, 0x2B, 0x30, 0x1C,
                          0x39, 0x34, 0x36, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C,
                          0x1C, 0x30, 0x30, 0x1C, 0x1C, 0x1C, 0x1C, 0x1C, 0x03, 0x23};
  // The body must be 45 bytes. The LRC computed over it alone equals the frame's last byte.
  const Bytes body = Body(SaleMsg(1.00));
  ASSERT_EQ(body.size(), 45u);
  const Bytes frame = BuildFrame(body.data(), body.size());
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(Lrc(body.data(), body.size()), 0x23);
}

TEST(BrdFrames, DefaultRecordHasFortyThreeFieldsAndTheDefaultBodyStart) {
  TWriteMsg m;
  // The value is set beforehand to show that InitWriteMsg clears an earlier value instead of
  // keeping it.
  m.TransNr = "junk";  // InitWriteMsg empties what was there before
  InitWriteMsg(m);
  EXPECT_TRUE(m.TransNr.empty());
  const Bytes body = Body(m);
  const Bytes first17 = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1', '1', '0', '0', FS, FS};
  ASSERT_GE(body.size(), 17u);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 17), first17);

  // This counts the fields that are nothing but a single FS.
  int separators = 0;
  for (const std::string* f : Fields(m)) separators += (*f == std::string(1, static_cast<char>(FS)));
  EXPECT_EQ(separators, 20);
  EXPECT_EQ(m.AmountCurr, "946");
  EXPECT_EQ(m.AmountExp, "+0");
  EXPECT_EQ(m.LanguageID, "00");
}

TEST(BrdFrames, AmountInHundredthsWithoutLeadingZeros) {
  // Amounts round to the nearest hundredth: 0.005 becomes "1", 0.29 becomes "29", and -0.001
  // becomes "0". There are no leading zeros, and 1e17 gives twenty digits.
  const std::pair<double, const char*> cases[] = {
      {12.50, "1250"}, {0.1, "10"}, {1.00, "100"}, {12.34, "1234"}, {0.29, "29"},
      {0.0, "0"},      {0.005, "1"}, {99999.99, "9999999"}, {-0.001, "0"}, {1e17, "10000000000000000000"},
  };
  for (const auto& [suma, text] : cases) EXPECT_EQ(AmountField(suma), text) << suma;
  // RequestAmount reads the amount back out of a built body.
  EXPECT_EQ(RequestAmount(Body(SaleMsg(12.5))), "1250");
}

// What the scanner makes of a stream that arrives in pieces of `cut` bytes,
// each piece appended to what is held and every step taken from the front:
// "F<n>" a frame, "C" the ACK, "S<n>" skipped bytes (runs merged), and "+<n>"
// the bytes still held at the end.
std::string Scan(const Bytes& stream, std::size_t cut = SIZE_MAX) {
  std::string out;
  std::size_t skipped = 0;
  // A skip count is written only when a frame or ACK follows, or at the end, so consecutive skip
  // steps merge into one "S<n>".
  auto flush = [&] {
    if (skipped) out += "S" + std::to_string(skipped) + " ";
    skipped = 0;
  };
  Bytes held;
  // With cut = 16, the 17-byte approval first arrives as 16 bytes ending at its ETX, which gives
  // "F16". The lone LRC then arrives as "S1".
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    const auto piece = stream.begin() + static_cast<std::ptrdiff_t>(at);
    held.insert(held.end(), piece, piece + static_cast<std::ptrdiff_t>(std::min(cut, stream.size() - at)));
    // TakeSteps returns how many bytes it consumed from the front. Whatever is left stays held and
    // gets the next piece appended to it.
    const std::size_t taken = scan::TakeSteps(std::span<const std::uint8_t>(held), Next,
                                              [&](const scan::Step& step, std::span<const std::uint8_t> bytes) {
                                                // Every step must cover exactly the bytes it was
                                                // handed.
                                                EXPECT_EQ(bytes.size(), step.length);
                                                if (step.what == scan::What::Skip) {
                                                  skipped += bytes.size();
                                                  return true;
                                                }
                                                flush();
                                                out += step.what == scan::What::Frame
                                                           ? "F" + std::to_string(bytes.size()) + " "
                                                           : std::string("C ");
                                                return true;
                                              });
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  flush();
  return out + "+" + std::to_string(held.size());
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(BrdFrames, ScannerTakesEveryWholeFrameAndSkipsWhatCannotBeginOne) {
  const Bytes approval = TerminalFrame(FinalAnswer("01"));  // 17 bytes
  const Bytes waiting = TerminalFrame(IntermediateAnswer("ASTEPTATI"));  // 21 bytes
  // Field bytes equal to the framing bytes, ETX among them, inside the frame.
  const Bytes fields = TerminalFrame(FinalAnswer("01") + std::string("\x02\x03\x04\x05\x06\x10\x15\x1c", 8));
  // Flipping bit 0x40 of the last byte gives a frame whose LRC is wrong.
  Bytes badLrc = approval;
  badLrc.back() ^= 0x40;
  // The PC's frame starts with two STX. The scanner skips the first as a stray byte and reads the
  // remaining 48 as one frame.
  const Bytes request = BuildFrame(Body(SaleMsg(1.0)).data(), Body(SaleMsg(1.0)).size());
  struct Case {
    const char* what;
    Bytes stream;
    std::string steps;
  } cases[] = {
      {"one frame", approval, "F17 +0"},
      {"frame + frame", Join({approval, approval}), "F17 F17 +0"},
      {"intermediate + approval", Join({waiting, approval}), "F21 F17 +0"},
      {"ACK + intermediate + approval", Join({{ACK}, waiting, approval}), "C F21 F17 +0"},
      {"ACK repeated", Join({{ACK, ACK}, approval}), "C C F17 +0"},
      {"00 before, 00 after", Join({{0x00}, approval, {0x00}}), "S1 F17 S1 +0"},
      {"FF around", Join({{0xFF}, approval, {0xFF, 0xFF}}), "S1 F17 S2 +0"},
      {"04 around", Join({{0x04}, approval, {0x04}}), "S1 F17 S1 +0"},
      {"06 after", Join({approval, {ACK}}), "F17 C +0"},
      {"CR LF around", Join({{0x0D, 0x0A}, approval, {0x0D, 0x0A}}), "S2 F17 S2 +0"},
      {"a stray STX", Join({{STX}, approval}), "S1 F17 +0"},
      {"a run of STX", Join({{STX, STX, STX}, approval}), "S3 F17 +0"},
      {"a stray STX before the ACK", Join({{STX, ACK, STX}, approval}), "S1 C S1 F17 +0"},
      {"field bytes equal to framing bytes", fields, "F25 +0"},
      {"field bytes, then a frame", Join({fields, approval}), "F25 F17 +0"},
      {"the PC's request (two STX)", request, "S1 F48 +0"},
      {"up to ETX: whole before its LRC", Bytes(approval.begin(), approval.end() - 1), "F16 +0"},
      {"its LRC later is skipped", approval, "F16 S1 +0"},
      {"a wrong LRC at the front is taken", badLrc, "F17 +0"},
      {"a wrong LRC, then noise", Join({badLrc, {0x00}}), "F17 S1 +0"},
      {"a wrong LRC, then a frame", Join({badLrc, approval}), "F17 F17 +0"},
      {"a wrong LRC after noise is noise", Join({{0x00}, badLrc}), "S18 +0"},
      {"noise that looks like a frame", Bytes{0x00, STX, 'x', ETX, 0x00, 0x0D}, "S6 +0"},
      {"STX without an end that fits", Join({{STX}, Bytes(kBufferSize + 5, 'Z')}), "S2006 +0"},
      {"a frame cut short, then a whole one", Join({Bytes(approval.begin(), approval.begin() + 5), approval}),
       "S5 F17 +0"},
  };
  // Only the LRC case is fed in 16-byte pieces. A wrong LRC is taken when it is at the front, but
  // after a noise byte it merges into the skip (1 + 17 = S18). An unending STX run gives 1 +
  // kBufferSize + 5 = 2006.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Scan(c.stream, c.what == std::string("its LRC later is skipped") ? 16 : SIZE_MAX), c.steps);
  }
}

TEST(BrdFrames, ScannerGivesTheSameFramesWhereverTheLineCutsThem) {
  const Bytes approval = TerminalFrame(FinalAnswer("01"));
  const Bytes waiting = TerminalFrame(IntermediateAnswer("ASTEPTATI"));
  const Bytes fields = TerminalFrame(FinalAnswer("02") + std::string("\x02\x04\x05\x06\x10\x15\x1c", 7));
  for (const Bytes& stream : {Join({{ACK}, waiting, approval, {0x00}}), Join({{0x0D, 0x0A}, approval}),
                              Join({{STX}, fields, {0xFF}})}) {
    // The frames and controls in order; a cut just after an ETX moves its
    // LRC from the frame to a skip, which is all the lengths may show.
    auto order = [](const std::string& steps) {
      std::string o;
      for (char c : steps)
        if (c == 'F' || c == 'C') o += c;
      return o;
    };
    const std::string whole = order(Scan(stream));
    // Every cut from 1 to one byte short of the whole stream is tried.
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
      EXPECT_EQ(order(Scan(stream, cut)), whole) << "cut " << cut;
  }
}

TEST(BrdFrames, TerminalMessageEndsAtTheFirstByteBelowZeroDigit) {
  const std::pair<std::string, std::string> cases[] = {
      {"CARD", "CARD"},                // ends at FS
      {"CARD BLOCAT", "CARD"},         // a blank ends it
      {"A.B", "A"}, {"9-1", "9"}, {"", ""},
  };
  // FS, blank, '.' and '-' all sort below '0', so each of them ends the text.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(GetMesajEroare(Buffer(TerminalFrame(MessageAnswer(text)))), expected) << text;

  // A text that runs to the end of the buffer stops there.
  RecvBuffer full;
  // With no byte below '0', the text runs to the end of the buffer. A length of kBufferSize - 9
  // means it starts at index 9.
  full.fill('Z');
  EXPECT_EQ(GetMesajEroare(full).size(), kBufferSize - 9);
}

TEST(BrdFrames, RefusalReasonIsTwentyTwoCharactersAtPosition132) {
  const Bytes frame = TerminalFrame(FinalAnswer("04", "FONDURI INSUFICIENTE"));
  const RecvBuffer b = Buffer(frame);
  // The message type sits at buffer positions 1–2 and the response code at 13–14.
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 3), "10");
  EXPECT_EQ(std::string(b.begin() + 13, b.begin() + 15), "04");
  // The reason is always 22 characters, so the 20-character text comes back with two blanks.
  EXPECT_EQ(GetMotiv(b), "FONDURI INSUFICIENTE  ");

  // Past the end of a short frame the reason reads zero bytes.
  const RecvBuffer shortFrame = Buffer(TerminalFrame(FinalAnswer("04")));
  // The short frame ends before the reason, so the zero bytes that Buffer left come back as the
  // reason.
  EXPECT_EQ(GetMotiv(shortFrame), std::string(22, '\0'));
}

TEST(BrdFrames, RequestParsingChecksTheLrc) {
  const Bytes body = Body(SaleMsg(3.5));
  Bytes frame = BuildFrame(body.data(), body.size());
  // For a whole frame, length covers both STX bytes through the LRC, and body is exactly the bytes
  // between them and the ETX.
  ParsedRequest r = ParseRequest(frame.data(), frame.size());
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.lrc_ok);
  EXPECT_EQ(r.length, frame.size());
  EXPECT_EQ(r.body, body);

  // Unlike the terminal's answers, a request is not complete at its ETX. It needs the LRC byte as
  // well.
  EXPECT_FALSE(ParseRequest(frame.data(), frame.size() - 1).complete);  // LRC still missing
  // A changed LRC still gives a complete frame, but one whose lrc_ok is false.
  frame.back() ^= 0x01;
  r = ParseRequest(frame.data(), frame.size());
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.lrc_ok);
  // Starting after the first STX leaves a single STX, which does not begin a request.
  EXPECT_FALSE(ParseRequest(frame.data() + 1, frame.size() - 1).complete);  // one STX only
}

}  // namespace
}  // namespace tarvina::brd
