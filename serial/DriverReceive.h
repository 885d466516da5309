#pragma once
// What the serial drivers share around their line: reading what the port
// reported waiting, keeping it in a fixed buffer, and the silence limit of a
// wait (ResetTimer / TimeOutTimer forward to SilenceTimer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "platform/MainLoop.h"
#include "serial/CPort.h"
#include "serial/FrameScan.h"

namespace tarvina {

// Reads the `count` bytes the port's notification announced, at most one
// `chunk` at a time, and hands every piece read to `take(data, n)` (n >= 1).
// A read that gives less than asked ends it: nothing more is waiting, and
// whatever comes later brings a notification of its own. A count of zero or
// less reads nothing. Returns how many bytes were read.
template <typename Take>
std::size_t ReadWaiting(TCustomComPort& port, int count, std::span<std::uint8_t> chunk, Take&& take) {
  std::size_t total = 0;
  const int room = static_cast<int>(std::min<std::size_t>(chunk.size(), 1 << 30));
  int left = std::max(count, 0);
  while (left > 0 && room > 0) {
    const int want = std::min(left, room);
    const int got = std::clamp(port.Read(chunk.data(), want), 0, want);
    if (got > 0) {
      take(static_cast<const std::uint8_t*>(chunk.data()), static_cast<std::size_t>(got));
      total += static_cast<std::size_t>(got);
    }
    if (got < want) break;
    left -= got;
  }
  return total;
}

// Appends to `buffer`, which holds `held` bytes, what fits of data[0..n);
// the rest is dropped. Returns the bytes held afterwards.
inline int KeepWhatFits(std::span<std::uint8_t> buffer, int held, const std::uint8_t* data, std::size_t n) {
  const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(std::max(held, 0)), buffer.size());
  const std::size_t keep = std::min(n, buffer.size() - at);
  if (keep > 0) std::memcpy(buffer.data() + at, data, keep);
  return static_cast<int>(at + keep);
}

// A driver's log line for bytes that arrived: each byte in decimal and a blank.
inline std::string DecimalLine(const std::uint8_t* data, std::size_t n) {
  std::string s;
  s.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    s += std::to_string(data[i]);
    s += ' ';
  }
  return s;
}

// The silence limit of a driver's waits: a main-thread one-shot timer and the
// flag its expiry sets. Restart() runs a full interval from now, so a limit
// measures silence on the line rather than the length of the exchange.
class SilenceTimer {
 public:
  static constexpr Millis FromSeconds(double seconds) { return static_cast<Millis>(seconds * 1000); }

  // `on_expiry` runs when the interval runs out (the driver's TimeOutTimer,
  // which calls Expire()). The timer starts disabled.
  SilenceTimer(MainLoop& loop, Millis interval_ms, std::function<void()> on_expiry)
      : timer_(loop, interval_ms) {
    timer_.OnTimer = std::move(on_expiry);
  }

  void Restart() {
    timer_.SetEnabled(false);
    timed_out_ = false;
    timer_.SetEnabled(true);
  }
  void Expire() {
    timed_out_ = true;
    timer_.SetEnabled(false);
  }
  void Stop() { timer_.SetEnabled(false); }
  void SetInterval(Millis ms) { timer_.SetInterval(ms); }
  Millis Interval() const { return timer_.Interval(); }
  bool Enabled() const { return timer_.Enabled(); }
  bool TimedOut() const { return timed_out_; }

 private:
  Timer timer_;
  bool timed_out_ = false;
};

namespace scan {

// What a kind's rule says of the frame whose start byte is at the front.
enum class FrameAt { kWhole, kComing, kNone };

// Bytes from the front up to the next one `may_begin` accepts (at least one).
template <typename MayBegin>
Step SkipUntil(std::span<const std::uint8_t> held, MayBegin&& may_begin) {
  std::size_t n = 1;
  while (n < held.size() && !may_begin(held[n])) ++n;
  return Step::Drop(n);
}

// The step for a front that holds a kind's frame-start byte `start`.
// `judge(bytes, check, whole)` applies the kind's rule to the frame at the
// front of `bytes`, with its check bytes when `check`, and sets `whole` to
// its size once whole. A start byte that begins no frame is skipped. While
// the frame is still coming, a whole frame with good check bytes further on
// shows that the start byte in front was a stray one (or its length field
// garbled): it is skipped too, rather than holding the line until the
// time-out.
template <typename Judge>
Step FrameStep(std::span<const std::uint8_t> held, Place place, std::uint8_t start, Judge&& judge) {
  std::size_t whole = 0;
  switch (judge(held, place == Place::AfterSkip, whole)) {
    case FrameAt::kWhole: return Step::Whole(whole);
    case FrameAt::kNone: return Step::Drop(1);
    case FrameAt::kComing: break;
  }
  for (std::size_t k = 1; k < held.size(); ++k) {
    std::size_t later = 0;
    if (held[k] == start && judge(held.subspan(k), true, later) == FrameAt::kWhole) return Step::Drop(k);
  }
  return Step::More();
}

}  // namespace scan

}  // namespace tarvina
