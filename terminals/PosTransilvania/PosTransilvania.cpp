#include "terminals/PosTransilvania/PosTransilvania.h"

#include <algorithm>

#include "platform/ScopeGuard.h"
#include "platform/Trace.h"
#include "serial/DriverLine.h"
#include "terminals/TerminalText.h"

namespace tarvina {

using namespace transilvania;

namespace {
constexpr Millis kEnqIntervalMs = SilenceTimer::FromSeconds(TimeOutENQ);
constexpr Millis kLongOpIntervalMs = SilenceTimer::FromSeconds(TimeOutLongOp);
constexpr int kMaxEnqTries = 7;
}  // namespace

TPosTransilvania::TPosTransilvania(MainLoop& loop, CommApi& comm, std::function<void()> beep)
    : loop_(loop),
      beep_(std::move(beep)),
      Timer(loop, kEnqIntervalMs, [this] { TimeOutTimer(); }),
      early_etx_(loop, kEarlyEtxWaitMs, [this] { OnEarlyEtxSilence(); }),
      FComPort(loop, comm) {
  ReceiveEveryByte(FComPort, [this](TCustomComPort& sender, int count) { OnComPortRxChar(sender, count); });
}

TPosTransilvania::~TPosTransilvania() {
  CloseQuietly(FComPort);
  Timer.Stop();
}

bool TPosTransilvania::OpenPort() {
  return FComPort.OpenAsTerminalLine(PortSerial, rataTransmisie, TDataBits::dbEight, TParityBits::prNone);
}

void TPosTransilvania::ClosePort() { CloseIfOpen(FComPort); }

void TPosTransilvania::TimeOutTimer() { Timer.Expire(); }

void TPosTransilvania::ResetTimer() { Timer.Restart(); }

void TPosTransilvania::ResetReceive() {
  early_etx_.Stop();
  RaspunsPrimit = false;
  AckPrimit = false;
  AnswerCutShort = false;
  Receive.fill(0);
  BytesPrimiti = 0;
  held_count_ = 0;
}

bool TPosTransilvania::WriteCommand(const std::uint8_t* Buff, int Count, bool FaraRaspuns) {
  Count = std::clamp(Count, 0, kTransilvaniaBufSize);
  ResetTimer();
  ResetReceive();
  IesireFortata = false;
  WriteTraced(FComPort, Buff, Count);
  if (FaraRaspuns) return true;
  // A loop that is shutting down would otherwise keep this wait spinning until the timer.
  AwaitLine(loop_, Timer, IesireFortata, [this] { return WaitOver() || loop_.Quitting(); });
  Timer.Stop();
  early_etx_.Stop();
  if (WaitForAck) {
    WaitForAck = false;
    return AckPrimit;
  }
  return RaspunsPrimit;
}

void TPosTransilvania::OnComPortRxChar(TCustomComPort& sender, int count) {
  TBuffer chunk{};
  ReadWaiting(FComPort, count, chunk, [this](const std::uint8_t* data, std::size_t n) {
    WireTrace::Bytes(false, data, n);
    TakeArrived(data, n);
  });
  ResetTimer();
  // A frame still coming that already ends in ETX: restarted by every chunk
  // that leaves it so, stopped by one that does not.
  if (!WaitOver() && !WaitForAck && EndsEarly(std::span(held_).first(held_count_)) > 0)
    early_etx_.Restart();
  else
    early_etx_.Stop();
}

void TPosTransilvania::TakeArrived(const std::uint8_t* data, std::size_t n) {
  // Once the wait has what it awaited, the rest of the read is not its business.
  while (n > 0 && !WaitOver()) {
    const int before = held_count_;
    held_count_ = KeepWhatFits(held_, held_count_, data, n);
    const auto kept = static_cast<std::size_t>(held_count_ - before);
    data += kept;
    n -= kept;
    const std::size_t taken =
        scan::TakeSteps(std::span<const std::uint8_t>(held_).first(held_count_), &transilvania::Next,
                        [this](const scan::Step& step, std::span<const std::uint8_t> bytes) {
                          return OnStep(step, bytes);
                        });
    if (taken > 0) {
      std::copy(held_.begin() + static_cast<long>(taken), held_.begin() + held_count_, held_.begin());
      held_count_ -= static_cast<int>(taken);
    }
    // A full buffer always starts with a whole frame or bytes to skip (no
    // frame is larger); should it ever not, it is dropped rather than spun on.
    if (kept == 0 && taken == 0) held_count_ = 0;
  }
  // The handshake awaits no frame: its ACK counts wherever it stands, also
  // behind a stray STX that the scanner still takes for a frame's start.
  if (WaitForAck && !AckPrimit) {
    const auto end = held_.begin() + held_count_;
    if (const auto ack = std::find(held_.begin(), end, ACK); ack != end) {
      scan::TraceSkipped(std::span<const std::uint8_t>(held_.begin(), ack));
      held_count_ = 0;
      AckPrimit = true;
    }
  }
}

bool TPosTransilvania::OnStep(const scan::Step& step, std::span<const std::uint8_t> bytes) {
  if (step.what == scan::What::Control) {
    if (WaitForAck && step.control == ACK) {
      AckPrimit = true;
      return false;
    }
    // The request's ACK in front of the answer, a late ACK of an earlier ENQ:
    // nothing to act on. A NAK to an ENQ does not end its try either.
    if (step.control == ACK || (WaitForAck && step.control == NAK)) return true;
  } else if (step.what == scan::What::Frame && !WaitForAck) {
    TakeAnswer(bytes);
    return false;
  }
  scan::TraceSkipped(bytes);
  return true;
}

void TPosTransilvania::TakeAnswer(std::span<const std::uint8_t> frame) {
  early_etx_.Stop();
  Receive.fill(0);
  Receive[0] = ACK;
  BytesPrimiti = 1 + KeepWhatFits(std::span(Receive).subspan(1), 0, frame.data(), frame.size());
  RaspunsPrimit = true;
}

void TPosTransilvania::OnEarlyEtxSilence() {
  // Nothing followed an early ETX: the length field was off, not the ETX. The
  // answer stands as it came rather than being waited on for the whole limit,
  // but only with its result code: a code that never came is no approval.
  const std::span<const std::uint8_t> held = std::span<const std::uint8_t>(held_).first(held_count_);
  const std::size_t early = EndsEarly(held);
  if (early == 0) return;
  if (HoldsResultCode(held.first(early)))
    TakeAnswer(held.first(early));
  else
    AnswerCutShort = true;
}

std::string TPosTransilvania::GetFromReceiveAsString(int HiWord, int LoWord) {
  std::string value = TextFromTerminal(FieldValue(Receive, BytesPrimiti, static_cast<std::uint8_t>(HiWord),
                                                  static_cast<std::uint8_t>(LoWord)));
  if (LoWord == 0x16 && beep_) beep_();
  return value;
}

bool TPosTransilvania::InitTransmisie() {
  StopSeen = false;
  const std::uint8_t enq = ENQ;
  bool acked = false;
  for (int tries = 1; tries <= kMaxEnqTries && !acked; ++tries) {
    {
      WaitForAck = true;
      ScopeGuard ack_wait_over([this] { WaitForAck = false; });
      ResetReceive();
      acked = WriteCommand(&enq, 1, false);
    }
    // The billing application gave the sale up: no further ENQ, and an ACK
    // that came with the STOP does not start a sale it no longer wants.
    if (IesireFortata) {
      StopSeen = true;
      return false;
    }
  }
  return acked;
}

void TPosTransilvania::CloseTransmisie() {
  ResetReceive();
  const std::uint8_t eot = EOT;
  WriteCommand(&eot, 1, true);
}

bool TPosTransilvania::Exchange(const Bytes& frame, bool long_op,
                                std::initializer_list<FieldSlot> fields) {
  bool answered = false;
  {
    // Back to the ENQ interval and EOT on every exit.
    ScopeGuard close_transmission([this] {
      Timer.SetInterval(kEnqIntervalMs);
      CloseTransmisie();
    });
    if (InitTransmisie()) {
      if (long_op) {
        Timer.SetInterval(kLongOpIntervalMs);
        EroareComunicare = false;
        ErrCode = 0;
      }
      if (!WriteCommand(frame.data(), static_cast<int>(frame.size()), false)) {
        if (long_op) EroareComunicare = true;
      } else if (Receive[4] == kTagResponse && Receive[5] == 0x00) {
        answered = true;
        if (long_op) ErrCode = Receive[7];
        for (const FieldSlot& f : fields) *f.second = GetFromReceiveAsString(kTagResponse, f.first);
      }
    } else if (StopSeen && long_op) {
      EroareComunicare = true;
    }
  }
  return answered;
}

bool TPosTransilvania::PosSaleByCard() {
  const Bytes frame = BuildSale(Suma);
  if (frame.empty()) return false;  // an amount the terminal cannot be sent; the line stays untouched
  const bool answered =
      Exchange(frame, true,
               {{0x03, &A103}, {0x04, &A104}, {0x05, &A105}, {0x06, &A106}, {0x07, &A107},
                {0x08, &A108}, {0x09, &A109}, {0x0A, &A10A}, {0x0B, &A10B}, {0x0C, &A10C},
                {0x0D, &A10D}, {0x0F, &A10F}, {0x13, &A113}, {0x14, &A114}, {0x16, &A116},
                {0x17, &A117}, {0x1B, &A11B}, {0x1C, &A11C}});
  return answered && ErrCode == 0;
}

bool TPosTransilvania::VoidPosSale() {
  const Bytes frame = BuildVoid(Suma, NrBon);
  if (frame.empty()) return false;
  const bool answered = Exchange(frame, true, {{0x08, &A108}});
  return answered && ErrCode == 0;
}

bool TPosTransilvania::RaportZilnic() {
  const bool answered =
      Exchange(BuildReport(), true,
               {{0x03, &A103}, {0x04, &A104}, {0x05, &A105}, {0x07, &A107}, {0x08, &A108},
                {0x0E, &A10E}, {0x0F, &A10F}, {0x10, &A110}});
  return answered && ErrCode == 0;
}

bool TPosTransilvania::GetPosInfo() {
  return Exchange(BuildStatus(), false, {});
}

}  // namespace tarvina
