#include "terminals/PosVerifoneIntf/VerifoneFrames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include "terminals/TerminalText.h"

namespace tarvina::verifone {

std::uint8_t Crc(const std::uint8_t* payload, std::size_t n) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x ^= payload[i];
  return x;
}

Bytes BuildFrame(const Bytes& payload) {
  Bytes frame;
  frame.reserve(payload.size() + kFrameOverhead);
  frame.push_back(DLE);
  frame.push_back(STX);
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(DLE);
  frame.push_back(ETX);
  frame.push_back(Crc(payload.data(), payload.size()));
  return frame;
}

std::string Fill(const std::string& s, std::size_t len, char c) {
  if (s.size() >= len) return s;
  return std::string(len - s.size(), c) + s;
}

std::string AmountField(double suma) {
  const double hundredths = std::round(suma * 100.0);
  std::string digits;
  if (std::isfinite(hundredths)) {
    // Up to 309 digits for the largest double, plus sign.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", hundredths);
    digits = buf;
  } else {
    digits = "0";
  }
  return Fill(digits, 12, '0').substr(0, 12);
}

std::string ReceiptField(const std::string& nr_bon) { return Fill(TextToTerminal(nr_bon), 6, '0').substr(0, 6); }

namespace {
Bytes Request(std::uint8_t function, const std::string& data) {
  Bytes p;
  p.reserve(3 + data.size());
  p.push_back(ACK);
  p.push_back(function);
  p.push_back(static_cast<std::uint8_t>(data.size()));
  for (char c : data) p.push_back(static_cast<std::uint8_t>(c));
  return p;
}
}  // namespace

Bytes LogInPayload() { return Request(kFnLogIn, ""); }
Bytes LogOutPayload() { return Request(kFnLogOut, ""); }
Bytes SalePayload(double suma) { return Request(kFnSale, AmountField(suma) + std::string(9, '0')); }
Bytes VoidPayload(double suma, const std::string& nr_bon) {
  return Request(kFnVoid, AmountField(suma) + ReceiptField(nr_bon));
}

namespace {

bool IsControl(std::uint8_t b) { return b == ACK || b == NAK || b == ENQ || b == EOT; }

scan::Step Scan(std::span<const std::uint8_t> held, bool settled) {
  if (held.empty()) return scan::Step::More();
  const std::uint8_t first = held.front();
  if (IsControl(first)) return scan::Step::Ctl(first);
  if (first != DLE) {
    std::size_t n = 1;
    while (n < held.size() && held[n] != DLE && !IsControl(held[n])) ++n;
    return scan::Step::Drop(n);
  }
  if (held.size() < 2) return scan::Step::More();
  if (held[1] != STX) return scan::Step::Drop(1);

  // Every DLE ETX with a check byte after it, within the longest frame, ends
  // a possible frame: the front's, or one that a later DLE STX begins. The
  // first end that matches its check decides, whichever frame it closes, so
  // the outcome is the same however the line cut the bytes: a later frame
  // that matches first means the front was the start of a frame broken off
  // (a stray DLE STX), and it is skipped. With p the XOR of every byte before
  // position i, a frame from s ending at i has the payload XOR p ^ P(s + 2):
  // each later start is filed under P(s + 2), each end looks up p ^ check.
  const std::size_t limit = std::min(held.size(), kBufferSize);
  constexpr std::size_t kNone = 0;
  std::array<std::size_t, 256> later_by_xor{};  // kNone: no start filed
  const std::uint8_t front = DLE ^ STX;
  std::size_t first_end = 0;
  std::uint8_t p = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    if (i >= 3 && held[i - 2] == DLE && held[i - 1] == STX && later_by_xor[p] == kNone) later_by_xor[p] = i - 2;
    if (i >= 2 && i + 2 < limit && held[i] == DLE && held[i + 1] == ETX) {
      const std::uint8_t check = held[i + 2];
      if ((p ^ front) == check) return scan::Step::Whole(i + 3);
      if (first_end == 0) first_end = i + 3;
      if (const std::size_t s = later_by_xor[static_cast<std::uint8_t>(p ^ check)]; s != kNone)
        return scan::Step::Drop(s);
    }
    p ^= held[i];
  }
  if (!settled && held.size() < kBufferSize) return scan::Step::More();
  if (first_end == 0) return held.size() < kBufferSize ? scan::Step::More() : scan::Step::Drop(1);
  return scan::Step::Whole(first_end);
}

}  // namespace

scan::Step Next(std::span<const std::uint8_t> held, scan::Place) { return Scan(held, false); }

scan::Step NextSettled(std::span<const std::uint8_t> held, scan::Place) { return Scan(held, true); }

Bytes FramePayload(const std::uint8_t* frame, std::size_t frame_len) {
  if (frame_len < kFrameOverhead) return {};
  return Bytes(frame + 2, frame + frame_len - 3);
}

std::string Printable(const std::uint8_t* data, std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += data[i] < 0x20 ? '.' : static_cast<char>(data[i]);
  return s;
}

std::string HexTraceLine(bool out, const std::uint8_t* data, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = out ? "PC  :" : "POS :";
  s.reserve(s.size() + 3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[data[i] >> 4];
    s += kHex[data[i] & 0x0F];
    s += ' ';
  }
  return s;
}

}  // namespace tarvina::verifone
