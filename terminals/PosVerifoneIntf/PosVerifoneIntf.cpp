#include "terminals/PosVerifoneIntf/PosVerifoneIntf.h"

#include <algorithm>
#include <cstring>

#include "platform/ScopeGuard.h"
#include "platform/Trace.h"
#include "serial/DriverLine.h"
#include "terminals/TerminalText.h"

namespace tarvina {

using namespace verifone;

namespace {
constexpr Millis kShortInterval = SilenceTimer::FromSeconds(TPosVerifone::TimeOutENQ_OTP);
constexpr Millis kLongInterval = SilenceTimer::FromSeconds(TPosVerifone::TimeOutLongOp_OTP);
constexpr Millis kFrameEndInterval = SilenceTimer::FromSeconds(TPosVerifone::TimeOutFrameEnd);
}  // namespace

TPosVerifone::TPosVerifone(MainLoop& loop, CommApi& comm)
    : loop_(loop),
      FTimer(loop, kShortInterval, [this] { TimeOutTimer(); }),
      FQuiet(loop, kFrameEndInterval),
      FComPort(loop, comm) {
  FQuiet.OnTimer = [this] { TakeHeld(true); };
  ReceiveEveryByte(FComPort, [this](TCustomComPort& sender, int count) { OnComPortRxChar(sender, count); });
}

TPosVerifone::~TPosVerifone() { CloseQuietly(FComPort); }

bool TPosVerifone::OpenPort() {
  return FComPort.OpenAsTerminalLine(PortSerial, RataTransmisie, TDataBits::dbEight, TParityBits::prNone);
}

void TPosVerifone::ClosePort() { CloseIfOpen(FComPort); }

bool TPosVerifone::LogIn() { return LogExchange(LogInPayload(), true); }
bool TPosVerifone::LogOut() { return LogExchange(LogOutPayload(), false); }
bool TPosVerifone::PosSaleByCard() { return Transaction(SalePayload(Suma)); }
bool TPosVerifone::VoidPosSale() { return Transaction(VoidPayload(Suma, NrBon)); }

bool TPosVerifone::LogExchange(const Bytes& payload, bool log_in) {
  if (!InitTransmisie()) return false;
  SendFrame(payload);
  if (!ACKPrimit()) return false;
  ResetTimer();
  CloseTransmisie();

  if (!ENQPrimit()) return false;
  SendByte(ACK);
  // Once the terminal has taken its turn, a missing answer does not fail the
  // exchange: the terminal has evidently heard us.
  bool result = true;
  if (MesajLogPrimit()) {
    if (log_in) result = FFrame.size() > kFrameOverhead && FFrame[2] == kLogInOk;
    SendByte(ACK);
    if (log_in) EOTPrimit();
  }
  return result;
}

bool TPosVerifone::Transaction(const Bytes& payload) {
  if (!InitTransmisie()) return false;

  // The card holder needs minutes at the terminal; the short limit must be
  // back for the next operation however this one ends.
  ScopeGuard short_limit_back([this] { FTimer.SetInterval(kShortInterval); });
  FTimer.SetInterval(kLongInterval);

  SendFrame(payload);
  if (!ACKPrimit()) return false;
  ResetTimer();
  CloseTransmisie();
  return MesajSalePrimit();
}

// What is still held when an operation starts belongs to an earlier one.
bool TPosVerifone::InitTransmisie() {
  FTimer.SetInterval(kShortInterval);
  ResetReceive();
  SendByte(ENQ);
  return ACKPrimit();
}

// What the terminal sent and no wait has taken stays held: a terminal that
// does not wait for our EOT may already have sent its ENQ with its ACK.
void TPosVerifone::CloseTransmisie() { SendByte(EOT); }

bool TPosVerifone::WriteCommand(const std::uint8_t* buff, int count, bool /*fara_raspuns*/) {
  ResetTimer();
  const int written = FComPort.Write(buff, count);
  WriteInLog(true, buff, count);
  return written == count;
}

void TPosVerifone::SendByte(std::uint8_t b) { WriteCommand(&b, 1, false); }

void TPosVerifone::SendFrame(const Bytes& payload) {
  const Bytes frame = BuildFrame(payload);
  const std::size_t n = frame.size() <= kBufferSize ? frame.size() : 0;
  WriteCommand(frame.data(), static_cast<int>(n), false);
}

bool TPosVerifone::Wait(Awaits what) {
  FAwaits = what;
  FGot = scan::What::NeedMore;
  TakeHeld(false);
  AwaitLine(loop_, FTimer, IesireFortata, [this] { return FGot != scan::What::NeedMore; });
  FTimer.Stop();
  FQuiet.SetEnabled(false);
  FAwaits = Awaits::Nothing;
  return FGot != scan::What::NeedMore;
}

TPosVerifone::Verdict TPosVerifone::Judge(const scan::Step& step) const {
  if (step.what == scan::What::Frame)
    return FAwaits == Awaits::Frame || FAwaits == Awaits::TurnOrFrame ? Verdict::Take : Verdict::Skip;
  if (step.what != scan::What::Control) return Verdict::Skip;
  switch (FAwaits) {
    case Awaits::Ack: return step.control == ACK ? Verdict::Take : Verdict::Skip;
    case Awaits::Enq: return step.control == ENQ ? Verdict::Take : Verdict::Skip;
    case Awaits::Eot: return step.control == EOT ? Verdict::Take : Verdict::Skip;
    // Between two messages the terminal closes its turn with EOT and opens
    // the next with ENQ.
    case Awaits::TurnOrFrame:
      return step.control == ENQ ? Verdict::Take : step.control == EOT ? Verdict::Pass : Verdict::Skip;
    default: return Verdict::Skip;
  }
}

void TPosVerifone::TakeHeld(bool settled) {
  FQuiet.SetEnabled(false);
  // Between waits nothing is judged: the next wait decides what it takes.
  if (FAwaits == Awaits::Nothing || FGot != scan::What::NeedMore) return;
  const std::span<const std::uint8_t> held(FReceive.data(), static_cast<std::size_t>(FBytesPrimiti));
  const std::size_t taken = scan::TakeSteps(
      held, settled ? &NextSettled : &Next, [this](const scan::Step& step, std::span<const std::uint8_t> bytes) {
        switch (Judge(step)) {
          case Verdict::Take:
            FGot = step.what;
            if (step.what == scan::What::Frame) FFrame.assign(bytes.begin(), bytes.end());
            return false;
          case Verdict::Pass: return true;
          case Verdict::Skip: break;
        }
        scan::TraceSkipped(bytes);
        return true;
      });
  FBytesPrimiti = DropFront(FReceive, FBytesPrimiti, taken);
  // A frame may be waiting for the rest of its payload, or for nothing more
  // than a quiet line to be taken as it came.
  if (!settled && FBytesPrimiti > 0 && FGot == scan::What::NeedMore) FQuiet.SetEnabled(true);
}

bool TPosVerifone::MesajSalePrimit() {
  bool result = false;
  bool done = false;
  while (!done && Wait(Awaits::TurnOrFrame)) {
    if (FGot == scan::What::Control) {
      SendByte(ACK);
      continue;
    }
    GetMesajReturnat();
    SendByte(ACK);
    switch (FBufMesajReturnat[0]) {
      case kFinalAnswer:
        done = true;
        result = FBufMesajReturnat[1] == kApproved;
        break;
      case kFinalFailure:
        done = true;
        break;
      default:
        // More is to come; our ACK restarted the silence limit, and the
        // terminal's EOT and next ENQ are taken by the next wait.
        break;
    }
  }
  if (done) EOTPrimit();
  FTimer.Stop();
  return result;
}

void TPosVerifone::GetMesajReturnat() {
  FBufMesajReturnat.fill(0);
  const std::size_t n = FFrame.size() >= kFrameOverhead ? FFrame.size() - kFrameOverhead : 0;
  if (n > 0) std::memcpy(FBufMesajReturnat.data(), FFrame.data() + 2, n);
  MesajReturnat = TextFromTerminal(Printable(FBufMesajReturnat.data(), n));
}

void TPosVerifone::WriteInLog(bool out, const std::uint8_t* buf, int count) {
  if (!WireTrace::Enabled() || count <= 0) return;
  WireTrace::Line(HexTraceLine(out, buf, static_cast<std::size_t>(count)));
}

void TPosVerifone::OnComPortRxChar(TCustomComPort& /*sender*/, int count) {
  // The port may report more than one buffer holds: read it all so nothing
  // stays queued. Each piece read is a line of the log and of the trace, and
  // restarts the silence limit; the running wait takes its steps as the
  // piece goes in, which makes room for the rest of it. Only what a full
  // buffer and a satisfied wait leave no room for is dropped.
  TBuffer local{};
  ReadWaiting(FComPort, count, local, [this](const std::uint8_t* data, std::size_t n) {
    Log.push_back(DecimalLine(data, n));
    ResetTimer();
    WriteInLog(false, data, static_cast<int>(n));
    for (;;) {
      const int before = FBytesPrimiti;
      FBytesPrimiti = KeepWhatFits(FReceive, FBytesPrimiti, data, n);
      const std::size_t kept = static_cast<std::size_t>(FBytesPrimiti - before);
      data += kept;
      n -= kept;
      TakeHeld(false);
      if (n == 0 || FBytesPrimiti == static_cast<int>(FReceive.size())) break;
    }
  });
}

void TPosVerifone::TimeOutTimer() { FTimer.Expire(); }

void TPosVerifone::ResetTimer() { FTimer.Restart(); }

void TPosVerifone::ResetReceive() {
  FReceive.fill(0);
  FBytesPrimiti = 0;
}

}  // namespace tarvina
