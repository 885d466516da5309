#pragma once
// A BRD terminal played on the fake comm layer, for the sale and dispatch
// tests: it reads the PC's request, answers by script and counts the PC's ACKs.
// On the driver rig it is the rig's free-form `terminal`; off the rig (the
// server-level tests) ScriptedTerminal hears the line's writes itself.
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "terminals/PosBRD/BrdFrames.h"
#include "tests/support/DriverRig.h"
#include "tests/support/FakeComm.h"

namespace tarvina::brdtest {

using rig::Bytes;
using rig::Cat;
using namespace brd;

inline Bytes SaleFrame(const std::string& amount) {
  TWriteMsg m;
  InitWriteMsg(m);
  m.SeqNumber = "0001";
  m.TransAmount1 = amount;
  Bytes body;
  for (const std::string* f : Fields(m)) body.insert(body.end(), f->begin(), f->end());
  return BuildFrame(body.data(), body.size());
}

// Plays the terminal: on the request it sends each of `onRequest` after its
// delay; on each ACK of the PC it sends the next of `afterAck`, `ackDelayMs` later.
// A fresh one (assigned over the old) starts a new sale's script.
struct BrdTerminal {
  explicit BrdTerminal(FakeComm& c) : comm(&c) {}
  void operator()(const Bytes& b) {
    for (std::uint8_t x : b) {
      if (!requestSeen) {
        request.push_back(x);
        const ParsedRequest r = ParseRequest(request.data(), request.size());
        if (r.complete) {
          requestSeen = true;
          lrcOk = r.lrc_ok;
          amount = RequestAmount(r.body);
          for (const auto& [delay, bytes] : onRequest) Send(delay, bytes);
        }
      } else if (x == ACK) {
        ++pcAcks;
        if (!afterAck.empty()) {
          Bytes next = afterAck.front();
          afterAck.pop_front();
          Send(ackDelayMs, next);
        }
      }
    }
  }
  void Send(Millis delay, const Bytes& b) {
    if (b.empty()) return;
    if (delay == 0)
      comm->Deliver(b);
    else
      comm->DeliverAfter(delay, b);
  }

  FakeComm* comm;
  std::vector<std::pair<Millis, Bytes>> onRequest{{0, {ACK}}};
  std::deque<Bytes> afterAck;
  Millis ackDelayMs = 0;
  Bytes request;
  bool requestSeen = false;
  bool lrcOk = false;
  std::string amount;
  int pcAcks = 0;
};

// The terminal on a line whose writes nobody else hears: it takes the line's
// OnWrite, so the latest one made is the one that answers.
struct ScriptedTerminal : BrdTerminal {
  explicit ScriptedTerminal(FakeComm& c) : BrdTerminal(c) {
    c.OnWrite = [this](const Bytes& b) { (*this)(b); };
  }
  ScriptedTerminal(const ScriptedTerminal&) = delete;
  ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;
};

}  // namespace tarvina::brdtest
