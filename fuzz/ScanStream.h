#pragma once
// A kind's line scanner fed a byte stream the way a driver reads it: the
// input cut into pieces whose sizes come from the input itself, and after
// each piece every step taken from the front of what is held. Traps when a
// step is empty or reaches past what has arrived, when `check` rejects a
// step's bytes, or when the steps and what is left do not make up the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "serial/FrameScan.h"

namespace tarvina {

template <typename Next, typename Check>
void ScanStream(const std::uint8_t* data, std::size_t size, Next&& next, Check&& check) {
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
  }
  taken.insert(taken.end(), held.begin(), held.end());
  require(std::equal(taken.begin(), taken.end(), data, data + size) && taken.size() == size);
}

}  // namespace tarvina
