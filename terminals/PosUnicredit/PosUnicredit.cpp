#include "terminals/PosUnicredit/PosUnicredit.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

#include "platform/Trace.h"
#include "serial/DriverLine.h"
#include "terminals/PosUnicredit/UnicreditFrames.h"
#include "terminals/TerminalText.h"

namespace tarvina {

namespace uc = unicredit;

void TMySync::DoSynchronize() { Pos.WriteMesajAck(); }

TPosUnicredit::TPosUnicredit(MainLoop& loop, CommApi& comm, ContorSource contor)
    : loop_(loop),
      contor_source_(std::move(contor)),
      FTimer(loop, SilenceTimer::FromSeconds(TimeOutLongOp), [this] { TimeOutTimer(); }),
      FComPort(std::make_unique<TComPort>(loop, comm)) {
  ReceiveEveryByte(*FComPort, [this](TCustomComPort& sender, int count) { OnComPortRxChar(sender, count); });
}

TPosUnicredit::~TPosUnicredit() {
  // By the time the port's own destructor tries again, nothing it delivers
  // may reach this object.
  CloseQuietly(*FComPort);
  FComPort->OnRxChar = nullptr;
}

bool TPosUnicredit::OpenPort() {
  return FComPort->OpenAsTerminalLine(PortSerial, rataTransmisie, TDataBits::dbEight, TParityBits::prNone);
}

void TPosUnicredit::ClosePort() { CloseIfOpen(*FComPort); }

void TPosUnicredit::DrawContor() {
  if (contor_source_) {
    Contor = contor_source_();
    return;
  }
  std::mt19937 gen(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  Contor = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 253)(gen));
}

std::string TPosUnicredit::getResponseValue(int Codmesaj) const {
  const std::string key = std::to_string(Codmesaj);
  for (const auto& [code, value] : FResponseMessages)
    if (code == key) return TextFromTerminal(value);
  return {};
}

void TPosUnicredit::TimeOutTimer() { FTimer.Expire(); }

void TPosUnicredit::ResetTimer() { FTimer.Restart(); }

void TPosUnicredit::ResetReceive() {
  FRaspunsPrimit = false;
  FReceiveStr.clear();
}

bool TPosUnicredit::WriteCommand(const std::uint8_t* Buff, int Count) {
  FContorPOS = 0;
  ResetTimer();
  ResetReceive();
  WriteTraced(*FComPort, Buff, Count);
  AwaitLine(loop_, FTimer, IesireFortata, [this] { return FRaspunsPrimit; });
  // The timer stays armed; a later event only sets TimeOut.
  return FRaspunsPrimit;
}

bool TPosUnicredit::SendAndWait(const std::vector<std::uint8_t>& frame) {
  return WriteCommand(frame.data(), static_cast<int>(frame.size()));
}

void TPosUnicredit::WriteMesajAck() {
  const uc::Bytes ack = uc::BuildAck(FContorPOS);
  WriteTraced(*FComPort, ack.data(), static_cast<int>(ack.size()));
}

void TPosUnicredit::OnComPortRxChar(TCustomComPort& Sender, int Count) {
  if (Count <= 0) return;
  // However large the notification, the bytes come in through the fixed chunk
  // a piece at a time; what the port hands over is taken in whole.
  std::string trace;
  const std::size_t start = FReceiveStr.size();
  const std::size_t got_total =
      ReadWaiting(*FComPort, Count, chunk_, [this, &trace](const std::uint8_t* data, std::size_t n) {
        trace += DecimalLine(data, n);
        FReceiveStr.append(reinterpret_cast<const char*>(data), n);
      });
  ResetTimer();
  FLog.push_back(std::move(trace));
  if (WireTrace::Enabled())
    WireTrace::Bytes(false, reinterpret_cast<const std::uint8_t*>(FReceiveStr.data()) + start, got_total);
  // One read may hold several frames (the acknowledgement, a message, the
  // answer behind it), cut anywhere and with bytes of the line's own around
  // them: a USB adapter hands over what came within its latency timer, and a
  // busy machine reads late. Every whole frame is taken now, in order; no
  // more bytes may ever come to push on one left behind, and the terminal
  // waits for its acknowledgement. What cannot begin a frame is skipped.
  const std::size_t taken =
      scan::TakeSteps(std::span(reinterpret_cast<const std::uint8_t*>(FReceiveStr.data()), FReceiveStr.size()),
                      [](std::span<const std::uint8_t> held, scan::Place place) { return uc::Next(held, place); },
                      [this](const scan::Step& step, std::span<const std::uint8_t> bytes) {
                        const std::string frame(bytes.begin(), bytes.end());
                        if (step.what != scan::What::Frame)
                          scan::TraceSkipped(bytes);
                        else if (!CheckAck(frame))
                          CheckEnq(frame);
                        return true;
                      });
  FReceiveStr.erase(0, taken);
}

