#pragma once
// Feeds the scanner of STX ... ETX check frames (BRD, BRD Hypercom) an
// arbitrary byte stream in arbitrary chunks, as their drivers read a line:
// each chunk appended to what is held, every step taken from the front. Traps
// on a step that reaches past what has arrived or covers nothing, a frame that
// is not STX ... ETX (and its check byte), a control byte other than ACK, or
// bytes held that the scanner should already have taken or skipped.
//
// Input: chunks of [length 0-63 in the low bits][bytes].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "serial/FrameScan.h"

namespace tarvina {

template <typename Next>
void FeedXorFrameStream(const std::uint8_t* data, std::size_t size, Next&& next, std::size_t max_frame) {
  auto check = [](bool ok) {
    if (!ok) __builtin_trap();
  };
  std::vector<std::uint8_t> held;
  std::size_t fed = 0, taken_total = 0;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = std::min<std::size_t>(data[i] & 0x3F, size - i - 1);
    held.insert(held.end(), data + i + 1, data + i + 1 + n);
    fed += n;
    i += n + 1;
    const auto checked = [&](std::span<const std::uint8_t> front, scan::Place place) {
      const scan::Step s = next(front, place);
      if (s.what == scan::What::NeedMore) return s;
      check(s.length >= 1 && s.length <= front.size());
      if (s.what == scan::What::Control) check(s.length == 1 && front[0] == 0x06 && s.control == 0x06);
      if (s.what == scan::What::Frame) {
        check(s.length >= 2 && s.length <= max_frame && front[0] == 0x02);
        check(front[s.length - 1] == 0x03 || front[s.length - 2] == 0x03);
      }
      return s;
    };
    const std::size_t taken = scan::TakeSteps(std::span<const std::uint8_t>(held), checked,
                                              [](const scan::Step&, std::span<const std::uint8_t>) { return true; });
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
    taken_total += taken;
    // What stays is the start of a frame that may still fit.
    check(held.empty() || (held[0] == 0x02 && held.size() < max_frame));
  }
  check(taken_total + held.size() == fed);
}

}  // namespace tarvina
