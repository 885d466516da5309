#include "terminals/PosBRDHypercom/PosBRDHypercom.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/ScopeGuard.h"
#include "platform/Trace.h"
#include "serial/DriverLine.h"
#include "terminals/PosBRDHypercom/HypercomFrames.h"
#include "terminals/TerminalText.h"

namespace tarvina {

namespace {
constexpr int kAttempts = 3;
}  // namespace

TPosBRDHypercom::TPosBRDHypercom(MainLoop& loop, CommApi& comm)
    : loop_(loop), FTimer(loop, SilenceTimer::FromSeconds(TimeOutENQ_Hypercom), [this] { TimeOutTimer(); }),
      FComPort(loop, comm) {
  ReceiveEveryByte(FComPort, [this](TCustomComPort&, int count) { OnComPortRxChar(count); });
}

TPosBRDHypercom::~TPosBRDHypercom() { CloseQuietly(FComPort); }

bool TPosBRDHypercom::OpenPort() {
  return FComPort.OpenAsTerminalLine(PortSerial, RataTransmisie, TDataBits::dbSeven, TParityBits::prEven);
}

void TPosBRDHypercom::ClosePort() { CloseIfOpen(FComPort); }

void TPosBRDHypercom::ResetTimer() { FTimer.Restart(); }

void TPosBRDHypercom::TimeOutTimer() { FTimer.Expire(); }

void TPosBRDHypercom::ResetReceive() {
  RaspunsPrimit = false;
  AckPrimit = false;
  OctetAckPrimit = false;
  FReceive.fill(0);
  FBytesPrimiti = 0;
}

void TPosBRDHypercom::Send(const std::uint8_t* data, int count) { WriteTraced(FComPort, data, count); }

void TPosBRDHypercom::OnComPortRxChar(int Count) {
  // An arrival larger than the buffer is read in buffer-sized pieces so the
  // port is drained; each piece is scanned as it comes, so only what does
  // not fit beside a frame still in flight is dropped.
  TBuffer local{};
  std::string line;
  ReadWaiting(FComPort, Count, local, [this, &line](const std::uint8_t* data, std::size_t n) {
    WireTrace::Bytes(false, data, n);
    line += DecimalLine(data, n);
    FBytesPrimiti = KeepWhatFits(FReceive, FBytesPrimiti, data, n);
    PreiaCadre();
  });
  Log.push_back(line);
  ResetTimer();
}

void TPosBRDHypercom::PreiaCadre() {
  // A wait that has got what it awaited has yet to act on it.
  if (AckPrimit || RaspunsPrimit) return;
  const std::span<const std::uint8_t> held(FReceive.data(), static_cast<std::size_t>(FBytesPrimiti));
  const std::size_t taken =
      scan::TakeSteps(held, hypercom::Next, [this](const scan::Step& step, std::span<const std::uint8_t> bytes) {
        if (step.what == scan::What::Frame) {
          if (WaitForAck) {
            // The echo counts only right after the ACK, as one acknowledgement.
            AckPrimit = OctetAckPrimit && hypercom::IsEcho(bytes, FTipRequest);
            OctetAckPrimit = false;
            return !AckPrimit;
          }
          RaspunsPrimit = hypercom::IsResultFrame(bytes.data(), bytes.size());
          if (RaspunsPrimit) ResponseCode = TextFromTerminal(hypercom::ResultCode(bytes.data(), bytes.size()));
          return !RaspunsPrimit;
        }
        if (step.what == scan::What::Control && WaitForAck) {
          OctetAckPrimit = true;
          return true;
        }
        // An ACK once the acknowledgement is in (a repeated one) is noise too.
        scan::TraceSkipped(bytes);
        return true;
      });
  FBytesPrimiti = DropFront(FReceive, FBytesPrimiti, taken);
}

bool TPosBRDHypercom::WriteCommand(const std::uint8_t* Buff, int Count, bool FaraRaspuns) {
  ResetTimer();
  ResetReceive();
  Send(Buff, Count);
  if (FaraRaspuns) return true;
  AwaitLine(loop_, FTimer, IesireFortata, [this] { return AckPrimit; });
  FTimer.Stop();
  const bool result = AckPrimit;
  WaitForAck = false;
  if (result) {
    // What came after the echo (a terminal that does not wait for this ACK
    // sends its result at once) stays for the result's wait.
    const std::uint8_t ack = hypercom::ACK;
    Send(&ack, 1);
  }
  return result;
}

bool TPosBRDHypercom::InitTransmisie() {
  const std::string value = FTipRequest == "VOI" ? TextToTerminal(NrBon) : hypercom::AmountField(Suma);
  const hypercom::Bytes frame = hypercom::RequestFrame(FTipRequest, value);
  TBuffer buff{};
  std::copy(frame.begin(), frame.end(), buff.begin());

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Once the billing application has given up, the terminal must not be
    // asked again: a repeated request could start a sale nobody waits for.
    if (IesireFortata) return false;
    WaitForAck = true;
    ScopeGuard ack_wait_over([this] { WaitForAck = false; });
    ResetReceive();
    if (WriteCommand(buff.data(), static_cast<int>(frame.size()), false)) return true;
  }
  return false;
}

void TPosBRDHypercom::WriteResponse() {
  const std::uint8_t ack = hypercom::ACK;
  Send(&ack, 1);
  const hypercom::Bytes frame = hypercom::ConfirmationFrame(FTipRequest);
  Send(frame.data(), static_cast<int>(frame.size()));
}

std::string TPosBRDHypercom::GetMesajRaspuns() const { return hypercom::MesajRaspuns(ResponseCode); }

bool TPosBRDHypercom::Tranzactie(const char* tip, const char* textTimeOut, std::string& MesajRaspuns) {
  FTipRequest = tip;
  bool result = false;
  if (!InitTransmisie()) {
    MesajRaspuns = "Eroare initializare tranzactie";
  } else {
    FTimer.SetInterval(SilenceTimer::FromSeconds(TimeOutLongOp_Hypercom));
    ResetTimer();
    AckPrimit = false;
    RaspunsPrimit = false;
    PreiaCadre();
    AwaitLine(loop_, FTimer, IesireFortata, [this] { return RaspunsPrimit; });
    FTimer.Stop();
    if (RaspunsPrimit) {
      ResetReceive();
      WriteResponse();
      result = ResponseCode == "00";
      MesajRaspuns = GetMesajRaspuns();
    } else {
      MesajRaspuns = textTimeOut;
    }
  }
  CloseTransmisie();
  return result;
}

bool TPosBRDHypercom::PosSaleByCard(std::string& MesajRaspuns) {
  return Tranzactie("MOL", "Time OutError", MesajRaspuns);
}

bool TPosBRDHypercom::VoidPosSale(std::string& MesajRaspuns) {
  return Tranzactie("VOI", "TimeOut Error", MesajRaspuns);
}

bool TPosBRDHypercom::RaportZilnic(std::string& MesajEroare) {
  FTipRequest = "STL";
  const bool result = InitTransmisie();
  if (!result) MesajEroare = "Time out";
  CloseTransmisie();
  return result;
}

}  // namespace tarvina
