/*
 * Builds and reads the frames of the UniCredit terminal link. Each of the PC's requests packs its
 * elements through BuildMessage, which prefixes code, zero, counter and element count, and
 * BuildFrame then wraps that data with SOH, type, counter, two-byte length, CRC and EOT. On the
 * receive side, Next finds frames in the held bytes, using JudgeFrame to decide whether the front
 * frame is still coming, whole or no frame at all. ParseElements unpacks a whole message, and
 * CRC_16_buf serves both directions. The caller supplies the counter for every frame.
 */
#include "terminals/PosUnicredit/UnicreditFrames.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include "serial/DriverReceive.h"
#include "terminals/TerminalText.h"

namespace tarvina::unicredit {

// Each byte is folded in low nibble first, then high nibble. The return swaps the two bytes, so a
// caller that writes the high byte first puts the register's low byte on the wire. An empty buffer
// gives 0.
std::uint16_t CRC_16_buf(const std::uint8_t* buf, std::size_t len) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned b = buf[i];
    crc = static_cast<std::uint16_t>((crc >> 4) ^ (((b ^ crc) & 0x0F) * 0x1081));
    crc = static_cast<std::uint16_t>((crc >> 4) ^ ((((b >> 4) ^ crc) & 0x0F) * 0x1081));
  }
  return static_cast<std::uint16_t>((crc << 8) | (crc >> 8));
}

Bytes BuildFrame(std::uint8_t type, std::uint8_t counter, const Bytes& data) {
  // The limit is what the two-byte length field can state.
  if (data.size() > 0xFFFF) throw std::length_error("frame data longer than 65535 bytes");
  Bytes f;
  f.reserve(data.size() + kFrameOverhead);
  f.push_back(SOH);
  f.push_back(type);
  f.push_back(counter);
  f.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
  f.insert(f.end(), data.begin(), data.end());
  // The CRC covers type through data, leaving out SOH. An acknowledgement's empty data gives 5
  // header bytes, 2 CRC bytes and EOT, which is 8 bytes, kFrameOverhead.
  const std::uint16_t crc = CRC_16_buf(f.data() + 1, f.size() - 1);
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  f.push_back(EOT);
  return f;
}

Bytes BuildAck(std::uint8_t counter) { return BuildFrame(kTipAck, counter, {}); }

