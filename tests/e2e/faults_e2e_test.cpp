// Faults end to end: the built `tarvina --headless` with COM1 to COM6 mapped to
// the virtual lines of `tarvina-sim` terminals, and billing clients on
// loopback TCP. A cable pulled in the middle of a sale, a client that goes
// away during its sale, and a line full of noise, flooded or trickling: each
// ends with an exact reply within a few seconds, and the server goes on.
// Every case prints how long the server took to answer ("[ figure ]" lines).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/RequestClient.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina {
namespace {

const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";
std::string Error(const std::string& msg) { return "ERROR\r\n" + msg + "\r\n[ENDPACHET]\r\n"; }
const std::string kLineLost = Error("ReadFile function failed (Error: 5)");

// A terminal kind as the tests start it: its simulator and the port it is on.
struct Terminal {
  int tip;
  const char* sim;
};
const Terminal kBrd{1, "brd"}, kTransilvania{3, "transilvania"}, kUnicredit{4, "unicredit"},
    kHypercom{5, "hypercom"}, kVerifone{6, "verifone"};

std::string Sale(const Terminal& t) {
  RequestFields f;
  f.Operatie = "0";
  f.TipPos = std::to_string(t.tip);
  f.PortSerial = std::to_string(t.tip);
  f.Suma = "12.34";
  return RequestBytes(f);
}

std::string Printable(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class FaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stem_ = "/tmp/tarvina-faults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    config_ = stem_ + ".ini";
    std::ofstream ini(config_);
    ini << "[Serial]\r\n";
    for (int com = 1; com <= 6; ++com) ini << "COM" << com << "=" << Link(com) << "\r\n";
  }
  void TearDown() override {
    for (auto& s : sims_) Stop(s);
    Stop(server_);
    ::unlink(config_.c_str());
  }
  static void Stop(std::unique_ptr<ServerProcess>& p) {
    if (!p) return;
    p->Signal(SIGTERM);
    p->Wait();
    p.reset();
  }
  std::string Link(int com) const { return stem_ + "-com" + std::to_string(com) + ".tty"; }

  // A simulator for `t` on its port's link (replacing one that ran there).
  ServerProcess& StartSim(const Terminal& t, std::vector<std::string> args) {
    auto& sim = sims_[t.tip];
    Stop(sim);
    std::vector<std::string> all = {t.sim, "--link", Link(t.tip)};
    all.insert(all.end(), args.begin(), args.end());
    sim = std::make_unique<ServerProcess>();
    sim->Start(BinPath("tarvina-sim"), all);
    EXPECT_GE(sim->WaitForLine("ready " + Link(t.tip)), 0) << t.sim << " did not start";
    return *sim;
  }
  void StartServer() {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->StartServer(BinPath("tarvina"), {"--config", config_})) << "the server did not start";
  }

  // The reply to `request` and how long it took, printed as a figure.
  std::string Timed(const std::string& what, const std::string& request, double& ms, int timeout_ms = 15000) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = RoundTripToServer(server_->port(), request, timeout_ms);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figure ] %-44s %8.1f ms  %s\n", what.c_str(), ms, Printable(reply).c_str());
    std::fflush(stdout);
    return reply;
  }

  std::string stem_, config_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServerProcess> sims_[7];
};

// The cable is pulled while the terminal works on the sale: its simulator
// closes the line and its link vanishes. The sale ends at once with the
// port's read error instead of waiting out the protocol's time-out (two to
// four minutes), and once a terminal is on the line again the next sale on
// that port is approved.
TEST_F(FaultsE2E, CablePulledInTheMiddleOfASale) {
  struct Case {
    Terminal t;
    std::vector<std::string> busy;  // keeps the terminal working on the sale
    std::string reply;
  };
  const std::vector<Case> cases = {
      {kBrd, {"--silent-after-ack"}, kLineLost},
      {kTransilvania, {"--scenario", "ack-silent"}, kLineLost},
      {kUnicredit, {"--scenario", "ack-only"}, kLineLost},
      {kHypercom, {"--scenario", "no-result"}, kLineLost},
      {kVerifone, {"--silent", "sale-enq"}, kLineLost},
  };
  // The pull comes this long after the server's first byte to the terminal.
  constexpr int kPullMs = 1000;
  StartServer();
  for (const auto& c : cases) {
    std::vector<std::string> args = c.busy;
    args.insert(args.end(), {"--hangup-ms", std::to_string(kPullMs)});
    ServerProcess& sim = StartSim(c.t, args);
    double ms = 0;
    EXPECT_EQ(Timed(std::string("cable pulled mid-sale, ") + c.t.sim, Sale(c.t), ms), c.reply) << c.t.sim;
    EXPECT_GE(sim.WaitForLine("hangup", 100), 0) << c.t.sim << ": the line was not pulled";
    std::printf("[ figure ] %-44s %8.1f ms\n", (std::string("  of which after the pull, ") + c.t.sim).c_str(),
                ms - kPullMs);
    EXPECT_LT(ms, kPullMs + 1500) << c.t.sim;
    EXPECT_NE(::access(Link(c.t.tip).c_str(), F_OK), 0) << "the device path must be gone";

    StartSim(c.t, {});
    EXPECT_EQ(Timed(std::string("next sale, line back, ") + c.t.sim, Sale(c.t), ms), kOk) << c.t.sim;
  }
}

