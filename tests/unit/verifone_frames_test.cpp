#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "terminals/PosVerifoneIntf/VerifoneFrames.h"

namespace tarvina::verifone {
namespace {

Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(VerifoneFrames, WorkedExamples) {
  EXPECT_EQ(BuildFrame(LogInPayload()), (Bytes{0x10, 0x02, 0x06, 0x00, 0x00, 0x10, 0x03, 0x06}));
  EXPECT_EQ(BuildFrame(LogOutPayload()), (Bytes{0x10, 0x02, 0x06, 0x02, 0x00, 0x10, 0x03, 0x04}));

  const Bytes sale = BuildFrame(SalePayload(12.34));
  EXPECT_EQ(sale.size(), 29u);
  EXPECT_EQ(sale, Cat({{0x10, 0x02, 0x06, 0x01, 0x15}, Ascii("000000001234"), Ascii("000000000"),
                       {0x10, 0x03, 0x26}}));

  const Bytes void_frame = BuildFrame(VoidPayload(12.34, "57"));
  EXPECT_EQ(void_frame.size(), 26u);
  EXPECT_EQ(void_frame, Cat({{0x10, 0x02, 0x06, 0x30, 0x12}, Ascii("000000001234"), Ascii("000057"),
                             {0x10, 0x03, 0x22}}));
}

TEST(VerifoneFrames, CheckByteCoversPayloadOnly) {
  const Bytes payload{0x10, 0x02, 0x03, 0xFF};
  EXPECT_EQ(Crc(payload.data(), payload.size()), 0x10 ^ 0x02 ^ 0x03 ^ 0xFF);
  EXPECT_EQ(BuildFrame(payload).back(), 0x10 ^ 0x02 ^ 0x03 ^ 0xFF);
  EXPECT_EQ(BuildFrame(Bytes{}), (Bytes{0x10, 0x02, 0x10, 0x03, 0x00}));
}

TEST(VerifoneFrames, LargestPayloadFillsTheDriverBuffer) {
  const Bytes payload(kBufferSize - kFrameOverhead, 0x30);
  const Bytes frame = BuildFrame(payload);
  EXPECT_EQ(frame.size(), kBufferSize);
  EXPECT_EQ(FramePayload(frame.data(), frame.size()), payload);
}

TEST(VerifoneFrames, AmountAndReceiptFields) {
  struct Case {
    double suma;
    const char* field;
  };
  for (const Case& c : {Case{12.34, "000000001234"}, Case{5, "000000000500"}, Case{0.01, "000000000001"},
                        Case{0.005, "000000000001"}, Case{1.005, "000000000100"},
                        Case{19.99, "000000001999"}, Case{0, "000000000000"},
                        Case{9999999999.99, "999999999999"}, Case{123456789012.34, "123456789012"}})
    EXPECT_EQ(AmountField(c.suma), c.field) << c.suma;

  EXPECT_EQ(ReceiptField("57"), "000057");
  EXPECT_EQ(ReceiptField("12345678"), "123456");
  EXPECT_EQ(ReceiptField(""), "000000");
  EXPECT_EQ(ReceiptField("654321"), "654321");
  EXPECT_EQ(ReceiptField("A\xC3\xA9"), "0000A\xE9") << "one character, one byte";
  EXPECT_EQ(Fill("abc", 2, '0'), "abc");
  EXPECT_EQ(Fill("7", 3, ' '), "  7");
}

TEST(VerifoneFrames, SaleOfFiveAndLongReceipt) {
  const Bytes sale = SalePayload(5);
  EXPECT_EQ(std::string(sale.begin() + 3, sale.begin() + 15), "000000000500");
  const Bytes v = VoidPayload(12.34, "12345678");
  ASSERT_EQ(v.size(), 21u);
  EXPECT_EQ(std::string(v.begin() + 15, v.end()), "123456");
}

// The line read the way the driver reads it: `data` arrives in pieces cut at
// `cuts`, every step is taken from the front after each piece, and once all
// has come the quiet rule is applied to what is left. The steps as
// "F:<hex>" (frame), "C:<hex>" (control byte), "S:<hex>" (skipped bytes, one
// entry for a run, however the pieces cut it), joined by " | ", and "..." for
// bytes still held at the end.
std::string Read(const Bytes& data, std::vector<std::size_t> cuts = {}, bool quiet_at_end = true) {
  std::string out;
  bool last_skip = false;
  Bytes held;
  auto take = [&](auto next) {
    const std::size_t n = scan::TakeSteps(held, next, [&](const scan::Step& step, std::span<const std::uint8_t> b) {
      const bool skip = step.what == scan::What::Skip;
      if (skip && last_skip) {
        out += ' ';
      } else {
        if (!out.empty()) out += " | ";
        out += step.what == scan::What::Frame ? "F:" : step.what == scan::What::Control ? "C:" : "S:";
      }
      last_skip = skip;
      out += HexTraceLine(true, b.data(), b.size()).substr(5);
      out.pop_back();
      return true;
    });
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  };
  cuts.push_back(data.size());
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    held.insert(held.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
    from = to;
    take(Next);
  }
  if (quiet_at_end) take(NextSettled);
  if (!held.empty()) out += out.empty() ? "..." : " | ...";
  return out;
}

const Bytes kApproval = BuildFrame({0x06, 0x0F});  // 10 02 06 0F 10 03 09
const Bytes kDleInside = BuildFrame({0x06, 0x0F, 0x10, 0x03, 0x41, 0x42});  // check 19

TEST(VerifoneScan, StepsFromTheFront) {
  struct Case {
    const char* name;
    Bytes data;
    const char* steps;
  };
  const Case cases[] = {
      {"whole frame", kApproval, "F:10 02 06 0F 10 03 09"},
      {"frame + frame", Cat({kApproval, BuildFrame({0x84})}), "F:10 02 06 0F 10 03 09 | F:10 02 84 10 03 84"},
      {"ACK + frame", Cat({{ACK}, kApproval}), "C:06 | F:10 02 06 0F 10 03 09"},
      {"ENQ + frame + EOT", Cat({{ENQ}, kApproval, {EOT}}), "C:05 | F:10 02 06 0F 10 03 09 | C:04"},
      {"ACK + ENQ", {ACK, ENQ}, "C:06 | C:05"},
      {"NUL before", Cat({{0x00}, kApproval}), "S:00 | F:10 02 06 0F 10 03 09"},
      {"FF before", Cat({{0xFF}, kApproval}), "S:FF | F:10 02 06 0F 10 03 09"},
      {"CR LF before", Cat({{0x0D, 0x0A}, kApproval}), "S:0D 0A | F:10 02 06 0F 10 03 09"},
      {"EOT before", Cat({{EOT}, kApproval}), "C:04 | F:10 02 06 0F 10 03 09"},
      {"NUL after", Cat({kApproval, {0x00}}), "F:10 02 06 0F 10 03 09 | S:00"},
      {"FF FF after", Cat({kApproval, {0xFF, 0xFF}}), "F:10 02 06 0F 10 03 09 | S:FF FF"},
      {"CR LF after", Cat({kApproval, {0x0D, 0x0A}}), "F:10 02 06 0F 10 03 09 | S:0D 0A"},
      {"ACK after", Cat({kApproval, {ACK}}), "F:10 02 06 0F 10 03 09 | C:06"},
      {"stray STX before", Cat({{STX}, kApproval}), "S:02 | F:10 02 06 0F 10 03 09"},
      {"lone DLE before", Cat({{DLE}, kApproval}), "S:10 | F:10 02 06 0F 10 03 09"},
      {"stray DLE STX before", Cat({{DLE, STX}, kApproval}), "S:10 02 | F:10 02 06 0F 10 03 09"},
      {"frame broken off, sent again", Cat({{DLE, STX, 0x06, 0x0F}, kApproval, {EOT}}),
       "S:10 02 06 0F | F:10 02 06 0F 10 03 09 | C:04"},
      {"DLE ETX before", Cat({{DLE, ETX}, kApproval}), "S:10 03 | F:10 02 06 0F 10 03 09"},
      {"framing bytes in the payload", BuildFrame({0x06, 0x0F, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x15, 0x1C, 0x10, 0x02}),
       "F:10 02 06 0F 02 03 04 05 06 10 15 1C 10 02 10 03 04"},
      {"DLE ETX in the payload", kDleInside, "F:10 02 06 0F 10 03 41 42 10 03 19"},
      {"DLE ETX in the payload, then EOT", Cat({kDleInside, {EOT}}), "F:10 02 06 0F 10 03 41 42 10 03 19 | C:04"},
      {"DLE ETX and its check in the payload", BuildFrame({0x06, 0x0F, 0x10, 0x03, 0x09, 0x42}),
       "F:10 02 06 0F 10 03 09 | S:42 10 03 51"},
      {"empty payload", BuildFrame({}), "F:10 02 10 03 00"},
      // A wrong check byte: taken once the line is quiet, as it came.
      {"wrong check at the front", {DLE, STX, 0x06, 0x0F, DLE, ETX, 0x00}, "F:10 02 06 0F 10 03 00"},
      {"wrong check, then EOT", {DLE, STX, 0x80, DLE, ETX, 0x83, EOT}, "F:10 02 80 10 03 83 | C:04"},
      {"wrong check after noise", {0x00, DLE, STX, 0x06, 0x0F, DLE, ETX, 0x00}, "S:00 | F:10 02 06 0F 10 03 00"},
      {"right check after noise", Cat({{0x00, 0x00}, kApproval}), "S:00 00 | F:10 02 06 0F 10 03 09"},
      {"unfinished frame", {DLE, STX, 0x06, 0x0F, DLE, ETX}, "..."},
      {"unfinished frame after ENQ", {ENQ, DLE, STX, 0x06}, "C:05 | ..."},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.data), c.steps) << c.name;
}

TEST(VerifoneScan, EveryCutGivesTheSameSteps) {
  const Bytes streams[] = {
      Cat({{ACK}, kApproval, {0x00}}),
      Cat({{ENQ}, kDleInside, {EOT, ENQ}, BuildFrame({0x84})}),
      Cat({{0x0D, 0x0A}, kApproval, {0xFF, EOT}}),
      Cat({BuildFrame({0x01, 'I', 'n', 0x10, 0x03}), kApproval}),
      Cat({{DLE, STX, 0x06, 0x00}, kDleInside, {0x00}, {DLE, STX, 0x84, DLE, ETX, 0x00}}),
  };
  for (const Bytes& data : streams) {
    const std::string whole = Read(data);
    for (std::size_t cut = 1; cut < data.size(); ++cut) {
      EXPECT_EQ(Read(data, {cut}), whole) << "cut at " << cut;
      EXPECT_EQ(Read(data, {cut - 1 > 0 ? cut - 1 : cut, cut}), whole) << "cut at " << cut - 1 << ", " << cut;
    }
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < data.size(); ++i) every.push_back(i);
    EXPECT_EQ(Read(data, every), whole) << "a byte at a time";
  }
}

