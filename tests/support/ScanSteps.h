#pragma once
// A kind's line scanner run as a driver runs it: the stream arrives in
// pieces, after each piece every step is taken from the front of what is
// held, and what is left waits for the next piece. The steps come back as
// text for tables: "frame 02 00 04 ...", "ctl 06", "skip 00 FF", and a last
// "held ..." for bytes still waiting. Neighbouring skips are merged: where a
// read ends decides how noise is split, not what is taken.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serial/FrameScan.h"
#include "tests/support/DriverRig.h"

namespace tarvina::scanrig {

using Bytes = std::vector<std::uint8_t>;

template <typename Next>
std::vector<std::string> Steps(Next&& next, const Bytes& stream, const std::vector<std::size_t>& cuts = {}) {
  std::vector<std::string> out;
  Bytes held;
  std::size_t from = 0;
  auto arrive = [&](std::size_t to) {
    held.insert(held.end(), stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(to));
    from = to;
    const std::size_t taken = scan::TakeSteps(
        std::span<const std::uint8_t>(held), next, [&](const scan::Step& s, std::span<const std::uint8_t> b) {
          const std::string hex = rig::Hex(Bytes(b.begin(), b.end()));
          if (s.what == scan::What::Skip && !out.empty() && out.back().rfind("skip ", 0) == 0)
            out.back() += " " + hex;
          else
            out.push_back((s.what == scan::What::Frame ? "frame " : s.what == scan::What::Control ? "ctl " : "skip ") +
                          hex);
          return true;
        });
    EXPECT_LE(taken, held.size());
    held.erase(held.begin(), held.begin() + static_cast<long>(taken));
  };
  for (std::size_t c : cuts)
    if (c > from && c < stream.size()) arrive(c);
  arrive(stream.size());
  if (!held.empty()) out.push_back("held " + rig::Hex(held));
  return out;
}

// The stream cut in two at every byte, and byte by byte, must give the steps
// it gives in one piece, and those must be `want`.
template <typename Next>
void ExpectAtEveryCut(Next&& next, const Bytes& stream, const std::vector<std::string>& want,
                      const std::string& name) {
  EXPECT_EQ(Steps(next, stream), want) << name;
  for (std::size_t cut = 1; cut < stream.size(); ++cut)
    EXPECT_EQ(Steps(next, stream, {cut}), want) << name << ", cut after byte " << cut;
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(Steps(next, stream, every), want) << name << ", byte by byte";
}

// A row of a scanner table: a stream and the steps it must give.
struct Case {
  const char* name;
  Bytes stream;
  std::vector<std::string> want;
};

template <typename Next>
void ExpectAtEveryCut(Next&& next, const std::vector<Case>& cases) {
  for (const Case& c : cases) ExpectAtEveryCut(next, c.stream, c.want, c.name);
}

// Whether the stream, in one piece, gives a frame at all.
template <typename Next>
bool TakesAFrame(Next&& next, const Bytes& stream) {
  for (const std::string& step : Steps(next, stream))
    if (step.rfind("frame ", 0) == 0) return true;
  return false;
}

}  // namespace tarvina::scanrig