// The billing client sends its sale and closes at once: the sale runs to its
// end, the log shows the packet and the error text, and the server answers
// the next request.
TEST_F(FaultsE2E, ClientThatLeavesDuringItsSale) {
  StartSim(kUnicredit, {"--result", "TRANZACTIE REFUZATA", "--delay-ms", "300"});
  StartServer();
  {
    auto gone = ConnectToServer(server_->port());
    gone->Send(Sale(kUnicredit));
    ASSERT_GE(server_->WaitForLine("log: Suma=12.34"), 0) << "the sale did not begin";
    gone->Close();
  }
  const int logged = server_->WaitForLine("log: Operatie esuata :   TRANZACTIE REFUZATA", 5000);
  ASSERT_GE(logged, 0) << "the log lacks the error text";
  const auto lines = server_->Lines();
  bool packet = false;
  for (int i = 0; i < logged; ++i) packet = packet || lines[i].find("log: [ENDPACHET]") != std::string::npos;
  EXPECT_TRUE(packet) << "the log lacks the packet";

  double ms = 0;
  EXPECT_EQ(Timed("next request after a client left, unicredit", Sale(kUnicredit), ms),
            Error("Operatie esuata :   TRANZACTIE REFUZATA\r\r"));
}

// Noise in front of the terminal's first reply (64 bytes, then 1 MiB of it)
// and a terminal whose every byte trickles 20 ms after the last: each kind
// ends by its own rules, and nothing overruns (the suite runs under
// AddressSanitizer too).
//  - BRD keeps the last 2000 bytes it read and looks for a whole frame in
//    them: a little noise is read past; the flood holds, by chance, a frame
//    with a good check byte and no known message type, which ends the sale
//    with an empty message, as an unknown answer does.
//  - Banca Transilvania and BRD Hypercom never see the acknowledgement of
//    their ENQ behind the noise, ask again after 3 s and are approved.
//  - UniCredit and Verifone skip what begins no frame (a Verifone control
//    byte in the noise is taken only by a wait that is for it) and are
//    approved.
//  - A trickling terminal is simply slow: every kind is approved.
TEST_F(FaultsE2E, NoiseFloodAndTrickleOnTheLine) {
  struct Case {
    Terminal t;
    std::vector<std::string> fault;
    std::string reply;
    double max_ms;
  };
  const std::string kFlood = std::to_string(1 << 20);
  const std::string kEmpty = Error("");
  const std::vector<Case> cases = {
      {kBrd, {"--noise", "64"}, kOk, 2000},
      {kBrd, {"--noise", kFlood}, kEmpty, 2000},
      {kBrd, {"--byte-gap-ms", "20"}, kOk, 3000},
      {kTransilvania, {"--noise", "64"}, kOk, 5000},
      {kTransilvania, {"--noise", kFlood}, kOk, 8000},
      {kTransilvania, {"--byte-gap-ms", "20"}, kOk, 3000},
      {kUnicredit, {"--noise", "64"}, kOk, 3000},
      {kUnicredit, {"--noise", kFlood}, kOk, 8000},
      {kUnicredit, {"--byte-gap-ms", "20"}, kOk, 3000},
      {kHypercom, {"--noise", "64"}, kOk, 5000},
      {kHypercom, {"--noise", kFlood}, kOk, 8000},
      {kHypercom, {"--byte-gap-ms", "20"}, kOk, 3000},
      {kVerifone, {"--noise", "64"}, kOk, 3000},
      {kVerifone, {"--noise", kFlood}, kOk, 5000},
      {kVerifone, {"--byte-gap-ms", "20"}, kOk, 3000},
  };
  StartServer();
  for (const auto& c : cases) {
    StartSim(c.t, c.fault);
    double ms = 0;
    std::string what = c.t.sim;
    for (const auto& a : c.fault) what += " " + a;
    EXPECT_EQ(Timed(what, Sale(c.t), ms), c.reply) << what;
    EXPECT_LT(ms, c.max_ms) << what;
  }
  // The server is still there for a clean line.
  StartSim(kUnicredit, {});
  double ms = 0;
  EXPECT_EQ(Timed("clean line afterwards, unicredit", Sale(kUnicredit), ms), kOk);
}

}  // namespace
}  // namespace tarvina