// A broken-off frame head, then a whole frame, then bytes whose DLE ETX and
// check byte happen to close a frame from the head across both. The end that
// comes first decides, so the head is skipped and the frame taken, whether
// the line brought the tail in the same read or later.
TEST(VerifoneScan, TheFirstEndThatMatchesDecidesWhateverTheCut) {
  const Bytes spanned = Cat({{0x01, 0xFF}, kApproval, {0x41}});
  const Bytes data = Cat({{DLE, STX}, spanned, {DLE, ETX, Crc(spanned.data(), spanned.size())}});
  const std::string whole = Read(data);
  EXPECT_EQ(whole.rfind("S:10 02 01 FF | F:10 02 06 0F 10 03 09 | ", 0), 0u) << whole;
  for (std::size_t cut = 1; cut < data.size(); ++cut) EXPECT_EQ(Read(data, {cut}), whole) << "cut at " << cut;
}

// The undoubled DLE ETX: a read that ends just after the byte following it
// holds what looks like a whole frame with a wrong check byte; it is not taken
// while the line may bring the rest.
TEST(VerifoneScan, PayloadDleEtxWaitsForTheRest) {
  const Bytes head(kDleInside.begin(), kDleInside.begin() + 7);  // 10 02 06 0F 10 03 41
  EXPECT_EQ(Read(head, {}, false), "...");
  EXPECT_EQ(Read(kDleInside, {7}, false), "F:10 02 06 0F 10 03 41 42 10 03 19");
  // The rest never comes: once quiet, the head is taken as it came.
  EXPECT_EQ(Read(head), "F:10 02 06 0F 10 03 41");
}

