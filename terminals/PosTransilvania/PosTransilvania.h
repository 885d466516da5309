#pragma once
// Banca Transilvania terminal on a serial line: ENQ handshake, one tagged
// request frame with CRC-16, the terminal's ACK and response frame, EOT.
// Runs on the main thread; its waits keep the main loop turning so that the
// port's notifications, its timer and a STOP (IesireFortata) reach it.
#include <functional>
#include <span>
#include <initializer_list>
#include <utility>
#include <string>

#include "platform/MainLoop.h"
#include "serial/CPort.h"
#include "serial/DriverReceive.h"
#include "terminals/Driver.h"
#include "terminals/PosTransilvania/TransilvaniaFrames.h"

namespace tarvina {

class CommApi;

// Timer intervals, in seconds: one ENQ try, and the answer to a request frame.
constexpr int TimeOutENQ = 3;
constexpr int TimeOutLongOp = 180;
// An answer that ends in ETX before its length field says it should stands as
// it came after this much silence (ms); one cut before its result code fails.
constexpr Millis kEarlyEtxWaitMs = 2000;

class TPosTransilvania : public TPosDriver {
 public:
  // `beep` sounds the platform's default beep (read of field 0x16); may be empty.
  TPosTransilvania(MainLoop& loop, CommApi& comm, std::function<void()> beep = {});
  ~TPosTransilvania() override;
  TPosTransilvania(const TPosTransilvania&) = delete;
  TPosTransilvania& operator=(const TPosTransilvania&) = delete;

  bool OpenPort();
  void ClosePort();

  bool PosSaleByCard();
  bool VoidPosSale();
  bool RaportZilnic();
  // True when the terminal answered with a well-formed response, whatever its code.
  bool GetPosInfo();

  // Set by the caller before an operation.
  int PortSerial = 1;
  double Suma = 0;
  std::string NrBon;

  // Outcome of the last operation.
  int ErrCode = 0;
  bool EroareComunicare = false;
  std::string A103, A104, A105, A106, A107, A108, A109, A10A, A10B, A10C, A10D, A10F, A113, A114,
      A116, A117, A11B, A11C, A10E, A110;

  TBaudRate rataTransmisie = TBaudRate::br115200;
  TComPort& ComPort() { return FComPort; }

 private:
  bool InitTransmisie();
  void CloseTransmisie();
  bool WriteCommand(const std::uint8_t* Buff, int Count, bool FaraRaspuns);
  void OnComPortRxChar(TCustomComPort& sender, int count);
  // Appends what arrived to `held_` and takes every step from its front.
  void TakeArrived(const std::uint8_t* data, std::size_t n);
  // One step of the scanner; false once the wait has what it awaited.
  bool OnStep(const scan::Step& step, std::span<const std::uint8_t> bytes);
  // `frame` is the answer: Receive holds the ACK and the frame, as positioned.
  void TakeAnswer(std::span<const std::uint8_t> frame);
  void OnEarlyEtxSilence();
  bool WaitOver() const { return RaspunsPrimit || AckPrimit || AnswerCutShort; }
  void TimeOutTimer();
  void ResetTimer();
  void ResetReceive();
  bool TimeOut() const { return Timer.TimedOut(); }
  std::string GetFromReceiveAsString(int HiWord, int LoWord);
  using FieldSlot = std::pair<int, std::string*>;
  // Handshake, the request frame and its answer, EOT in every case. True when
  // the answer's first field is the result code; then `fields` are copied.
  // `long_op`: the answer wait runs 180 s and sets EroareComunicare and ErrCode.
  bool Exchange(const transilvania::Bytes& frame, bool long_op,
                std::initializer_list<FieldSlot> fields);

  MainLoop& loop_;
  std::function<void()> beep_;
  SilenceTimer Timer;
  SilenceTimer early_etx_;  // runs while an answer ended in ETX before its length's end
  TComPort FComPort;
  bool WaitForAck = false;
  bool AckPrimit = false;
  bool RaspunsPrimit = false;
  bool StopSeen = false;  // a STOP came during the handshake
  bool AnswerCutShort = false;  // an early-ETX answer stopped before its result code
  int BytesPrimiti = 0;
  TBuffer Receive{};
  TBuffer held_{};  // bytes of the line not yet taken by a step
  int held_count_ = 0;
};

}  // namespace tarvina