bool TPosUnicredit::CheckAck(const std::string& frame) {
  // The terminal's acknowledgement of our message: nothing to do but take it.
  return uc::AckAtFront(frame);
}

void TPosUnicredit::CheckEnq(const std::string& mesaj) {
  if (!uc::MessageStartsAtFront(mesaj)) return;
  FContorPOS = static_cast<std::uint8_t>(mesaj[2]);
  {
    TMySync sync(*this);
    loop_.Synchronize([&sync] { sync.DoSynchronize(); });
  }
  FENQMessages.push_back(mesaj);
  if (mesaj.size() >= 6 && static_cast<std::uint8_t>(mesaj[5]) == FCodMesajAsteptat) {
    PrelucreazaMesajFinal(mesaj);
    FRaspunsPrimit = true;
  }
}

void TPosUnicredit::PrelucreazaMesajFinal(const std::string& mesaj) {
  for (auto& e : uc::ParseElements(mesaj))
    FResponseMessages.emplace_back(std::to_string(e.code), std::move(e.value));
}

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Sale and void differ only in the message; the terminal answers both alike.
bool TPosUnicredit::Tranzactie(bool anulare, std::string& MesajEroare) {
  DrawContor();
  MesajEroare.clear();
  FCodMesajAsteptat = uc::kCodTranzactie + 1;
  FTimer.SetInterval(SilenceTimer::FromSeconds(TimeOutLongOp));
  bool result = false;
  const uc::Bytes frame = anulare ? uc::BuildVoid(Contor, Suma, NrBon) : uc::BuildSale(Contor, Suma);
  if (SendAndWait(frame)) {
    result = Upper(getResponseValue(uc::kElRezultat)).find("APROBAT") != std::string::npos;
    if (!result)
      MesajEroare = getResponseValue(uc::kElRezultat) + "\r\r" + getResponseValue(uc::kElRezultatExtra);
  } else if (TimeOut()) {
    MesajEroare = "TIMEOUT";
  }
  return result;
}

bool TPosUnicredit::PosSaleByCard(std::string& MesajEroare) { return Tranzactie(false, MesajEroare); }

bool TPosUnicredit::VoidPosSale(std::string& MesajEroare) { return Tranzactie(true, MesajEroare); }

bool TPosUnicredit::RaportZilnic(std::string& MesajEroare) {
  DrawContor();
  FCodMesajAsteptat = uc::kCodRaport + 1;
  bool result = false;
  if (SendAndWait(uc::BuildReport(Contor))) {
    result = Upper(getResponseValue(uc::kElCodRaport)) == "00";
    if (!result)
      MesajEroare = getResponseValue(uc::kElRaportText1) + "\r\r" + getResponseValue(uc::kElRaportText2);
  } else if (TimeOut()) {
    MesajEroare = "TIMEOUT";
  }
  return result;
}

bool TPosUnicredit::GetPosInfo() {
  DrawContor();
  FCodMesajAsteptat = uc::kCodStare + 1;
  FTimer.SetInterval(SilenceTimer::FromSeconds(TimeOutLongOp));
  return SendAndWait(uc::BuildStatus(Contor));
}

}  // namespace tarvina
