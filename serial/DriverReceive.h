#pragma once
// What the serial drivers share around their line: reading what the port
// reported waiting, keeping it in a fixed buffer, and the silence limit of a
// wait (ResetTimer / TimeOutTimer forward to SilenceTimer).
#include <algorithm>
#include <array>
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

// Takes the first `n` of the `held` bytes off the front of `buffer` (at most
// all of them): the rest moves up and the bytes it leaves are cleared, so a
// buffer stays zero past what it holds. Returns the bytes held afterwards.
inline int DropFront(std::span<std::uint8_t> buffer, int held, std::size_t n) {
  const std::size_t had = std::min<std::size_t>(static_cast<std::size_t>(std::max(held, 0)), buffer.size());
  n = std::min(n, had);
  if (n == 0) return static_cast<int>(had);
  std::memmove(buffer.data(), buffer.data() + n, had - n);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(had - n), buffer.begin() + static_cast<std::ptrdiff_t>(had), 0);
  return static_cast<int>(had - n);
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

// One step over frames of the shape STX body ETX check, where the check is the
// XOR of the body and its ETX and there is no length field (BRD and BRD
// Hypercom terminals). A body may hold ETX as a field byte, so a frame ends at
// the first ETX whose next byte is its check. One that fails its check
// everywhere is taken, at the front, up to its first ETX and the byte after
// it, as the terminal sent it (terminals that get the check wrong exist);
// unless an STX inside it starts a frame that passes: then what lies before
// that STX is a frame cut short and is skipped. After skipped bytes a frame
// must pass its check: what follows noise may be more noise, and taken as a
// frame it would end the exchange with a made-up answer.
// A body never begins with STX or ACK, so in a run of STX the frame's own is
// the last, and an STX right before an ACK is stray (the ACK is then taken). ACK is the one control byte; every other byte outside a frame is
// skipped up to the next STX or ACK. An STX that no frame of at most
// `max_frame` bytes can close is skipped too, so a frame that cannot fit
// never holds the buffer. With `whole_at_etx`, a frame at the front that has
// come up to its ETX is whole before its check arrives (a kind that answers
// at the ETX; the check byte that follows is then skipped).
inline scan::Step XorFrameStep(std::span<const std::uint8_t> held, scan::Place place, std::size_t max_frame,
                               bool whole_at_etx = false) {
  constexpr std::uint8_t kStx = 0x02, kEtx = 0x03, kAck = 0x06;
  if (held.empty()) return scan::Step::More();
  if (held[0] == kAck) return scan::Step::Ctl(kAck);
  if (held[0] != kStx) {
    std::size_t n = 1;
    while (n < held.size() && held[n] != kStx && held[n] != kAck) ++n;
    return scan::Step::Drop(n);
  }
  if (held.size() >= 2 && (held[1] == kStx || held[1] == kAck)) return scan::Step::Drop(1);
  // xor_to is the XOR of held[1..i]; a frame from the STX at k to the ETX at
  // e passes when xor_to(e) ^ xor_to(k) equals its check. stx_at[v] is the
  // first later STX (inside the frame taken so far) whose xor_to is v.
  std::array<std::size_t, 256> stx_at{};
  const std::size_t limit = std::min(held.size(), max_frame);
  std::uint8_t xor_to = 0;
  std::size_t unchecked = 0;
  for (std::size_t i = 1; i + 1 < limit; ++i) {
    xor_to ^= held[i];
    if (held[i] == kStx && unchecked == 0 && stx_at[xor_to] == 0) stx_at[xor_to] = i;
    if (held[i] != kEtx) continue;
    const std::uint8_t want = xor_to ^ held[i + 1];
    if (want == 0) return scan::Step::Whole(i + 2);
    if (stx_at[want] != 0) return scan::Step::Drop(stx_at[want]);
    if (unchecked == 0) unchecked = i + 2;
  }
  const bool front = place == scan::Place::Front;
  if (unchecked != 0) return front ? scan::Step::Whole(unchecked) : scan::Step::Drop(1);
  if (held.size() >= max_frame) return scan::Step::Drop(1);
  if (whole_at_etx && front && held.size() >= 2 && held.back() == kEtx) return scan::Step::Whole(held.size());
  return scan::Step::More();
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
