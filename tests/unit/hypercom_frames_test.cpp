/*
 * Tests the Hypercom terminal frame helpers: building request, confirmation and acknowledgement
 * frames sealed by an XOR check byte, recognising acknowledgements and result frames, reading a
 * result code and turning it into a message, and splitting a byte stream into frames, ACKs and
 * skipped bytes. The Scan helper feeds a stream to scan::TakeSteps piece by piece, keeps the bytes
 * not yet taken between calls, and writes each step as text so cases compare as strings. The
 * response-code test expands the listed codes and ranges into a 100-entry table and checks
 * MesajRaspuns against it for every two-digit code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>

#include "serial/FrameScan.h"
#include "terminals/PosBRDHypercom/HypercomFrames.h"

namespace tarvina::hypercom {
namespace {

// Copies the characters byte for byte, so literal frames can be written as text.
Bytes FromText(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(HypercomFrames, SaleOf1234IsTheWorkedExample) {
  // The layout is STX, the type, the function "10.", the amount as 12 digits of cents (12.34 gives
  // 000000001234), ETX, then the check byte.
  const Bytes expected = {0x02, 0x4D, 0x4F, 0x4C, 0x31, 0x30, 0x2E, 0x30, 0x30, 0x30, 0x30,
                          0x30, 0x30, 0x30, 0x30, 0x31, 0x32, 0x33, 0x34, 0x03, 0x66};
  EXPECT_EQ(RequestFrame("MOL", AmountField(12.34)), expected);
  // A confirmation carries the function "13." and no data field, so it is only 9 bytes.
  const Bytes confirmation = {0x02, 0x4D, 0x4F, 0x4C, 0x31, 0x33, 0x2E, 0x03, 0x61};
  EXPECT_EQ(ConfirmationFrame("MOL"), confirmation);
  const Bytes ack = AcknowledgementFrame("MOL");
  ASSERT_EQ(ack.size(), kAckLen);
  // The ACK is followed by an echo with the function "11."; only the first nine bytes are compared
  // because the tenth is the check byte.
  EXPECT_EQ(Bytes(ack.begin(), ack.begin() + 9),
            (Bytes{0x06, 0x02, 0x4D, 0x4F, 0x4C, 0x31, 0x31, 0x2E, 0x03}));
}

// Short values are zero-padded on the left, empty becomes all zeros, and longer ones keep their
// first 12 characters (1e20 cents keeps "100000000000"); amounts round to the nearest cent, as
// 0.29 and 1.005 show.
TEST(HypercomFrames, DataFields) {
  struct Case {
    std::string type, value, field;
  } cases[] = {
      {"MOL", AmountField(5), "000000000500"},
      {"MOL", AmountField(0.1), "000000000010"},
      {"MOL", AmountField(0.29), "000000000029"},  // 28.999... in binary
      {"MOL", AmountField(1.005), "000000000100"},  // 100.49999... in binary
      {"STL", AmountField(0), "000000000000"},
      {"VOI", "57", "000000000057"},
      {"VOI", "", "000000000000"},
      {"VOI", "123456789012", "123456789012"},
      {"VOI", "1234567890123456", "123456789012"},
      {"MOL", AmountField(1e20), "100000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    const Bytes f = RequestFrame(c.type, c.value);
    ASSERT_EQ(f.size(), kRequestLen);
    EXPECT_EQ(f[0], STX);
    EXPECT_EQ(std::string(f.begin() + 1, f.begin() + 4), c.type);
    EXPECT_EQ(std::string(f.begin() + 4, f.begin() + 7), "10.");
    EXPECT_EQ(std::string(f.begin() + 7, f.begin() + 19), c.field);
    EXPECT_EQ(f[19], ETX);
    // The check byte covers the frame as sent, not the value as given.
    std::uint8_t x = 0;
    // The XOR runs from the type through ETX (indexes 1 to 19) and leaves STX out.
    for (int i = 1; i <= 19; ++i) x ^= f[i];
    EXPECT_EQ(f[20], x);
  }
}

TEST(HypercomFrames, CrcOfShortBuffers) {
  const std::uint8_t one[] = {0x42};
  // XOR of a single byte is the byte itself; 0x01 ^ 0x02 ^ 0x04 gives 0x07.
  EXPECT_EQ(Crc(one, 1), 0x42);
  const std::uint8_t three[] = {0x01, 0x02, 0x04};
  EXPECT_EQ(Crc(three, 3), 0x07);
}

// Acknowledgements are accepted only with ACK at index 0, the echo of the same type with "11.",
// ETX at index 8 and a tenth byte present.
TEST(HypercomFrames, AcknowledgementTest) {
  const Bytes good = AcknowledgementFrame("MOL");
  EXPECT_TRUE(IsAcknowledgement(good.data(), good.size(), "MOL"));
  // Only the first ten bytes count; whatever follows does not spoil it.
  Bytes longer = good;
  longer.push_back(0x55);
  EXPECT_TRUE(IsAcknowledgement(longer.data(), longer.size(), "MOL"));

  // The check byte is not verified, only required to be non-zero.
  Bytes other_check = good;
  other_check[9] = 0x01;
  EXPECT_TRUE(IsAcknowledgement(other_check.data(), other_check.size(), "MOL"));

  // Each case breaks one of those conditions; leading noise fails because the positions are fixed
  // from the first byte.
  struct Bad {
    const char* why;
    Bytes bytes;
    const char* type;
  } bad[] = {
      {"nine bytes", Bytes(good.begin(), good.begin() + 9), "MOL"},
      {"zero check byte", [&] { Bytes b = good; b[9] = 0; return b; }(), "MOL"},
      {"echo of 10.", [] { Bytes b = BuildFrame("MOL", "10."); b.insert(b.begin(), ACK); return b; }(), "MOL"},
      {"other type", AcknowledgementFrame("VOI"), "MOL"},
      {"no ACK", [&] { Bytes b = good; b[0] = 0x15; return b; }(), "MOL"},
      {"no ETX", [&] { Bytes b = good; b[8] = 0x04; return b; }(), "MOL"},
      {"leading noise", [&] { Bytes b = good; b.insert(b.begin(), 0x00); return b; }(), "MOL"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(IsAcknowledgement(b.bytes.data(), b.bytes.size(), b.type));
  }
  const Bytes stl = AcknowledgementFrame("STL");
  EXPECT_TRUE(IsAcknowledgement(stl.data(), stl.size(), "STL"));
}

// A result frame needs STX, the type MOL, the function "12." and ETX as its next-to-last byte;
// ResultCode reads the two bytes after "12.".
TEST(HypercomFrames, ResultFrameTest) {
  const Bytes sale = BuildFrame("MOL", "12.", "00RECEIPT");
  ASSERT_TRUE(IsResultFrame(sale.data(), sale.size()));
  EXPECT_EQ(ResultCode(sale.data(), sale.size()), "00");
  const Bytes refused = BuildFrame("MOL", "12.", "51");
  ASSERT_TRUE(IsResultFrame(refused.data(), refused.size()));
  EXPECT_EQ(ResultCode(refused.data(), refused.size()), "51");

  // The shortest frame that passes has no code at all: the "code" is ETX and the check.
  const Bytes bare = BuildFrame("MOL", "12.");
  ASSERT_TRUE(IsResultFrame(bare.data(), bare.size()));
  // Here the two "code" bytes are ETX and the check byte, which match no table entry, so the
  // message is empty.
  EXPECT_EQ(MesajRaspuns(ResultCode(bare.data(), bare.size())), "");

  // A VOI frame, any other function, a missing STX, anything after the check byte and anything too
  // short are all refused.
  struct Bad {
    const char* why;
    Bytes bytes;
  } bad[] = {
      {"void type", BuildFrame("VOI", "12.", "00")},
      {"function 11.", BuildFrame("MOL", "11.", "00")},
      {"half a frame", Bytes(sale.begin(), sale.begin() + 9)},
      {"ETX not next-to-last", [&] { Bytes b = sale; b.push_back(0x41); return b; }()},
      {"no STX", [&] { Bytes b = sale; b[0] = ACK; return b; }()},
      {"empty", {}},
      {"one byte", {STX}},
      {"STX MOL12. only", FromText("\x02MOL12.")},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.why);
    EXPECT_FALSE(IsResultFrame(b.bytes.data(), b.bytes.size()));
  }
}

// The response-code table as the terminal's documentation lists it.
const char* const kTable[][2] = {
    {"00, 10, 11", "APROBAT"},
    {"01, 02", "ANUNTATI EMITENTUL"},
    {"03, 06, 17, 18, 20-29, 32, 39, 40, 42, 44, 52, 53, 56, 59-61, 63, 64, 66, 68-74, 98, 99",
     "ERR-CALL HELP-SN"},
    {"04, 38", "CARD RESPINS/ANUNTA"},
    {"05", "NU ACCEPTATI"},
    {"07, 35-37, 67", "PICK-UP"},
    {"08, 16", "APROBARE"},
    {"09", "COD EROARE 09"},
    {"12", "TRANSZ.INVALIDA"},
    {"13", "SUMA INCORECTA"},
    {"14", "NR.CARD NEVALIDAT"},
    {"15", "EMITENT INEXISTENT"},
    {"19", "REPETATI TRANZACTIA"},
    {"30", "EROARE DE FORMAT"},
    {"31", "CARD NEACCEPTAT"},
    {"33", "CARD EXPIRAT/ANUNTA"},
    {"34", "CARD CONTRAFACUT"},
    {"41", "CARD PIERDUT/ANUNTA"},
    {"43", "CARD FURAT/ANUNTA"},
    {"51", "FONDURI INSUFICIENTE"},
    {"54", "CARD EXPIRAT"},
    {"55", "PIN INCORECT"},
    {"57", "CARD RESPINS"},
    {"58", "TRANZACTIE NEPERMISA"},
    {"62", "CARD RESTRICTIONAT"},
    {"65", "LIM.CONT DEPASITA"},
    {"75", "NR INTR.PIN/DEPASIT"},
    {"76", "COD PRODUS GRESIT"},
    {"77", "TOTALURI DIFERITE"},
    {"78", "TRANZACTIE LIPSA"},
    {"79", "BATCH DEJA DESCHIS"},
    {"80", "NR.BATCH INCORECT"},
    {"82", "NO CLOSES SOC SLOTS"},
    {"83", "NO SUSP.SOC SLOTS"},
    {"85", "BATCH LIPSA"},
    {"89", "NR.TERMINAL INVALID"},
    {"91", "EMITENT INDISPONIBIL"},
    {"94", "ERR-CALL HELP-SQ"},
    {"95", "TRANSFER TRANZACTII"},
    {"96", "EROARE DE SISTEM"},
};

// The steps the scanner takes from a stream that arrives in pieces of `cut`
// bytes: "F<n>" a frame, "C" an ACK, "S<n>" skipped bytes, "+<n>" still held.
std::string Scan(const Bytes& stream, std::size_t cut = SIZE_MAX) {
  std::string out;
  Bytes held;
  // Each pass appends the next piece (the last may be shorter), runs the scanner over everything
  // held, then drops only the bytes it took, so a frame split across pieces is completed later.
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    const auto piece = stream.begin() + static_cast<std::ptrdiff_t>(at);
    held.insert(held.end(), piece, piece + static_cast<std::ptrdiff_t>(std::min(cut, stream.size() - at)));
    // Returns how many leading bytes were taken; the callback returns true on every step so
    // scanning continues.
    const std::size_t taken = scan::TakeSteps(
        std::span<const std::uint8_t>(held), Next, [&](const scan::Step& step, std::span<const std::uint8_t> b) {
          // Any step that is neither a frame nor a skip is written as C.
          out += step.what == scan::What::Frame  ? "F" + std::to_string(b.size()) + " "
                 : step.what == scan::What::Skip ? "S" + std::to_string(b.size()) + " "
                                                 : std::string("C ");
          return true;
        });
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // The "+n" suffix records how many bytes were still held when the stream ended.
  return out + "+" + std::to_string(held.size());
}

TEST(HypercomFrames, ScannerTakesEchoAndResultWhereverTheyStand) {
  const Bytes ack = AcknowledgementFrame("MOL");              // ACK + 9-byte echo
  const Bytes result = BuildFrame("MOL", "12.", "00RRN01");  // 16 bytes
  // A data field holding ETX and STX, the check byte right.
  const Bytes fields = BuildFrame("MOL", "12.", std::string("00\x03\x02\x06\x1c", 6));
  Bytes bad = result;
  // Flipping one bit of the last byte leaves the framing intact but makes the check byte wrong.
  bad.back() ^= 0x20;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    const char* what;
    Bytes stream;
    std::string steps;
    // Cleared for cases whose frames come out differently depending on where the stream is cut.
    bool same_when_cut = true;
  } cases[] = {
      {"ACK + echo + result", cat({ack, result}), "C F9 F16 +0"},
      {"echo twice, then the result", cat({ack, ack, result}), "C F9 C F9 F16 +0"},
      {"result + 00", cat({result, {0x00}}), "F16 S1 +0"},
      {"result + FF FF", cat({result, {0xFF, 0xFF}}), "F16 S2 +0"},
      {"result + 06", cat({result, {ACK}}), "F16 C +0"},
      {"00 + result", cat({{0x00}, result}), "S1 F16 +0"},
      {"CR LF + ACK + echo", cat({{0x0D, 0x0A}, ack}), "S2 C F9 +0"},
      {"04 + result", cat({{0x04}, result}), "S1 F16 +0"},
      {"a stray STX + result", cat({{STX}, result}), "S1 F16 +0"},
      // Cut just past its ETX field byte and the byte after it, the frame is
      // taken short at the front: nothing tells it from a wrong check byte.
      {"field bytes equal to framing bytes", fields, "F15 +0", false},
      {"result up to its ETX: the check is awaited", Bytes(result.begin(), result.end() - 1), "+15"},
      {"a wrong check byte at the front", cat({bad, {0x00}}), "F16 S1 +0"},
      {"a wrong check byte after noise", cat({{0x00}, bad}), "S1 S1 S15 +0", false},
      {"an STX that no 1000-byte frame closes", cat({{STX}, Bytes(kBufferSize, 'x')}), "S1 S1000 +0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Scan(c.stream), c.steps);
    // Cut anywhere, the same frames and ACKs come out, in the same order.
    auto order = [](const std::string& steps) {
      std::string o;
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i] == 'F' || steps[i] == 'C') o += steps.substr(i, steps.find(' ', i) - i);
      return o;
    };
    // Tries every cut point, but only for streams under 100 bytes, which leaves out the 1001-byte
    // case.
    for (std::size_t cut = 1; c.same_when_cut && cut < c.stream.size() && c.stream.size() < 100; ++cut)
      EXPECT_EQ(order(Scan(c.stream, cut)), order(c.steps)) << "cut " << cut;
  }
}

// Any code left unlisted must map to the empty message.
TEST(HypercomFrames, ResponseCodeTableMatchesTheListedRanges) {
  std::string expected[100];
  for (const auto& row : kTable) {
    std::stringstream in(row[0]);
    std::string item;
    while (std::getline(in, item, ',')) {
      int lo = 0, hi = 0;
      // " 20-29" matches both numbers and fills 20 to 29; " 03" matches one, so hi is set to lo
      // and only 3 is filled.
      if (std::sscanf(item.c_str(), " %d-%d", &lo, &hi) != 2) hi = lo;
      for (int c = lo; c <= hi; ++c) {
        // Each code may appear in only one row; a second listing stops the test.
        ASSERT_TRUE(expected[c].empty()) << "code listed twice: " << c;
        expected[c] = row[1];
      }
    }
  }
  for (int c = 0; c < 100; ++c) {
    char code[3];
    // "%02d" in a 3-byte buffer gives the two digits and the terminator, for example "07".
    std::snprintf(code, sizeof code, "%02d", c);
    EXPECT_EQ(MesajRaspuns(code), expected[c]) << code;
  }
  // The unlisted ones the terminal's documentation names explicitly.
  for (const char* code : {"45", "46", "50", "81", "84", "86", "88", "90", "92", "93", "97"})
    EXPECT_EQ(MesajRaspuns(code), "") << code;
  // Codes that are not exactly two digits, such as those padded with spaces, signed, holding
  // letters or holding ETX with a check byte, also give the empty message.
  for (const char* code : {"", "0", "000", " 0", "0 ", "A1", "-1", "\x03\x61"})
    EXPECT_EQ(MesajRaspuns(code), "") << "'" << code << "'";
}

}  // namespace
}  // namespace tarvina::hypercom
