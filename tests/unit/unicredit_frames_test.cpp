/*
 * Checks the Unicredit frame code against hand-written bytes: the CRC, the frame builders, the
 * amount and receipt texts, the size limits of the builders, the recognition of a frame at the
 * front, the stream scanner and the element parser. Expected frames are written as spaced hex text
 * and turned into bytes by Hex. The scanner tests hand each byte stream to the scanrig helpers,
 * which cut it at every byte and compare the steps Next reports.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "terminals/PosUnicredit/UnicreditFrames.h"
#include "tests/support/ScanSteps.h"

namespace tarvina::unicredit {
namespace {

using rig::Cat;

// Splits on whitespace and reads each token in base 16; the cast keeps the low byte, and
// std::stoul throws on a token that is not hex. For example, "01 2A" gives {0x01, 0x2A}.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string h;
  while (in >> h) out.push_back(static_cast<std::uint8_t>(std::stoul(h, nullptr, 16)));
  return out;
}

// With no bytes the result is 0x0000, so the CRC starts from zero.
TEST(UnicreditCrc, KermitCheckValueComesBackByteSwapped) {
  const std::string digits = "123456789";
  EXPECT_EQ(CRC_16_buf(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x8921);
  EXPECT_EQ(CRC_16_buf(nullptr, 0), 0x0000);
}

struct FrameCase {
  const char* name;
  Bytes built;
  const char* expected;
};

// Trace of the report frame: SOH 01, type 05, counter 2A, big-endian data length 00 04, the four
// data bytes 04 00 2A 00, CRC 0A 9C, then EOT 04. In the sale frame the length 0x22 (34) covers 4
// bytes of code, 00, counter and element count 03, then three elements of 2-byte id, 2-byte length
// and value, sized 7 + 16 + 7.
TEST(UnicreditFrames, WorkedExamplesWithCounter2A) {
  const FrameCase cases[] = {
      {"report", BuildReport(0x2A), "01 05 2A 00 04 04 00 2A 00 0A 9C 04"},
      {"ack", BuildAck(0x2A), "01 06 2A 00 00 DB 3B 04"},
      {"sale 12.34", BuildSale(0x2A, 12.34),
       "01 05 2A 00 22 02 00 2A 03 01 2C 00 03 50 55 52 01 2D 00 0C 30 30 30 30 30 30 30 30 31 32 33 34 "
       "01 2E 00 03 52 4F 4E 98 F5 04"},
      {"void 12.34 receipt 123", BuildVoid(0x2A, 12.34, "123"),
       "01 05 2A 00 32 02 00 2A 04 01 2C 00 03 52 45 56 01 2D 00 0C 30 30 30 30 30 30 30 30 31 32 33 34 "
       "01 2E 00 03 52 4F 4E 01 30 00 0C 30 30 30 30 30 30 30 30 30 31 32 33 D0 DB 04"},
      {"status", BuildStatus(0x2A),
       "01 05 2A 00 14 12 00 2A 02 00 64 00 03 53 54 41 00 65 00 05 05 01 03 00 00 7F 8F 04"},
  };
  // Each built frame must also pass FrameCrcOk, so the builder and the checker agree on the CRC.
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, Hex(c.expected)) << c.name;
    EXPECT_TRUE(FrameCrcOk(ToString(c.built))) << c.name;
  }
}

TEST(UnicreditFrames, FrameCrcOkRejectsAnyChangedByte) {
  std::string f = ToString(BuildSale(7, 1.5));
  // Indexes run from 1 while i + 3 < size, so every byte except the leading SOH and the final CRC
  // pair and EOT is flipped in turn, and each change must fail the check.
  for (std::size_t i = 1; i + 3 < f.size(); ++i) {
    std::string bad = f;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_FALSE(FrameCrcOk(bad)) << "byte " << i;
  }
  EXPECT_FALSE(FrameCrcOk("\x01\x06"));
}

// An amount becomes hundredths, padded with '0' on the left to twelve characters. For example, -10
// gives -1000, which pads to "0000000-1000". A longer text keeps its first twelve characters, and
// a receipt is padded or cut to twelve in the same way.
TEST(UnicreditFrames, AmountAndReceiptTexts) {
  EXPECT_EQ(AmountField(12.34), "000000001234");
  EXPECT_EQ(AmountField(0), "000000000000");
  EXPECT_EQ(AmountField(0.005), "000000000001");  // half a hundredth rounds up
  EXPECT_EQ(AmountField(1.1), "000000000110");
  EXPECT_EQ(AmountField(123456789012.34), "123456789012");  // 14 digits: first 12 sent
  EXPECT_EQ(AmountField(-10), "0000000-1000");
  EXPECT_EQ(AmountField(1e300).size(), 12u);  // beyond any integer type: still twelve bytes
  EXPECT_EQ(ReceiptField("123"), "000000000123");
  EXPECT_EQ(ReceiptField(""), "000000000000");
  EXPECT_EQ(ReceiptField("1234567890ABCDE"), "1234567890AB");
  EXPECT_EQ(ReceiptField("\xEF\xBF\xBD"), "00000000000\xFD") << "one character, one byte";
}

// A value longer than 65535 bytes overflows the 2-byte element length, 256 elements overflow the
// count byte, and 65536 data bytes overflow the frame's 2-byte length; each of these throws
// std::length_error.
TEST(UnicreditFrames, BuildersRefuseWhatTheFieldsCannotHold) {
  EXPECT_THROW(BuildMessage(3, 1, {{330, std::string(70000, 'x')}}), std::length_error);
  EXPECT_THROW(BuildMessage(3, 1, std::vector<Element>(256, Element{1, ""})), std::length_error);
  EXPECT_THROW(BuildFrame(kTipMesaj, 1, Bytes(65536)), std::length_error);
}

// An acknowledgement counts only when all eight of its bytes are present.
TEST(UnicreditFrames, FrontRecognition) {
  const std::string ack = ToString(BuildAck(9));
  const std::string msg = ToString(BuildMessage(3, 9, {{330, "APROBAT"}}));
  EXPECT_TRUE(AckAtFront(ack));
  EXPECT_FALSE(AckAtFront(ack.substr(0, 7)));
  EXPECT_FALSE(AckAtFront(msg));
  EXPECT_TRUE(MessageStartsAtFront(msg));
  EXPECT_FALSE(MessageStartsAtFront(ack));
}

// Passes the held bytes and the place to Next unchanged, giving the scanrig helpers a single
// callable.
scan::Step Scan(std::span<const std::uint8_t> held, scan::Place place) { return Next(held, place); }

// The line as the driver reads it: every frame from the front, in order,
// whatever the reads join or cut, and bytes that begin no frame skipped. Each
// stream gives the same steps cut at any byte.
TEST(UnicreditScan, StepsOfAStreamAtEveryCut) {
  const Bytes ack = BuildAck(0x2A);
  const Bytes interim = BuildMessage(0x40, 0x10, {{900, "ASTEPTATI"}});
  const Bytes answer = BuildMessage(3, 0x11, {{330, "APROBAT"}});
  // Element bytes equal to the framing bytes: SOH, EOT, the two frame types.
  const Bytes framing_bytes = BuildMessage(3, 0x01, {{330, std::string("\x01\x04\x05\x06\x01\x06", 6)}});
  const std::string k = "frame " + rig::Hex(ack), i = "frame " + rig::Hex(interim),
                    a = "frame " + rig::Hex(answer);
  // Flips the first CRC byte. no_eot puts 0x05 where the EOT belongs, and huge sets length bytes 3
  // and 4 to 0xFFFF. For huge, only its first nine bytes are skipped, and the real answer behind
  // them is still found.
  Bytes bad_crc = answer;
  bad_crc[bad_crc.size() - 2] ^= 0xFF;
  Bytes no_eot = answer;
  no_eot.back() = 0x05;
  Bytes huge = answer;  // a length field that promises 65535 bytes
  huge[3] = 0xFF;
  huge[4] = 0xFF;
  scanrig::ExpectAtEveryCut(Scan, {
      {"answer alone", answer, {a}},
      {"ack, interim, answer", Cat({ack, interim, answer}), {k, i, a}},
      {"ack, interim, NUL", Cat({ack, interim, {0x00}}), {k, i, "skip 00"}},
      {"ack, interim, EOT", Cat({ack, interim, {0x04}}), {k, i, "skip 04"}},
      {"ack, interim, FF FF", Cat({ack, interim, {0xFF, 0xFF}}), {k, i, "skip FF FF"}},
      {"CR LF, ACK byte before", Cat({{0x0D, 0x0A, 0x06}, answer}), {"skip 0D 0A 06", a}},
      {"the ack twice", Cat({ack, ack, answer}), {k, k, a}},
      {"stray SOH before", Cat({{0x01}, answer}), {"skip 01", a}},
      {"field bytes equal to framing bytes", framing_bytes, {"frame " + rig::Hex(framing_bytes)}},
      {"a bad CRC at the front is not checked", bad_crc, {"frame " + rig::Hex(bad_crc)}},
      {"EOT out of place", no_eot, {"skip " + rig::Hex(no_eot)}},
      {"an unknown frame type", {0x01, 0x07, 0x00, 0x00, 0x00}, {"skip 01 07 00 00 00"}},
      {"a garbled length in front of a frame", Cat({Bytes(huge.begin(), huge.begin() + 9), answer}),
       {"skip " + rig::Hex(Bytes(huge.begin(), huge.begin() + 9)), a}},
      {"a message still coming", Bytes(answer.begin(), answer.end() - 1),
       {"held " + rig::Hex(Bytes(answer.begin(), answer.end() - 1))}},
                                 });
}

// Once bytes have been skipped, a frame is taken only if its CRC checks. A frame with a bad CRC
// after a NUL is not taken, while a good one after FF is.
TEST(UnicreditScan, AfterSkippedBytesAFrameMustPassItsCrc) {
  const Bytes answer = BuildMessage(3, 0x11, {{330, "APROBAT"}});
  Bytes bad = answer;
  bad[bad.size() - 2] ^= 0xFF;
  EXPECT_FALSE(scanrig::TakesAFrame(Scan, Cat({{0x00}, bad})));
  EXPECT_EQ(scanrig::Steps(Scan, Cat({{0xFF}, answer})),
            (std::vector<std::string>{"skip FF", "frame " + rig::Hex(answer)}));
}

// Elements come back in wire order: the duplicate id 330, the empty value and the value holding a
// NUL all survive, and the id 0x1234 shows that both bytes of the id are kept.
TEST(UnicreditFrames, ParseElementsReadsInOrderAndKeepsDuplicates) {
  const std::string msg = ToString(BuildMessage(
      3, 1, {{330, "APROBAT 123"}, {332, ""}, {330, "second"}, {0x1234, std::string("\0\x01", 2)}}));
  const std::vector<Element> want = {
      {330, "APROBAT 123"}, {332, ""}, {330, "second"}, {0x1234, std::string("\0\x01", 2)}};
  EXPECT_EQ(ParseElements(msg), want);
}

// A frame whose data claims more than it holds: the count byte or a value length
// overstated. Only what lies inside the data is read.
TEST(UnicreditFrames, ParseElementsNeverReadsPastTheData) {
  // Layout for the offsets below: byte 8 holds the element count, and the first element starts at
  // byte 9 with its id, its length at bytes 11–12 and "AB" at bytes 13–14. The second element
  // starts at byte 15, with its length at bytes 17–18. The cases change bytes without fixing the
  // CRC, and ParseElements still returns elements.
  std::string msg = ToString(BuildMessage(3, 1, {{330, "AB"}, {332, "CDE"}}));
  struct Case {
    const char* name;
    std::size_t pos;
    std::uint8_t value;
    std::vector<Element> want;
  };
  // Offset 18 is the low length byte of the second element, and offset 12 is that of the first. An
  // overstated count yields only the elements that fit, and an element whose value would run past
  // the data is dropped along with any after it.
  const Case cases[] = {
      {"count 255", 8, 0xFF, {{330, "AB"}, {332, "CDE"}}},
      {"count 1", 8, 1, {{330, "AB"}}},
      {"second value length 4 reaches into the CRC", 9 + 6 + 3, 4, {{330, "AB"}}},
      {"first value length 0xFF", 9 + 3, 0xFF, {}},
  };
  for (const auto& c : cases) {
    std::string m = msg;
    m[c.pos] = static_cast<char>(c.value);
    EXPECT_EQ(ParseElements(m), c.want) << c.name;
  }
  // Shorter than 11 bytes: no elements at all.
  EXPECT_TRUE(ParseElements(ToString(BuildFrame(kTipMesaj, 1, {3, 0}))).empty());
  // Header of an element cut by the end of the data.
  EXPECT_TRUE(ParseElements(ToString(BuildFrame(kTipMesaj, 1, {3, 0, 1, 1, 0x01, 0x4A}))).empty());
}

}  // namespace
}  // namespace tarvina::unicredit
