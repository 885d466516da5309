#pragma once
// A kind's line scanner fed a byte stream the way a driver reads it: the
// input cut into pieces whose sizes come from the input itself, and after
// each piece every step taken from the front of what is held. Traps when a
// step is empty or reaches past what has arrived, when `check` rejects a
// step's bytes, when `held_ok` rejects what is left held after a piece (a
// kind that must not keep what can never become a frame), or when the steps
// and what is left do not make up the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "serial/FrameScan.h"

namespace tarvina {

template <typename Next, typename Check, typename HeldOk>
void ScanStream(const std::uint8_t* data, std::size_t size, Next&& next, Check&& check, HeldOk&& held_ok) {
  auto require = [](bool ok) {
    if (!ok) __builtin_trap();
  };
  std::vector<std::uint8_t> held, taken;
  std::size_t at = 0, k = 0;
  while (at < size) {
    const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[k++ % size] % 23);
    held.insert(held.end(), data + at, data + at + piece);
    at += piece;
    const std::size_t n = scan::TakeSteps(
        std::span<const std::uint8_t>(held),
        [&](std::span<const std::uint8_t> rest, scan::Place place) {
          const scan::Step step = next(rest, place);
          require(step.what == scan::What::NeedMore || (step.length >= 1 && step.length <= rest.size()));
          return step;
        },
        [&](const scan::Step& step, std::span<const std::uint8_t> bytes) {
          require(check(step, bytes));
          taken.insert(taken.end(), bytes.begin(), bytes.end());
          return true;
        });
    held.erase(held.begin(), held.begin() + static_cast<long>(n));
    require(held_ok(std::span<const std::uint8_t>(held)));
  }
  taken.insert(taken.end(), held.begin(), held.end());
  require(std::equal(taken.begin(), taken.end(), data, data + size) && taken.size() == size);
}

template <typename Next, typename Check>
void ScanStream(const std::uint8_t* data, std::size_t size, Next&& next, Check&& check) {
  ScanStream(data, size, next, check, [](std::span<const std::uint8_t>) { return true; });
}

// The checks for frames of the shape STX body ETX check (BRD, BRD Hypercom):
// ACK the one control byte; a frame is STX ... ETX and its check byte (or,
// for a kind that answers at the ETX, ends in it) within `max_frame`; what
// stays held is the start of a frame that may still fit.
template <typename Next>
void ScanXorFrameStream(const std::uint8_t* data, std::size_t size, Next&& next, std::size_t max_frame) {
  ScanStream(
      data, size, next,
      [max_frame](const scan::Step& s, std::span<const std::uint8_t> b) {
        if (s.what == scan::What::Control) return b[0] == 0x06 && s.control == 0x06;
        if (s.what != scan::What::Frame) return true;
        return b.size() >= 2 && b.size() <= max_frame && b[0] == 0x02 &&
               (b[b.size() - 1] == 0x03 || b[b.size() - 2] == 0x03);
      },
      [max_frame](std::span<const std::uint8_t> held) {
        return held.empty() || (held[0] == 0x02 && held.size() < max_frame);
      });
}

}  // namespace tarvina
