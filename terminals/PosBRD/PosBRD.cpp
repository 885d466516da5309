#include "terminals/PosBRD/PosBRD.h"

#include <algorithm>
#include <cstring>

#include "platform/MainLoop.h"
#include "platform/Trace.h"
#include "serial/DriverReceive.h"
#include "serial/FrameScan.h"

namespace tarvina {

namespace {
constexpr std::uint8_t kFiller = 0xD0;
constexpr Millis kAfterAckMs = 50;
}  // namespace

TPosBRD::TPosBRD(MainLoop& loop, CommApi& comm) : ComPort(loop, comm), clock_(loop.clock()) {}

TPosBRD::~TPosBRD() { ComPort.closeLine(); }

void TPosBRD::PutData(const std::string& field) {
  // A field set longer than the buffer keeps what fits.
  const std::size_t room = writeBuffer.size() - static_cast<std::size_t>(OffSet);
  const std::size_t n = std::min(field.size(), room);
  std::memcpy(writeBuffer.data() + OffSet, field.data(), n);
  OffSet += static_cast<int>(n);
}

void TPosBRD::PutRecMsgInBuffer(const TWriteMsg& RecMsg) {
  writeBuffer.fill(kFiller);
  OffSet = 0;
  for (const std::string* f : brd::Fields(RecMsg)) PutData(*f);
}

std::uint8_t TPosBRD::LRC() const { return brd::Lrc(writeBuffer.data(), static_cast<std::size_t>(OffSet)); }

bool TPosBRD::WriteToPOS() {
  const auto frame = brd::BuildFrame(writeBuffer.data(), static_cast<std::size_t>(OffSet));
  WireTrace::Bytes(true, frame.data(), frame.size());
  // Byte by byte, as the terminal expects; the line's results tell nothing
  // the missing acknowledgement will not.
  for (std::uint8_t b : frame) ComPort.xmit(&b, 1);
  return true;
}

void TPosBRD::GolesteRecvBuff() {
  RecvBuff.fill(0);
  BytesPrimiti = 0;
}

void TPosBRD::Arunca(std::size_t n) { BytesPrimiti = DropFront(RecvBuff, BytesPrimiti, n); }

void TPosBRD::AdaugaOctetiPrimiti(const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  WireTrace::Bytes(false, data, n);
  if (n > RecvBuff.size()) {  // only the last 2000 bytes can matter
    data += n - RecvBuff.size();
    n = RecvBuff.size();
  }
  const std::size_t held = static_cast<std::size_t>(BytesPrimiti);
  if (held + n > RecvBuff.size()) {
    // The frame held so far would pass the buffer: give up its start, keeping
    // the bytes from the first later STX that leaves room, or nothing.
    const std::size_t need = held + n - RecvBuff.size();
    std::size_t from = std::max<std::size_t>(need, 1);
    while (from < held && RecvBuff[from] != brd::STX) ++from;
    Arunca(from);
  }
  std::memcpy(RecvBuff.data() + BytesPrimiti, data, n);
  BytesPrimiti += static_cast<int>(n);
  // The sale loop tests the acknowledgement limit before it asks for frames,
  // so an ACK that came in this read must count already.
  PreiaPasii(false);
}

bool TPosBRD::PreiaPasii(bool cadre) {
  bool ended = false;
  const std::span<const std::uint8_t> held(RecvBuff.data(), static_cast<std::size_t>(BytesPrimiti));
  const auto next = [cadre](std::span<const std::uint8_t> front, scan::Place place) {
    const scan::Step step = brd::Next(front, place);
    return !cadre && step.what == scan::What::Frame ? scan::Step::More() : step;
  };
  const std::size_t taken =
      scan::TakeSteps(held, next, [&](const scan::Step& step, std::span<const std::uint8_t> bytes) {
        if (step.what == scan::What::Frame) {
          ended = CitesteCadru(bytes);
          return !ended;
        }
        // Only the first ACK is awaited; a repeated one is line noise.
        if (step.what == scan::What::Control && !acKPrimit) {
          acKPrimit = true;
          return true;
        }
        scan::TraceSkipped(bytes);
        return true;
      });
  Arunca(taken);
  return ended;
}

bool TPosBRD::CitesteCadru(std::span<const std::uint8_t> frame) {
  const std::uint8_t ack = brd::ACK;
  WireTrace::Bytes(true, &ack, 1);
  ComPort.xmit(&ack, 1);
  clock_.SleepMs(kAfterAckMs);

  const brd::RecvBuffer cadru = brd::FrameBuffer(frame);
  TipMesajPrimit.assign(reinterpret_cast<const char*>(cadru.data() + 1), 8);
  if (TipMesajPrimit == "20000000") return false;
  if (TipMesajPrimit == "22000000") {
    MesajEroare = GetMesajEroare(cadru);
  } else if (cadru[1] == '1' && cadru[2] == '0') {
    TipMesajPrimit = "10";
    const std::string Raspuns(reinterpret_cast<const char*>(cadru.data() + 13), 2);
    if (Raspuns == "01" || Raspuns == "02") {
      TranzactieAcceptata = true;
    } else if (Raspuns == "00") {
      EroareFormatMesaj = true;
      MesajEroare = "Eroare format mesaj ";
    } else if (Raspuns == "04") {
      TranzactieRefuzata = true;
      MesajEroare = "Tranzactie refuzata : " + GetMotiv(cadru);
    } else if (Raspuns == "06") {
      EroareComunicatie = true;
      MesajEroare = "Eroare comunicatie";
    }
  }
  return true;
}

bool TPosBRD::MesajCoerentPrimit() { return PreiaPasii(true); }

}  // namespace tarvina
