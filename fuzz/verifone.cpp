// Feeds arbitrary terminal bytes, in arbitrary chunks, to the Verifone line
// scanner and to the driver's receive path.
//
// Scanner: the chunks arrive one after another and every step is taken from
// the front after each; no step may reach past what arrived, a frame is
// DLE STX ... DLE ETX check within the longest frame, and the frames and
// control bytes taken must be the same as when the whole stream arrives at
// once (the line's cuts change nothing but how skipped runs are split).
//
// Driver: each write of the driver releases the next chunk. The operation
// must always end, within a bounded stretch of virtual time, and the receive
// buffer must never hold more than it has room for.
//
// Input: byte 0 picks the operation (log-in, log-out, sale, void); then
// chunks, each a control byte (low 7 bits: length; high bit: the data
// repeated ten times, to reach past the buffer) and its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "terminals/PosVerifoneIntf/PosVerifoneIntf.h"
#include "terminals/PosVerifoneIntf/VerifoneFrames.h"
#include "tests/support/FakeComm.h"

using tarvina::FakeComm;
namespace scan = tarvina::scan;
namespace verifone = tarvina::verifone;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Checks one step of the scanner against what it was given.
void CheckStep(const scan::Step& step, std::span<const std::uint8_t> held, bool settled) {
  if (step.what == scan::What::NeedMore) return;
  Check(step.length >= 1 && step.length <= held.size());
  if (step.what == scan::What::Control) {
    Check(step.length == 1 && step.control == held[0]);
  } else if (step.what == scan::What::Frame) {
    const std::size_t n = step.length;
    Check(n >= verifone::kFrameOverhead && n <= verifone::kBufferSize);
    Check(held[0] == verifone::DLE && held[1] == verifone::STX && held[n - 3] == verifone::DLE &&
          held[n - 2] == verifone::ETX);
    // Before the line has been quiet only a matching check ends a frame,
    // unless the longest frame is all held.
    if (!settled && held.size() < verifone::kBufferSize) Check(verifone::Crc(held.data() + 2, n - 5) == held[n - 1]);
  }
}

// The frames and control bytes taken from the stream, and every byte taken
// in order; each chunk is appended and stepped through, the quiet rule last.
struct Taken {
  std::vector<std::uint8_t> all;
  std::string marks;  // F, C or S per step, skip runs merged
};

Taken Scan(const std::vector<std::vector<std::uint8_t>>& chunks) {
  Taken t;
  std::vector<std::uint8_t> held;
  auto take = [&](bool settled) {
    auto next = [&](std::span<const std::uint8_t> h, scan::Place p) {
      const scan::Step step = settled ? verifone::NextSettled(h, p) : verifone::Next(h, p);
      CheckStep(step, h, settled);
      return step;
    };
    const std::size_t n = scan::TakeSteps(held, next, [&](const scan::Step& step, std::span<const std::uint8_t> b) {
      const char mark = step.what == scan::What::Frame ? 'F' : step.what == scan::What::Control ? 'C' : 'S';
      if (mark != 'S' || t.marks.empty() || t.marks.back() != 'S') t.marks += mark;
      t.all.insert(t.all.end(), b.begin(), b.end());
      return true;
    });
    Check(n <= held.size());
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (const auto& c : chunks) {
    held.insert(held.end(), c.begin(), c.end());
    take(false);
  }
  take(true);
  t.all.insert(t.all.end(), held.begin(), held.end());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::deque<FakeComm::Bytes> chunks;
  for (std::size_t i = 1; i < size;) {
    const std::uint8_t ctl = data[i++];
    const std::size_t len = std::min<std::size_t>(ctl & 0x7F, size - i);
    FakeComm::Bytes chunk(data + i, data + i + len);
    i += len;
    if (ctl & 0x80) {
      const FakeComm::Bytes once = chunk;
      for (int k = 1; k < 10; ++k) chunk.insert(chunk.end(), once.begin(), once.end());
    }
    chunks.push_back(std::move(chunk));
  }
  const std::size_t chunk_count = chunks.size();

  std::vector<std::vector<std::uint8_t>> pieces(chunks.begin(), chunks.end());
  std::vector<std::uint8_t> stream;
  for (const auto& c : pieces) stream.insert(stream.end(), c.begin(), c.end());
  const Taken cut = Scan(pieces);
  const Taken whole = Scan({stream});
  Check(cut.all == stream && whole.all == stream);
  Check(cut.marks == whole.marks);

  tarvina::VirtualClock clock;
  tarvina::MainLoop loop(clock);
  FakeComm comm(loop);
  std::size_t writes = 0;
  comm.OnWrite = [&](const FakeComm::Bytes&) {
    ++writes;
    if (chunks.empty()) return;
    if (!chunks.front().empty()) comm.Deliver(chunks.front());
    chunks.pop_front();
  };

  tarvina::TPosVerifone drv(loop, comm);
  drv.Suma = 12.34;
  drv.NrBon = "57";
  if (!drv.OpenPort()) std::abort();
  switch (data[0] & 3) {
    case 0: drv.LogIn(); break;
    case 1: drv.LogOut(); break;
    case 2: drv.PosSaleByCard(); break;
    default: drv.VoidPosSale(); break;
  }
  if (drv.BytesPrimiti() < 0 || drv.BytesPrimiti() > 1000) std::abort();
  if (drv.TimerInterval() != 10000) std::abort();
  // Each wait ends at most one long limit after the last thing that happened.
  const tarvina::Millis bound = static_cast<tarvina::Millis>(writes + chunk_count + 2) * 240000;
  if (clock.NowMs() > bound) std::abort();
  drv.ClosePort();
  return 0;
}
