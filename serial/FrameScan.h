#pragma once
// How a serial driver reads its line: as a byte stream, not as reads. A real
// line joins what a fast terminal writes (a USB adapter hands over whatever
// came within its latency time), cuts a frame anywhere, and adds bytes of its
// own (noise, a NUL when it wakes, CR LF after a frame, an acknowledgement
// sent twice). So each kind has a scanner that looks only at the front of
// what its driver holds and says what is there:
//
//   Frame    a whole frame, by the kind's own rule (its length field where it
//            has one, else its end bytes and check byte), `length` bytes;
//   Control  one control byte (ACK, NAK, ENQ, EOT, ...) that the kind knows;
//            the driver decides whether its exchange awaits it;
//   Skip     `length` bytes that cannot begin a frame or a control byte;
//   NeedMore the front may begin a frame that has not all arrived.
//
// TakeSteps runs a scanner over a buffer and hands every step to the driver
// in order, so a driver never tests buffer positions itself, and the driver,
// tarvina-sim and the fuzz targets read a line the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Trace.h"

namespace tarvina::scan {

enum class What { NeedMore, Frame, Control, Skip };

struct Step {
  What what = What::NeedMore;
  std::size_t length = 0;    // bytes at the front this step covers
  std::uint8_t control = 0;  // Control: the byte

  static constexpr Step More() { return {}; }
  static constexpr Step Whole(std::size_t n) { return {What::Frame, n, 0}; }
  static constexpr Step Ctl(std::uint8_t b) { return {What::Control, 1, b}; }
  static constexpr Step Drop(std::size_t n) { return {What::Skip, n, 0}; }
};

// Where the scanner looks. A frame at the very front of what arrived is taken
// as the kind takes it (check bytes unverified, as terminals are known to get
// them wrong); one that is found only after skipped bytes may be noise that
// happens to look like a frame, and a kind may ask more of it (its check).
enum class Place { Front, AfterSkip };

// Runs `next(span, Place) -> Step` over `held` from its front, and calls
// `on(const Step&, std::span<const uint8_t> bytes)` for every Frame, Control
// and Skip, in order. `on` returns false to stop after that step (the
// exchange has ended; what follows stays for the next one). Returns the bytes
// the steps took, which the caller drops from its buffer. A step longer than
// what is held, or of no length, is a fault of the scanner: it is cut to what
// is held and to at least one byte, so the loop always ends.
template <typename Next, typename On>
std::size_t TakeSteps(std::span<const std::uint8_t> held, Next&& next, On&& on) {
  std::size_t at = 0;
  Place place = Place::Front;
  while (at < held.size()) {
    const std::span<const std::uint8_t> rest = held.subspan(at);
    Step step = next(rest, place);
    if (step.what == What::NeedMore) break;
    step.length = std::clamp<std::size_t>(step.length, 1, rest.size());
    const bool more = on(static_cast<const Step&>(step), rest.first(step.length));
    at += step.length;
    place = step.what == What::Skip ? Place::AfterSkip : Place::Front;
    if (!more) break;
  }
  return at;
}

// The trace line for skipped bytes: "skip : " and the bytes as the wire
// trace writes them, so a line's noise shows beside its frames.
inline void TraceSkipped(std::span<const std::uint8_t> bytes) {
  if (!WireTrace::Enabled() || bytes.empty()) return;
  std::string text = WireTrace::Format(false, bytes.data(), bytes.size());
  const std::size_t colon = text.find(':');
  WireTrace::Line("skip " + (colon == std::string::npos ? text : text.substr(colon)));
}

}  // namespace tarvina::scan
