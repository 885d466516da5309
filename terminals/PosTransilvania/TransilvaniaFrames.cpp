/*
 * Builds and reads the byte frames of the Transilvania link: the CRC-16, the request frames, field
 * lookup in a received buffer, the line scanner's step, early-ETX detection and parsing of whole
 * frames. Every frame is STX, two length bytes, N data bytes of tagged fields (tag, id, one length
 * byte, value), ETX and two CRC bytes, so it is six bytes longer than its data. The build side
 * turns a field list into that layout, and the scanner, EndsEarly and ParseFrame read it back from
 * its first three bytes.
 */
#include "terminals/PosTransilvania/TransilvaniaFrames.h"

#include <algorithm>
#include <cmath>
#include <span>
#include "serial/DriverReceive.h"
#include "terminals/TerminalText.h"

namespace tarvina {

std::uint16_t Crc16(const void* buffer, std::uint64_t buf_size, std::uint16_t polynom,
                    std::uint16_t seed) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::uint16_t crc = seed;
  for (std::uint64_t i = 0; i < buf_size; ++i) {
    // MSB-first: each byte is XORed into the high half, then eight shifts, XORing the polynomial
    // whenever the top bit falls out. An empty buffer returns the seed.
    crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ polynom)
                           : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

namespace transilvania {

Bytes BuildFrame(std::uint8_t tag, const std::vector<Field>& fields) {
  std::size_t n = 0;
  for (const Field& f : fields) {
    // A value's length goes out in a single byte, so a longer one cannot be written; this returns
    // the same empty Bytes as an oversized frame.
    if (f.value.size() > 255) return {};
    n += 3 + f.value.size();
  }
  // Each field adds three header bytes; one field with a one-byte value gives n = 4 and a 10-byte
  // frame.
  if (n + 6 > static_cast<std::size_t>(kTransilvaniaBufSize) || n > 0xFFFF) return {};
  Bytes out;
  out.reserve(n + 6);
  out.push_back(STX);
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  for (const Field& f : fields) {
    out.push_back(tag);
    out.push_back(f.id);
    out.push_back(static_cast<std::uint8_t>(f.value.size()));
    for (char c : f.value) out.push_back(static_cast<std::uint8_t>(c));
  }
  out.push_back(ETX);
  // The CRC covers only the N data bytes: not STX, not the length bytes, not ETX.
  const std::uint16_t crc = Crc16(out.data() + 3, n, kCrcPolynom, kCrcSeed);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return out;
}

std::optional<std::string> AmountField(double suma) {
  // Rounds to the nearest hundredth, halves away from zero: 12.345 becomes 1235 and 12.5 becomes
  // "000000001250". 1e12 would need thirteen digits.
  const double hundredths = std::round(suma * 100.0);
  if (!std::isfinite(hundredths) || hundredths < 0 || hundredths >= 1e12) return std::nullopt;
  std::string text = std::to_string(static_cast<long long>(hundredths));
  return std::string(12 - text.size(), '0') + text;
}

std::string ReceiptField(const std::string& nr_bon) {
  std::string text = TextToTerminal(nr_bon);
  // "42" becomes "000042"; "1234567" becomes "123456".
  if (text.size() < 6) text.insert(0, 6 - text.size(), '0');
  return text.substr(0, 6);
}

namespace {
std::string OpCode(std::uint8_t op) { return std::string(1, static_cast<char>(op)); }

// A frame is STX, the data's length in two bytes (high first), the data, ETX
// and the CRC in two bytes. Its whole size, from its first three bytes:
constexpr std::size_t kFraming = 6;
std::size_t FrameSize(const std::uint8_t* stx) { return kFraming + ((std::size_t{stx[1]} << 8) | stx[2]); }
}  // namespace

Bytes BuildStatus() { return BuildFrame(kTagRequest, {{0x00, OpCode(kOpStatus)}}); }

Bytes BuildSale(double suma) {
  const auto amount = AmountField(suma);
  if (!amount) return {};
  return BuildFrame(kTagRequest,
                    {{0x00, OpCode(kOpSale)},
                     {0x01, *amount},
                     {0x02, "RON"},
                     {0x03, "946"},
                     {0x08, kSaleFixedDigits}});
}

Bytes BuildVoid(double suma, const std::string& nr_bon) {
  const auto amount = AmountField(suma);
  if (!amount) return {};
  return BuildFrame(kTagRequest, {{0x00, OpCode(kOpVoid)}, {0x06, ReceiptField(nr_bon)}, {0x01, *amount}});
}

Bytes BuildReport() {
  return BuildFrame(kTagRequest, {{0x00, OpCode(kOpDailyReport)}, {0x02, "RON"}, {0x03, "946"}});
}

std::string FieldValue(const TBuffer& buf, int received, std::uint8_t hi, std::uint8_t lo) {
  const int size = static_cast<int>(buf.size());
  if (received > size) received = size;
  // Positions from 1, as on the line: a pair at i, i + 1 with i < received - 1.
  for (int i = 1; i < received - 1; ++i) {
    if (buf[i - 1] != hi || buf[i] != lo) continue;
    const int len = buf[i + 1];
    const int first = i + 3;
    // Clamped to the buffer's size, so a length byte that runs past the array reads no further
    // than its last byte.
    const int last = std::min(first + len - 1, size);
    std::string value;
    for (int p = first; p <= last; ++p) value += static_cast<char>(buf[p - 1]);
    return value;
  }
  return "";
}

namespace {

bool IsControl(std::uint8_t b) { return b == ACK || b == NAK || b == ENQ || b == EOT; }
bool MayBegin(std::uint8_t b) { return b == STX || IsControl(b); }

// The largest frame the driver can keep behind the answer's ACK.
constexpr std::size_t kMaxFrame = kTransilvaniaBufSize - 1;

using scan::FrameAt;

// The frame whose STX is held[0]; `whole` gets its size once its length is in.
FrameAt JudgeFrame(std::span<const std::uint8_t> held, bool check_crc, std::size_t& whole) {
  // The length's high byte alone may already say the frame cannot fit.
  if (held.size() >= 2 && kFraming + (std::size_t{held[1]} << 8) > kMaxFrame) return FrameAt::kNone;
  if (held.size() < 3) return FrameAt::kComing;
  whole = FrameSize(held.data());
  if (whole > kMaxFrame) return FrameAt::kNone;
  if (held.size() < whole) return FrameAt::kComing;
  const std::size_t n = whole - kFraming;
  // With the length trusted, ETX must stand exactly at index 3 + n.
  if (held[3 + n] != ETX) return FrameAt::kNone;
  if (check_crc) {
    const std::uint16_t crc = Crc16(held.data() + 3, n, kCrcPolynom, kCrcSeed);
    if (held[4 + n] != (crc >> 8) || held[5 + n] != (crc & 0xFF)) return FrameAt::kNone;
  }
  return FrameAt::kWhole;
}

}  // namespace

scan::Step Next(std::span<const std::uint8_t> held, scan::Place place) {
  if (held.empty()) return scan::Step::More();
  if (IsControl(held[0])) return scan::Step::Ctl(held[0]);
  // A byte that is neither STX nor a control byte begins nothing. Bytes are dropped up to the next
  // one that may.
  if (held[0] != STX) return scan::SkipUntil(held, MayBegin);
  return scan::FrameStep(held, place, STX, JudgeFrame);
}

std::size_t EndsEarly(std::span<const std::uint8_t> held) {
  const std::size_t n = held.size();
  if (n < kFraming || held[0] != STX) return 0;
  const std::size_t whole = FrameSize(held.data());
  // The held bytes must end in ETX plus two CRC bytes, while the length field still promises more.
  const std::size_t etx = n - 3;
  if (whole > kMaxFrame || n >= whole || held[etx] != ETX) return 0;
  std::size_t i = 3;
  while (i + 3 <= etx) i += 3 + held[i + 2];
  return i == etx ? n : 0;
}

bool HoldsResultCode(std::span<const std::uint8_t> frame) {
  // STX, two length bytes, tag, id, value length, then the value's first byte,
  // which must lie before the ETX and CRC.
  return frame.size() >= kFraming + 4;
}

std::optional<ParsedFrame> ParseFrame(const std::vector<std::uint8_t>& bytes, std::size_t& used) {
  used = 0;
  if (bytes.size() < kFraming || bytes[0] != STX) return std::nullopt;
  const std::size_t whole = FrameSize(bytes.data());
  if (bytes.size() < whole) return std::nullopt;
  const std::size_t n = whole - kFraming;
  ParsedFrame frame;
  frame.data.assign(bytes.begin() + 3, bytes.begin() + 3 + n);
  // The frame is returned even when the ETX or CRC is wrong. Only crc_ok says so, and the caller
  // must check it.
  const std::uint16_t crc = Crc16(frame.data.data(), n, kCrcPolynom, kCrcSeed);
  frame.crc_ok = bytes[3 + n] == ETX && bytes[4 + n] == (crc >> 8) && bytes[5 + n] == (crc & 0xFF);
  std::size_t i = 0;
  while (i + 3 <= n) {
    const std::size_t len = frame.data[i + 2];
    // A field whose length runs past the data ends the split. The remaining bytes leave fields_ok
    // false.
    if (i + 3 + len > n) break;
    if (frame.fields.empty()) frame.tag = frame.data[i];
    frame.fields.push_back({frame.data[i + 1], std::string(frame.data.begin() + i + 3,
                                                           frame.data.begin() + i + 3 + len)});
    i += 3 + len;
  }
  frame.fields_ok = i == n;
  // Set to the whole frame's size even for a bad CRC, so the caller can drop those bytes and go
  // on.
  used = whole;
  return frame;
}

Bytes ResponseFrame(std::uint8_t result_code, const std::vector<Field>& fields) {
  // The result code is always the first field, id 0x00, as a single byte.
  std::vector<Field> all{{0x00, std::string(1, static_cast<char>(result_code))}};
  all.insert(all.end(), fields.begin(), fields.end());
  return BuildFrame(kTagResponse, all);
}

}  // namespace transilvania
}  // namespace tarvina
