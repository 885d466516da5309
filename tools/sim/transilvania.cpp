// tarvina-sim transilvania: plays a Banca Transilvania terminal on the far side
// of a virtual serial line, with the frames of terminals/PosTransilvania.
#include <algorithm>
#include <chrono>
#include <span>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "platform/VirtualSerial.h"
#include "serial/FrameScan.h"
#include "terminals/PosTransilvania/TransilvaniaFrames.h"
#include "tools/sim/SimKind.h"
#include "tools/sim/SimOptions.h"

namespace tarvina::sim {
namespace {

using namespace tarvina::transilvania;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Each scenario changes one step of the exchange. NoEnqAck leaves ENQ unanswered and NakEnq
// answers it with NAK. AckSilent sends only the ACK for a request. BadFirst answers with field
// 0x00 holding a single zero byte. Refuse puts the --result code into the response. Chunks writes
// the answer in pieces.
enum class Scenario { Approve, Refuse, Chunks, NoEnqAck, NakEnq, AckSilent, BadFirst };

struct Options {
  Scenario scenario = Scenario::Approve;
  // Sent as the response code only under Refuse; every other scenario sends 0.
  int code = 5;
  // Values of fields 0x07 and 0x08 in every answer; FromCommandLine picks their defaults by
  // scenario.
  std::string a107, a108;
  // Bytes per write under Chunks, with pause_ms between writes.
  int chunk = 7;
  int pause_ms = 200;
  int delay_ms = 0;
  // When positive, the ACK and the answer go out as one byte stream split after stall_at bytes,
  // with stall_ms of silence at the split.
  long stall_at = 0;  // 0: no stall
  int stall_ms = 2500;
  bool trace = false;
};

// An unknown name throws; main catches it around the kind's run and exits with status 1.
Scenario ScenarioNamed(const std::string& s) {
  const std::pair<const char*, Scenario> names[] = {
      {"approve", Scenario::Approve},      {"refuse", Scenario::Refuse},
      {"chunks", Scenario::Chunks},        {"no-enq-ack", Scenario::NoEnqAck},
      {"nak-enq", Scenario::NakEnq},       {"ack-silent", Scenario::AckSilent},
      {"bad-first", Scenario::BadFirst}};
  for (auto [name, sc] : names)
    if (s == name) return sc;
  throw std::logic_error("no scenario " + s);
}

Options FromCommandLine(const SimOptions& t) {
  Options o;
  o.scenario = ScenarioNamed(t.Text("--scenario"));
  o.code = static_cast<int>(t.Number("--result"));
  const bool refuse = o.scenario == Scenario::Refuse;
  // An option that was given wins; otherwise Refuse gets "51", and every other scenario gets "00".
  // The same holds for a108.
  o.a107 = t.Given("--a107") ? t.Text("--a107") : refuse ? "51" : "00";
  o.a108 = t.Given("--a108") ? t.Text("--a108") : refuse ? "FONDURI INSUFICIENTE" : "APROBAT";
  o.chunk = static_cast<int>(t.Number("--chunk"));
  o.pause_ms = static_cast<int>(t.Number("--pause"));
  o.delay_ms = static_cast<int>(t.Number("--delay"));
  if (t.Given("--stall-at")) o.stall_at = t.Number("--stall-at");
  o.stall_ms = static_cast<int>(t.Number("--stall-ms"));
  return o;
}

class Terminal {
 public:
  Terminal(VirtualSerialLine& line, const Options& o) : line_(line), o_(o) {}

  // Never returns; the process ends by signal or hang-up. A read timeout just loops. Bytes of a
  // frame not yet complete stay in pending_ past the erase below, and the next read completes
  // them.
  int Run() {
    for (;;) {
      const Bytes got = line_.Read(1000);
      if (got.empty()) continue;
      Trace(false, got);
      pending_.insert(pending_.end(), got.begin(), got.end());
      // The PC's frames as the driver reads the terminal's: the same scanner.
      const std::size_t taken =
          scan::TakeSteps(std::span<const std::uint8_t>(pending_), &Next,
                          [this](const scan::Step& step, std::span<const std::uint8_t> bytes) {
                            OnStep(step, Bytes(bytes.begin(), bytes.end()));
                            return true;
                          });
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(taken));
    }
  }

 private:
  // Writes to standard error with milliseconds since construction, so the gaps between PC and
  // terminal bytes can be read. Format's first argument is true for bytes from the PC.
  void Trace(bool out, const Bytes& b) {
    if (!o_.trace) return;
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start_).count();
    std::fprintf(stderr, "[%10.3f] %s\n", ms, WireTrace::Format(!out, b.data(), b.size()).c_str());
  }

  void Send(const Bytes& b) {
    Trace(true, b);
    // Stamped before the write: the PC may answer before this process runs again.
    last_answer_byte_ = SteadyClock::now();
    line_.Write(b);
  }