TEST(VerifoneScan, NothingLongerThanTheBuffer) {
  // DLE STX and no end within the longest frame: not a frame; what follows is read.
  const Bytes long_run = Cat({{DLE, STX}, Bytes(kBufferSize + 200, 'A'), kApproval});
  const std::string steps = Read(long_run, {}, false);
  EXPECT_EQ(steps.substr(0, 10), "S:10 02 41") << steps;
  EXPECT_EQ(steps.substr(steps.size() - 22), "F:10 02 06 0F 10 03 09");

  // The largest frame that fits is whole.
  const Bytes largest = BuildFrame(Bytes(kBufferSize - kFrameOverhead, 0x30));
  EXPECT_EQ(Next(largest, scan::Place::Front).what, scan::What::Frame);
  EXPECT_EQ(Next(largest, scan::Place::Front).length, kBufferSize);
  // One byte more and it cannot be a frame of this line.
  const Bytes too_long = BuildFrame(Bytes(kBufferSize - kFrameOverhead + 1, 0x30));
  EXPECT_EQ(Next(too_long, scan::Place::Front).what, scan::What::Skip);

  // A full buffer whose first end has a wrong check byte: waiting cannot help,
  // so the quiet rule applies at once.
  Bytes full = {DLE, STX, 0x06, DLE, ETX, 0x00};
  full.resize(kBufferSize, 'A');
  EXPECT_EQ(Next(full, scan::Place::Front).length, 6u);
  EXPECT_EQ(Next(full, scan::Place::Front).what, scan::What::Frame);
  EXPECT_EQ(Next(std::span<const std::uint8_t>{}, scan::Place::Front).what, scan::What::NeedMore);
}

TEST(VerifoneFrames, PayloadOfAFrame) {
  const Bytes sale = BuildFrame(SalePayload(12.34));
  EXPECT_EQ(FramePayload(sale.data(), sale.size()), SalePayload(12.34));
  EXPECT_EQ(FramePayload(sale.data(), 4), Bytes{});
}

TEST(VerifoneFrames, TraceLines) {
  const std::uint8_t enq = ENQ;
  EXPECT_EQ(HexTraceLine(true, &enq, 1), "PC  :05 ");
  const Bytes in{0x10, 0x02, 0xAB, 0x0F};
  EXPECT_EQ(HexTraceLine(false, in.data(), in.size()), "POS :10 02 AB 0F ");
  const Bytes text{0x06, 0x0F, 'A', '1', 0x1F, ' '};
  EXPECT_EQ(Printable(text.data(), text.size()), "..A1. ");
}

}  // namespace
}  // namespace tarvina::verifone