Bytes BuildMessage(std::uint8_t code, std::uint8_t counter, const std::vector<Element>& elements) {
  if (elements.size() > 0xFF) throw std::length_error("more than 255 elements");
  // The counter goes both into the frame header and into the message data.
  Bytes data{code, 0, counter, static_cast<std::uint8_t>(elements.size())};
  for (const Element& e : elements) {
    if (e.value.size() > 0xFFFF) throw std::length_error("element value longer than 65535 bytes");
    data.push_back(static_cast<std::uint8_t>(e.code >> 8));
    data.push_back(static_cast<std::uint8_t>(e.code & 0xFF));
    data.push_back(static_cast<std::uint8_t>(e.value.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(e.value.size() & 0xFF));
    data.insert(data.end(), e.value.begin(), e.value.end());
  }
  return BuildFrame(kTipMesaj, counter, data);
}

namespace {

std::string ZeroFill12(std::string s) {
  // Short text is padded on the left and long text loses its tail: "1234567890123" becomes
  // "123456789012".
  if (s.size() < 12) s.insert(0, 12 - s.size(), '0');
  return s.substr(0, 12);
}

}  // namespace

std::string AmountField(double suma) {
  // Rounding to the nearest integer keeps 12.34 * 100, which may come out just below 1234, as 1234
  // and so "000000001234".
  const double hundredths = suma * 100;
  std::string text;
  // llround is only defined within the range of long long; beyond it (or for
  // NaN) the plain decimal rendering still gives the terminal twelve bytes.
  if (std::fabs(hundredths) < 9.0e18) {
    text = std::to_string(std::llround(hundredths));
  } else {
    // A buffer this size holds the up to 309 digits of the largest finite double.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", hundredths);
    text = buf;
  }
  return ZeroFill12(text);
}

std::string ReceiptField(const std::string& nr_bon) { return ZeroFill12(TextToTerminal(nr_bon)); }

Bytes BuildSale(std::uint8_t counter, double suma) {
  return BuildMessage(kCodTranzactie, counter,
                      {{kElTipTranzactie, "PUR"}, {kElSuma, AmountField(suma)}, {kElMoneda, "RON"}});
}

Bytes BuildVoid(std::uint8_t counter, double suma, const std::string& nr_bon) {
  return BuildMessage(kCodTranzactie, counter,
                      {{kElTipTranzactie, "REV"},
                       {kElSuma, AmountField(suma)},
                       {kElMoneda, "RON"},
                       {kElNrBon, ReceiptField(nr_bon)}});
}

Bytes BuildReport(std::uint8_t counter) { return BuildMessage(kCodRaport, counter, {}); }

Bytes BuildStatus(std::uint8_t counter) {
  // The explicit length of 5 keeps the value's embedded zero bytes, which a plain literal would
  // cut off.
  return BuildMessage(kCodStare, counter,
                      {{kElStare, "STA"}, {kElStareParam, std::string("\x05\x01\x03\x00\x00", 5)}});
}

namespace {
std::uint8_t At(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
}  // namespace

bool AckAtFront(const std::string& s) {
  // Index 7 is the eighth byte, where an acknowledgement with no data has its EOT.
  return s.size() >= kAckLength && At(s, 0) == SOH && At(s, 1) == kTipAck && At(s, 7) == EOT;
}

bool MessageStartsAtFront(const std::string& s) {
  return s.size() >= kFrameOverhead && At(s, 0) == SOH && At(s, 1) == kTipMesaj;
}

namespace {

using scan::FrameAt;

bool CrcOk(std::span<const std::uint8_t> frame) {
  // The callers only pass whole frames of at least kFrameOverhead bytes. The stored CRC sits just
  // before EOT and covers bytes 1 to crc_at - 1.
  const std::size_t crc_at = frame.size() - 3;
  const std::uint16_t crc = CRC_16_buf(frame.data() + 1, crc_at - 1);
  return frame[crc_at] == (crc >> 8) && frame[crc_at + 1] == (crc & 0xFF);
}

// The frame whose SOH is held[0]; `whole` gets its size once it is known.
FrameAt JudgeFrame(std::span<const std::uint8_t> held, bool check_crc, std::size_t& whole) {
  // The type byte at index 1 is needed to choose the expected length.
  if (held.size() < 2) return FrameAt::kComing;
  if (held[1] == kTipAck) {
    whole = kAckLength;  // its length field is not read: an acknowledgement has no data
  } else if (held[1] == kTipMesaj) {
    if (held.size() < 5) return FrameAt::kComing;
    // The length is read high byte first: N = 0x0012 gives 18 + 8 = 26 bytes.
    whole = (std::size_t{held[3]} << 8 | held[4]) + kFrameOverhead;
  } else {
    return FrameAt::kNone;
  }
  if (held.size() < whole) return FrameAt::kComing;
  // A wrong byte at the announced end shows a garbled length or a stray SOH, so the front is not a
  // frame.
  if (held[whole - 1] != EOT) return FrameAt::kNone;
  if (check_crc && !CrcOk(held.first(whole))) return FrameAt::kNone;
  return FrameAt::kWhole;
}

}  // namespace

scan::Step Next(std::span<const std::uint8_t> held, scan::Place place) {
  if (held.empty()) return scan::Step::More();
  // Bytes before the next SOH cannot begin a frame.
  if (held[0] != SOH) return scan::SkipUntil(held, [](std::uint8_t b) { return b == SOH; });
  return scan::FrameStep(held, place, SOH, JudgeFrame);
}

std::vector<Element> ParseElements(const std::string& msg) {
  std::vector<Element> out;
  // Index 8 holds the element count, after the 5 frame-header bytes and the message's code, zero
  // and counter.
  if (msg.size() < 11) return out;
  const std::size_t count = At(msg, 8);
  // The data ends before the CRC and EOT; the frame's own length field says where.
  const std::size_t data_end = msg.size() - 3;
  std::size_t p = 9;
  for (std::size_t i = 0; i < count; ++i) {
    if (p + 4 > data_end) break;
    // Each element has a 2-byte code and a 2-byte length, high byte first. A header of 01 2D 00 03
    // gives code 301 with 3 value bytes.
    const std::size_t len = At(msg, p + 2) * 256u + At(msg, p + 3);
    if (p + 4 + len > data_end) break;
    out.push_back({static_cast<std::uint16_t>(At(msg, p) * 256u + At(msg, p + 1)), msg.substr(p + 4, len)});
    p += 4 + len;
  }
  return out;
}

bool FrameCrcOk(const std::string& frame) {
  // A shorter string has no room for a CRC, and crc_at - 1 would underflow.
  if (frame.size() < kFrameOverhead) return false;
  const std::size_t crc_at = frame.size() - 3;
  const std::uint16_t crc =
      CRC_16_buf(reinterpret_cast<const std::uint8_t*>(frame.data()) + 1, crc_at - 1);
  return At(frame, crc_at) == (crc >> 8) && At(frame, crc_at + 1) == (crc & 0xFF);
}

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace tarvina::unicredit