  // Only ENQ and EOT among control bytes get an answer. A frame that fails to parse, has a bad CRC
  // or bad fields, or has no fields at all is answered with NAK and is never treated as a request.
  void OnStep(const scan::Step& step, const Bytes& bytes) {
    if (step.what == scan::What::Control) {
      if (step.control == ENQ) OnEnq();
      if (step.control == EOT) OnEot();
      return;  // anything else between frames is ignored
    }
    if (step.what != scan::What::Frame) return;
    std::size_t used = 0;
    const auto frame = ParseFrame(bytes, used);
    if (!frame || !frame->crc_ok || !frame->fields_ok || frame->fields.empty()) {
      Send({NAK});
      return;
    }
    OnRequest(*frame);
  }

  void OnEnq() {
    if (o_.scenario == Scenario::NoEnqAck) return;
    Send({o_.scenario == Scenario::NakEnq ? NAK : ACK});
  }

  // Reports the time since the last Send call, which for a split answer is the start of its final
  // write. Resetting answered_ makes an EOT with no request before it print plain "EOT".
  void OnEot() {
    // On standard output, beside the ready line, for tests and figures.
    if (answered_)
      std::printf("EOT %.3f ms after the last answer byte\n",
                  std::chrono::duration<double, std::milli>(SteadyClock::now() - last_answer_byte_).count());
    else
      std::printf("EOT\n");
    std::fflush(stdout);
    answered_ = false;
  }

  void OnRequest(const ParsedFrame& request) {
    // The operation is the first byte of the first field's value when that field is 0x00; anything
    // else gives op 0 and a bare answer.
    const std::uint8_t op = request.fields[0].id == 0x00 && !request.fields[0].value.empty()
                                ? static_cast<std::uint8_t>(request.fields[0].value[0])
                                : 0;
    const Bytes frame = AnswerFrame(op);
    // In this path the delay comes before the ACK, not after it. For example, with stall_at 3 and
    // a 20-byte frame, the 21 bytes go out as 3 bytes, a stall, then 18 bytes. With stall_at 21 or
    // more, everything is sent before the stall.
    if (o_.stall_at > 0 && o_.scenario != Scenario::AckSilent) {
      // The ACK and the answer as one write that stops for a while.
      Bytes all{ACK};
      all.insert(all.end(), frame.begin(), frame.end());
      const std::size_t cut = std::min(all.size(), static_cast<std::size_t>(o_.stall_at));
      if (o_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
      Send(Bytes(all.begin(), all.begin() + static_cast<long>(cut)));
      std::this_thread::sleep_for(std::chrono::milliseconds(o_.stall_ms));
      if (cut < all.size()) Send(Bytes(all.begin() + static_cast<long>(cut), all.end()));
      answered_ = true;
      return;
    }
    Send({ACK});
    if (o_.scenario == Scenario::AckSilent) return;
    if (o_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.delay_ms));
    if (o_.scenario == Scenario::Chunks) {
      // For example, with chunk 7 a 20-byte frame goes out as 7, 7 and 6 bytes, with pause_ms
      // before the second and third pieces.
      for (std::size_t i = 0; i < frame.size(); i += static_cast<std::size_t>(o_.chunk)) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.pause_ms));
        const std::size_t end = std::min(frame.size(), i + static_cast<std::size_t>(o_.chunk));
        Send(Bytes(frame.begin() + i, frame.begin() + end));
      }
    } else {
      Send(frame);
    }
    answered_ = true;
  }

  Bytes AnswerFrame(std::uint8_t op) const {
    // BadFirst ignores both the operation and the scenario's code.
    if (o_.scenario == Scenario::BadFirst)
      return BuildFrame(kTagResponse, {{0x07, o_.a107}, {0x00, std::string(1, '\0')}});
    const std::uint8_t code = o_.scenario == Scenario::Refuse ? static_cast<std::uint8_t>(o_.code) : 0;
    std::vector<Field> fields{{0x07, o_.a107}, {0x08, o_.a108}};
    // Sales and daily reports get fixed extra fields; any other operation gets only fields 0x07
    // and 0x08.
    if (op == kOpSale)
      fields.insert(fields.end(), {{0x03, "000000001234"}, {0x04, "123456"}, {0x05, "ABC123"},
                                   {0x06, "000042"}, {0x0D, "************1234"}});
    else if (op == kOpDailyReport)
      fields.insert(fields.end(), {{0x03, "000000000000"}, {0x0E, "0001"}, {0x10, "0"}});
    return ResponseFrame(code, fields);
  }

  VirtualSerialLine& line_;
  const Options& o_;
  Bytes pending_;
  // Set once an answer is out; OnEot reads it and clears it.
  bool answered_ = false;
  SteadyClock::time_point start_ = SteadyClock::now();
  // Stamped by every Send, including ACK and NAK for ENQ.
  SteadyClock::time_point last_answer_byte_ = SteadyClock::now();
};

int RunTransilvania(SimContext& ctx) {
  // The options are read here, inside the kind's run, so a bad scenario name fails before anything
  // touches the line.
  Options o = FromCommandLine(*ctx.options);
  o.trace = ctx.trace;
  ctx.line->SetTrace(false);  // our own trace carries time stamps
  Terminal terminal(*ctx.line, o);
  return terminal.Run();
}

// Runs at static initialisation, so main can find this kind by the name "transilvania".
[[maybe_unused]] const bool registered = RegisterSimKind({"transilvania", &RunTransilvania});

}  // namespace
}  // namespace tarvina::sim
