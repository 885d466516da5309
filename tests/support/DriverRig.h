#pragma once
// What every terminal driver test stands on: a virtual clock, a main loop, the
// in-memory serial line, a terminal played as a script of steps, a STOP at a
// chosen moment, a guard that ends a wait that would never end, and the
// byte-string helpers the tests compare with.
//
//   class HypercomDriverTest : public rig::SerialDriverRig {
//    protected:
//     void SetUp() override {
//       Watch([this] { return pos.get(); });     // the driver a STOP reaches
//       pos->PortSerial = 3;
//       ASSERT_TRUE(pos->OpenPort());
//     }
//     std::unique_ptr<TPosBRDHypercom> pos = std::make_unique<TPosBRDHypercom>(loop, comm);
//   };
//
//   script = {{{ENQ}, {{0, {ACK}}}},                   // ENQ: ACK at once
//             {request, {{0, {ACK}}, {1500, answer}}}};   // then the answer 1.5 s on
//   StopAt(30000);                                     // a STOP 30 s in
//   ... run the operation ...
//   EXPECT_EQ(writes, (std::vector<rig::Write>{{0, {ENQ}}, {0, request}}));
//
// The far side, on every write the driver makes (main thread):
//  - the write is recorded in `writes` with its virtual time;
//  - `terminal`, when set, sees it first (free-form terminals);
//  - then, when it is exactly the first step's `host` bytes, that step is
//    taken off `script` and its replies are delivered, each `after` ms from
//    the write (0: at once). A write that does not match leaves the script.
//
// The guard: a wait whose end never comes would hold virtual time still and
// the test would hang. After kGuardMs of virtual time the rig sets the watched
// driver's IesireFortata and the test fails in TearDown, naming the fault.
//
// Fixtures that override TearDown call SerialDriverRig::TearDown() first: it
// switches the guard and the far side off before the driver goes, since a
// driver's close waits in the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "terminals/Driver.h"
#include "tests/support/FakeComm.h"
#include "tests/support/FakeTcpClient.h"

namespace tarvina::rig {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "02 4D 4F": for failure messages.
inline std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t x : b) {
    if (!out.empty()) out += ' ';
    out += digits[x >> 4];
    out += digits[x & 0x0F];
  }
  return out;
}

// One write of the driver, and when it came.
struct Write {
  Millis at = 0;
  Bytes bytes;
  bool operator==(const Write&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) { return os << "@" << w.at << ": " << Hex(w.bytes); }

// One reply of the terminal, `after` ms from the write that called for it.
struct Reply {
  Millis after = 0;
  Bytes bytes;
};

// One turn of the terminal: it waits for the driver to write `host`, then
// sends each reply.
struct Step {
  Bytes host;
  std::vector<Reply> replies;
};

class SerialDriverRig : public ::testing::Test {
 public:
  static constexpr Millis kGuardMs = 3600 * 1000;

 protected:
  SerialDriverRig() : SerialDriverRig(10 * 3600) {}
  // A rig whose clock shows wall_start_seconds (seconds since midnight) at
  // 0 ms; by default 10:00, the virtual clock's own default.
  explicit SerialDriverRig(int wall_start_seconds) : clock(wall_start_seconds) {
    comm.OnWrite = [this](const Bytes& b) { Heard(b); };
    guard_.OnTimer = [this] {
      guard_fired_ = true;
      Stop();
    };
    guard_.SetEnabled(true);
  }

  void TearDown() override {
    guard_.SetEnabled(false);
    for (auto& t : timers_) t->SetEnabled(false);
    comm.OnWrite = nullptr;
    terminal = nullptr;
    EXPECT_FALSE(guard_fired_) << "a wait of the driver did not end within " << kGuardMs / 1000
                               << " s of virtual time; the guard stopped it";
  }

  // The driver a STOP or the guard reaches; it may change during the test.
  void Watch(std::function<TPosDriver*()> driver) { watched_ = std::move(driver); }

  // Runs fn on the main thread at virtual time `at`, while the driver waits;
  // a time already past means 1 ms from now (a timer of 0 ms never runs).
  void At(Millis at, std::function<void()> fn) {
    auto t = std::make_unique<Timer>(loop, std::max<Millis>(1, at - clock.NowMs()));
    t->OnTimer = std::move(fn);
    t->SetEnabled(true);
    timers_.push_back(std::move(t));
  }

  // A STOP packet from the billing application at virtual time `at`.
  void StopAt(Millis at) {
    At(at, [this] { Stop(); });
  }

  // The terminal sends b `after` ms from now (0: at once).
  void Send(Millis after, const Bytes& b) {
    if (b.empty()) return;
    if (after == 0)
      comm.Deliver(b);
    else
      comm.DeliverAfter(after, b);
  }

  Millis Now() { return clock.NowMs(); }

  // The bytes of every write, without their times.
  std::vector<Bytes> WrittenFrames() const {
    std::vector<Bytes> out;
    for (const Write& w : writes) out.push_back(w.bytes);
    return out;
  }

  VirtualClock clock;
  MainLoop loop{clock};
  FakeComm comm{loop};
  std::function<void(const Bytes&)> terminal;
  std::deque<Step> script;
  std::vector<Write> writes;

 private:
  void Heard(const Bytes& b) {
    writes.push_back({clock.NowMs(), b});
    if (terminal) terminal(b);
    if (script.empty() || script.front().host != b) return;
    const Step step = std::move(script.front());
    script.pop_front();
    for (const Reply& r : step.replies) Send(r.after, r.bytes);
  }

  void Stop() {
    if (TPosDriver* d = watched_ ? watched_() : nullptr) d->IesireFortata = true;
  }

  std::function<TPosDriver*()> watched_;
  std::vector<std::unique_ptr<Timer>> timers_;
  Timer guard_{loop, kGuardMs};
  bool guard_fired_ = false;
};

// The network terminal's rig: the same clock, with the scripted TCP peer in
// place of the serial line (its replies are scheduled from each write).
class TcpDriverRig : public ::testing::Test {
 protected:
  Millis Now() { return clock.NowMs(); }

  VirtualClock clock;
  std::shared_ptr<FakeTcpTerminal> term = std::make_shared<FakeTcpTerminal>(clock);
};

}  // namespace tarvina::rig
