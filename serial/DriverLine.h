#pragma once
// What the drivers on an event-driven port (TComPort) do alike with their
// line: take every byte it reports, close it without fuss, trace what they
// write, and wait on the main loop for an answer, the silence limit or a STOP.
// What one kind does differently (the trace format of its writes, a wait that
// also ends with the loop) stays in that driver.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/Trace.h"
#include "serial/CPort.h"
#include "serial/DriverReceive.h"

namespace tarvina {

// Hands every notification of the port to `on_rx`, NUL bytes included: NUL
// is an ordinary byte inside a terminal's frames.
inline void ReceiveEveryByte(TCustomComPort& port, TCustomComPort::TRxCharEvent on_rx) {
  port.OnRxChar = std::move(on_rx);
  port.SetDiscardNull(false);
}

inline void CloseIfOpen(TCustomComPort& port) {
  if (port.Connected()) port.Close();
}

// For destructors, which must not throw: a port that fails to close here is
// tried again by its own destructor.
inline void CloseQuietly(TCustomComPort& port) noexcept {
  try {
    CloseIfOpen(port);
  } catch (...) {
  }
}

// Writes data[0..count) and shows it in the wire trace first, so that the
// trace has it even when the write fails. A negative count writes nothing.
inline int WriteTraced(TCustomComPort& port, const std::uint8_t* data, int count) {
  count = std::max(count, 0);
  WireTrace::Bytes(true, data, static_cast<std::size_t>(count));
  return port.Write(data, count);
}

// Keeps the main loop turning until `got()` holds, `limit` has run out, or
// the billing application has given the operation up (`forced_exit`). Each of
// them changes only inside what the loop runs: a receive notification, the
// timer, a STOP hand-off.
template <typename Got>
void AwaitLine(MainLoop& loop, const SilenceTimer& limit, const bool& forced_exit, Got&& got) {
  loop.WaitUntil([&] { return got() || limit.TimedOut() || forced_exit; });
}

}  // namespace tarvina
