// tarvina-sim verifone: plays a Verifone terminal on the far side of a virtual
// serial line. It answers log-ins, then sales and voids with zero or more
// intermediate messages and a final answer, checks every ACK and EOT the host
// owes it, and reports what it saw on standard output, one event a line. It
// reads the host's bytes with the driver's own scanner.
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/VirtualSerial.h"
#include "terminals/PosVerifoneIntf/VerifoneFrames.h"
#include "tools/sim/SimKind.h"
#include "tools/sim/SimOptions.h"

namespace tarvina::sim {
namespace {

using namespace tarvina::verifone;
namespace scan = tarvina::scan;

struct Options {
  std::uint8_t login_answer = kLogInOk;
  int intermediate = 0;
  Bytes final_answer{kFinalAnswer, kApproved};
  bool eot_enq_together = false;
  bool enq_with_ack = false;
  bool fast = false;
  Bytes answer_data;
  bool frame_eot = false;
  bool nak = false;
  std::set<std::string> silent;
  int login_delay_ms = 0;
  int answer_delay_ms = 0;
  int gap_ms = 20;
  int reply_timeout_ms = 3000;
  bool timing = false;
};

std::string Hex(const Bytes& b) {
  std::string s;
  static const char kHex[] = "0123456789ABCDEF";
  for (std::uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += kHex[x >> 4];
    s += kHex[x & 0x0F];
  }
  return s;
}

void Event(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void Pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class Terminal {
 public:
  Terminal(VirtualSerialLine& line, Options options) : line_(line), o_(std::move(options)) {}

  [[noreturn]] void Run() {
    for (;;) ServeOne();
  }

 private:
  // One host turn and the terminal's answer to it.
  void ServeOne() {
    owed_acks_ = 0;
    std::optional<Piece> first;
    while (!(first = NextPiece(1000))) {
    }
    if (first->what != scan::What::Control || first->bytes[0] != ENQ) {
      Event("host stray " + Hex(first->bytes));
      return;
    }
    Event("host ENQ");
    // A sale or void always follows a successful log-in; anything else starts with one.
    const std::string phase = after_login_ ? "sale" : "login";
    after_login_ = false;
    if (Silent(phase + "-ack-enq")) return;
    Send({ACK});

    const std::optional<Bytes> frame = ReadFrame();
    if (!frame) return Error("no frame after ACK to ENQ");
    const Bytes payload = FramePayload(frame->data(), frame->size());
    if (Crc(payload.data(), payload.size()) != frame->back()) Error("bad check byte in " + Hex(*frame));
    if (payload.size() < 3 || payload[0] != ACK) return Error("unknown host frame " + Hex(*frame));
    const std::uint8_t function = payload[1];
    const std::string data(payload.begin() + 3, payload.end());
    if (payload[2] != data.size()) Error("data length byte " + Hex({payload[2]}) + " for " + std::to_string(data.size()));
    const bool transaction = function == kFnSale || function == kFnVoid;
    if (function == kFnLogIn) {
      Event("host login");
    } else if (function == kFnLogOut) {
      Event("host logout");
    } else if (function == kFnSale && data.size() == 21) {
      Event("host sale " + data.substr(0, 12));
    } else if (function == kFnVoid && data.size() == 18) {
      Event("host void " + data.substr(0, 12) + " " + data.substr(12));
    } else {
      return Error("unknown host frame " + Hex(*frame));
    }
    if (transaction && o_.nak) {
      Send({NAK});
      Event("sim NAK");
      return;
    }
    if (Silent(phase + "-ack-frame")) return;
    if (o_.enq_with_ack && !Silent(phase + "-enq")) {
      // Our turn follows at once: the host's EOT is not awaited first.
      Send({ACK, ENQ});
      enq_sent_ = true;
    } else {
      Send({ACK});
    }
    if (!Expect(EOT, "EOT after the host's frame")) return;

    if (function == kFnLogIn) {
      Pause(o_.login_delay_ms);
      if (Answer("login", {o_.login_answer}, true) && o_.login_answer == kLogInOk) after_login_ = true;
    } else if (function == kFnLogOut) {
      Answer("login", {kLogInOk}, true);
    } else {
      Pause(o_.answer_delay_ms);
      Bytes final_answer = o_.final_answer;
      final_answer.insert(final_answer.end(), o_.answer_data.begin(), o_.answer_data.end());
      for (int k = 0; k <= o_.intermediate; ++k) {
        const bool last = k == o_.intermediate;
        if (!Answer("sale", last ? final_answer : IntermediatePayload(k), last)) return;
        if (!last && Silent("sale-next")) return;
        if (!o_.fast) Pause(o_.gap_ms);
      }
    }
    // A fast terminal checks afterwards that each ENQ and frame of its was acknowledged.
    for (; owed_acks_ > 0; --owed_acks_)
      if (!Expect(ACK, "ACK owed to the terminal")) break;
    owed_acks_ = 0;
  }

  static Bytes IntermediatePayload(int k) {
    const std::string text = "Introduceti cardul " + std::to_string(k + 1);
    Bytes p;
    p.reserve(1 + text.size());
    p.push_back(0x01);
    for (char c : text) p.push_back(static_cast<std::uint8_t>(c));
    return p;
  }

  // One terminal turn carrying payload. Returns false where the exchange stopped.
  bool Answer(const std::string& phase, const Bytes& payload, bool last) {
    if (!enq_sent_) {
      if (Silent(phase + "-enq")) return false;
      Send({ENQ});
    }
    enq_sent_ = false;
    if (o_.fast)
      ++owed_acks_;
    else if (!Expect(ACK, "ACK to the terminal's ENQ"))
      return false;
    if (Silent(phase + "-frame")) return false;
    Bytes frame = BuildFrame(payload);
    Event("sim answer " + Hex(payload));
    // The frame and EOT in one write: the terminal does not wait for the ACK
    // before closing its turn.
    const bool eot_too = last && o_.frame_eot;
    if (eot_too) frame.push_back(EOT);
    Send(frame);
    if (o_.fast)
      ++owed_acks_;
    else if (!Expect(ACK, "ACK to the answer frame"))
      return false;
    if (eot_too) return true;
    if (Silent(phase + "-eot")) return false;
    if (!last && o_.eot_enq_together) {
      Send({EOT, ENQ});
      enq_sent_ = true;
    } else {
      Send({EOT});
    }
    return true;
  }

  bool Silent(const std::string& step) {
    if (!o_.silent.count(step)) return false;
    Event("silent " + step);
    enq_sent_ = false;
    return true;
  }

  void Error(const std::string& what) { Event("error: " + what); }

  bool Expect(std::uint8_t want, const char* what) {
    const std::optional<Piece> got = NextPiece(o_.reply_timeout_ms);
    if (!got) {
      Error(std::string("no ") + what);
      return false;
    }
    if (got->what != scan::What::Control || got->bytes[0] != want) {
      Error(std::string("expected ") + what + ", got " + Hex(got->bytes));
      return false;
    }
    std::string event = want == ACK ? "host ACK" : "host EOT";
    if (o_.timing) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - last_send_);
      event += " after " + std::to_string(us.count()) + " us";
    }
    Event(event);
    return true;
  }

