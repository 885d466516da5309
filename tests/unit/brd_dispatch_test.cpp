// The BRD card sale through the server's request processing: the reply
// bytes, the slot, a STOP while idle that stops nothing, busy and STOP during the
// wait. Lines are handed in as the connection threads would; time is virtual.
#include <gtest/gtest.h>

#include <memory>

#include "platform/MainLoop.h"
#include "server/MainSrv.h"
#include "server/Packets.h"
#include "tests/support/FakeComm.h"
#include "tests/support/RecordingConnection.h"
#include "tests/support/RecordingShell.h"
#include "tests/support/VirtualServer.h"
#include "tests/unit/brd_scripted_terminal.h"

namespace tarvina {
namespace {

using namespace brdtest;

// Each reply ends with the [ENDPACHET] line. An ERROR reply carries its message on the second
// line, and kBusy is the reply a request gets while another sale is still running.
const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";
const std::string kEmptyError = "ERROR\r\n\r\n[ENDPACHET]\r\n";
const std::string kBusy = "ERROR\r\nServer ocupat. Incearca mai tarziu\r\n[ENDPACHET]\r\n";

// Expected texts must match byte for byte, including the blanks that pad a refusal reason.
std::string Error(const std::string& msg) { return "ERROR\r\n" + msg + "\r\n[ENDPACHET]\r\n"; }

// RequestLines comes from the scripted-terminal header. The port number and the amount travel as
// text.
std::vector<std::string> BrdSale(int port, const std::string& suma) {
  return RequestLines({{"Operatie", "0"}, {"TipPos", "1"}, {"PortSerial", std::to_string(port)}, {"Suma", suma}});
}

class BrdDispatchTest : public ::testing::Test, protected VirtualServer {
 protected:
  BrdDispatchTest() { comm.SetExpectWaiter(false); }

  // Each line goes to DoSynchronize in order, as a connection thread would send it. A whole sale
  // runs inside the call, so the reply is already in p.conn.bytes when Send returns.
  void Send(Peer& p, const std::vector<std::string>& lines) {
    for (const auto& l : lines) m.DoSynchronize(p.client, l);
  }
  // The timer fires after ms virtual milliseconds, from inside a running sale's wait. This is how
  // a second request reaches the server while the first is pending. The timer stays in `timers` so
  // it lives until the fixture ends.
  void At(Millis ms, std::function<void()> fn) {
    auto t = std::make_unique<Timer>(loop, ms);
    t->OnTimer = std::move(fn);
    t->SetEnabled(true);
    timers.push_back(std::move(t));
  }

  // It is built on the same fake comm as the server, and each test sets its onRequest script.
  ScriptedTerminal terminal{comm};
  std::vector<std::unique_ptr<Timer>> timers;
};

TEST_F(BrdDispatchTest, ApprovedAndRefusedSales) {
  Peer a;
  // Each pair is a delay and the bytes sent after it: the ACK at once, then the approval 300 ms
  // later.
  terminal.onRequest = {{0, {ACK}}, {300, TerminalFrame(FinalAnswer("01"))}};
  Send(a, BrdSale(2, "12.50"));
  EXPECT_EQ(a.conn.bytes, kOk);
  // "12.50" reaches the terminal as 1250 hundredths.
  EXPECT_EQ(terminal.amount, "1250");
  EXPECT_EQ(comm.Log().front(), "Open COM2:");
  EXPECT_FALSE(comm.IsOpen()) << "the line closes with the driver";
  // Once the sale is over, the server no longer holds a driver.
  EXPECT_EQ(m.aPosBRD, nullptr);

  Peer b;
  // The reason is padded to 22 characters. "CARD RESTRICTIONAT" has 18, so four blanks follow it
  // in the reply.
  ScriptedTerminal refusing(comm);
  refusing.onRequest = {{0, {ACK}}, {300, TerminalFrame(FinalAnswer("04", "CARD RESTRICTIONAT"))}};
  Send(b, BrdSale(2, "5"));
  EXPECT_EQ(b.conn.bytes, Error("Tranzactie refuzata : CARD RESTRICTIONAT    "));
}

TEST_F(BrdDispatchTest, MissingPortAndSilentTerminal) {
  Peer a, b;
  terminal.onRequest.clear();
  // The first sale uses up both failing opens. The second one opens COM4 and, with no script,
  // hears nothing.
  comm.FailNext("Open", 2);
  Send(a, BrdSale(4, "1"));
  EXPECT_EQ(a.conn.bytes, Error("Eroare de comunicatie seriala.  Nu pot deschide portul COM4"));
  const Millis t0 = clock.NowMs();
  Send(b, BrdSale(4, "1"));
  EXPECT_EQ(b.conn.bytes, Error("Eroare de comunicatie seriala.  Nu primesc nici un mesaj de la POS "));
  // 1100 ms is the 100 ms pause after the request plus at least one second of silence.
  EXPECT_GE(clock.NowMs() - t0, 1100);
  EXPECT_LE(clock.NowMs() - t0, 2101);
}

TEST_F(BrdDispatchTest, StopWhileIdleLeavesTheNextSaleAlone) {
  Peer a, b;
  // With no sale running, a STOP only leaves this line in the shell log.
  Send(a, {"STOP", "[ENDPACHET]"});
  EXPECT_EQ(shell.log.back(), "Inchidere fortata");
  terminal.onRequest = {{0, Cat({{ACK}, TerminalFrame(FinalAnswer("01"))})}};
  Send(b, BrdSale(1, "1"));
  EXPECT_EQ(b.conn.bytes, kOk);
  // The request frame and a single ACK show that the earlier STOP left nothing that would cut this
  // sale short.
  EXPECT_EQ(comm.Written(), Cat({SaleFrame("100"), {ACK}})) << "the answer is acknowledged";
}

TEST_F(BrdDispatchTest, BusyThenStopWhileTheTerminalHasAcknowledged) {
  Peer a, b, c;
  // At 60 s into a's wait, b is turned away at once, and the server still holds a's driver.
  At(60000, [&] {
    Send(b, BrdSale(1, "3"));
    EXPECT_EQ(b.conn.bytes, kBusy);
    EXPECT_NE(m.aPosBRD, nullptr);
  });
  // The STOP itself gets no reply bytes, as the check below shows.
  At(120000, [&] { Send(c, {"STOP", "[ENDPACHET]"}); });
  Send(a, BrdSale(1, "1"));
  // A sale ended by the STOP replies with an ERROR whose message line is empty.
  EXPECT_EQ(a.conn.bytes, kEmptyError);
  EXPECT_EQ(c.conn.bytes, "");
  // The wait loop sees the stop flag on its next pass, one virtual millisecond later.
  EXPECT_EQ(clock.NowMs(), 120000 + 1) << "ended at the pass after the stop";
  EXPECT_EQ(m.aPosBRD, nullptr);
  EXPECT_EQ(comm.Written(), SaleFrame("100")) << "the busy request never reached the line";
}

}  // namespace
}  // namespace tarvina