  // One step of what the host sent: a control byte, a frame, or bytes that
  // are neither. A frame whose check byte matches nowhere is taken as it came
  // once the host has been quiet for the time limit (and then reported).
  struct Piece {
    scan::What what;
    Bytes bytes;
  };
  std::optional<Piece> NextPiece(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      scan::Step step = Next(held_, scan::Place::Front);
      if (step.what == scan::What::NeedMore) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          const Bytes in = line_.Read(static_cast<int>(left.count()));
          held_.insert(held_.end(), in.begin(), in.end());
          continue;
        }
        step = NextSettled(held_, scan::Place::Front);
        if (step.what == scan::What::NeedMore) return std::nullopt;
      }
      Piece piece{step.what, Bytes(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(step.length))};
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(step.length));
      return piece;
    }
  }

  std::optional<Bytes> ReadFrame() {
    std::optional<Piece> piece = NextPiece(o_.reply_timeout_ms);
    if (!piece || piece->what != scan::What::Frame) return std::nullopt;
    return std::move(piece->bytes);
  }

  void Send(const Bytes& bytes) {
    line_.Write(bytes);
    last_send_ = std::chrono::steady_clock::now();
  }

  VirtualSerialLine& line_;
  Options o_;
  Bytes held_;  // what the host sent and no step has taken yet
  int owed_acks_ = 0;
  bool after_login_ = false;
  bool enq_sent_ = false;
  std::chrono::steady_clock::time_point last_send_;
};

int Run(SimContext& ctx) {
  const SimOptions& t = *ctx.options;
  Options o;
  o.login_answer = static_cast<std::uint8_t>(t.Number("--login-answer"));
  o.intermediate = static_cast<int>(t.Number("--intermediate"));
  const std::string& final_answer = t.Text("--result");
  if (final_answer == "declined")
    o.final_answer = {kFinalAnswer, 0x00};
  else if (final_answer == "failed")
    o.final_answer = {kFinalFailure};
  o.eot_enq_together = t.Text("--eot-enq") == "together";
  o.enq_with_ack = t.Flag("--enq-with-ack");
  o.fast = t.Flag("--fast");
  o.answer_data = t.Bytes("--answer-data");
  o.frame_eot = t.Flag("--frame-eot");
  o.nak = t.Flag("--nak");
  for (const auto& step : t.All("--silent")) o.silent.insert(step);
  o.login_delay_ms = static_cast<int>(t.Number("--login-delay"));
  o.answer_delay_ms = static_cast<int>(t.Number("--delay"));
  o.gap_ms = static_cast<int>(t.Number("--gap"));
  o.reply_timeout_ms = static_cast<int>(t.Number("--reply-timeout"));
  o.timing = t.Flag("--timing");
  ctx.line->SetTrace(ctx.trace);
  Terminal(*ctx.line, o).Run();
}

[[maybe_unused]] const bool registered = RegisterSimKind({"verifone", &Run});

}  // namespace
}  // namespace tarvina::sim
