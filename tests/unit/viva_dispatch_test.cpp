// Viva Wallet sale and void through TEmain's dispatch, with the terminal
// played by the fake TCP client in virtual time: the identifiers made from
// SessionID, the exact reply texts, the slot and the connection's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/MainSrv.h"
#include "server/Packets.h"
#include "terminals/VivaWalletIntf/VivaFrames.h"
#include "tests/support/FakeTcpClient.h"
#include "tests/support/RecordingConnection.h"
#include "tests/support/VirtualServer.h"

namespace tarvina {
namespace {

using BytesConnection = RecordingConnection;

// kOk is the complete success reply: two lines, each ending in CRLF. Error puts a message between
// an ERROR line and the same end marker, so Error("x") is "ERROR\r\nx\r\n[ENDPACHET]\r\n". An
// empty message still leaves its own empty line.
const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";
std::string Error(const std::string& msg) { return "ERROR\r\n" + msg + "\r\n[ENDPACHET]\r\n"; }

// A reply approving (result "00") or refusing with text, in the terminal's form.
std::string Reply(const std::string& result, const std::string& text) {
  // Split on "|", with the length field in front as field 0, the body gives 123456, 210 and 00 as
  // fields 1 to 3, the result as field 4 and the text as field 5. Reply("00", "APROBAT") has a
  // 25-character body.
  const std::string body = "|123456|210|00|" + result + "|" + text;
  return viva::LengthField(body.size()) + body;
}

// Every TCP client the server makes is played by term. By default term greets READY 200 ms after
// connecting and answers any write 1500 ms later with an approval. Tests override these scripts
// where they need to.
class VivaDispatch : public ::testing::Test, protected VirtualServer {
 protected:
  VivaDispatch() {
    services.tcp = FakeTcpFactory(term);
    term->on_connect = {{200, "READY"}};
    term->on_write = {{1500, Reply("00", "APROBAT")}};
  }

  // Feeds the request's lines to DoSynchronize in order, through one client whose context records
  // its output. It returns every byte written back, which is the whole reply text.
  std::string Run(const std::vector<std::pair<std::string, std::string>>& keys) {
    TPosClient client;
    BytesConnection conn;
    client.FContext = &conn;
    for (const auto& line : RequestLines(keys)) m.DoSynchronize(client, line);
    return conn.bytes;
  }
  std::string Sale(const std::string& session, const std::string& suma = "12.34") {
    return Run({{"Operatie", "0"}, {"TipPos", "7"}, {"PortSerial", "1"}, {"Suma", suma},
                {"SessionID", session}, {"IPPosViva", "pos.shop.lan"}});
  }
  // A void names the receipt in NrBon and sends no SessionID.
  std::string Void(const std::string& nrbon) {
    return Run({{"Operatie", "2"}, {"TipPos", "7"}, {"PortSerial", "1"}, {"Suma", "12.34"}, {"NrBon", nrbon},
                {"IPPosViva", "10.1.2.3"}});
  }

  // Built on the fixture's virtual clock, so the terminal's scripted delays pass in the same time
  // the driver waits in.
  std::shared_ptr<FakeTcpTerminal> term = std::make_shared<FakeTcpTerminal>(clock);
};

// Padding goes on the left up to the width, in front of any minus sign. A longer number comes out
// whole, so the int64 minimum keeps all 20 characters.
TEST(ZString64, FillsOnTheLeftAndNeverCuts) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(ZString64(42, 6, '0'), "000042");
  EXPECT_EQ(ZString64(42, 32, '0'), std::string(30, '0') + "42");
  EXPECT_EQ(ZString64(1234567, 6, '0'), "1234567");
  EXPECT_EQ(ZString64(-12, 6, '0'), "000-12");
  EXPECT_EQ(ZString64(0, 3, '*'), "**0");
  EXPECT_EQ(ZString64(min, 6, '0'), "-9223372036854775808");
}

TEST_F(VivaDispatch, SaleIdentifiersComeFromSessionID) {
  struct Case {
    std::string session, aSessionID, aTransactionID;
  };
  // SessionID gives a 6-character session and a 32-character transaction id. The session is the
  // last six digits of a longer number, and the transaction id is padded with zeros. Text that is
  // no number, such as "abc", is expected to count as 0.
  const std::vector<Case> cases = {
      {"42", "000042", std::string(30, '0') + "42"},
      {"1234567", "234567", std::string(25, '0') + "1234567"},
      {"-12", "000-12", std::string(29, '0') + "-12"},
      {"abc", "000000", std::string(32, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    // Cleared for each case so that writes[0] is this case's request.
    term->writes.clear();
    EXPECT_EQ(Sale(c.session), kOk);
    ASSERT_EQ(term->writes.size(), 1u);
    // 63 counts what follows the length field: "|" and the 6-character session, "|200|00|" (8),
    // the 32-character id, "|12.34" (6), "|0000" (5) and "|||||" (5).
    EXPECT_EQ(term->writes[0], "0063|" + c.aSessionID + "|200|00|" + c.aTransactionID + "|12.34|0000|||||");
    EXPECT_EQ(term->connects.back().host, "pos.shop.lan");
  }
}

TEST_F(VivaDispatch, OutcomesGiveTheirMessages) {
  struct Case {
    const char* what;
    bool sale;
    std::string connect_error;
    std::vector<FakeTcpArrival> greeting, reply;
    bool ok;
    std::string message;  // of the error reply, and the request's log line
  };
  const std::vector<FakeTcpArrival> hello = {{200, "READY"}};
  const std::vector<Case> cases = {
      {"sale, connection refused", true, "Conexiune refuzata de pos.shop.lan:8080", hello, {}, false,
       "Operatie esuata :   Conexiune refuzata de pos.shop.lan:8080"},
      {"sale, no greeting", true, "", {}, {}, false, "Operatie esuata :   "},
      {"sale refused", true, "", hello, {{1200, Reply("51", "Fonduri insuficiente")}}, false,
       "Operatie esuata :   Fonduri insuficiente"},
      {"sale, no reply", true, "", hello, {}, false, "Operatie esuata :   "},
      {"void, connection refused", false, "Conexiune refuzata de 10.1.2.3:8080", hello, {}, false,
       "Eroare conectare la POS \r\rConexiune refuzata de 10.1.2.3:8080"},
      {"void refused", false, "", hello, {{1200, Reply("12", "Tranzactie inexistenta")}}, false,
       "Operatia de anulare nu a reusit \r\rTranzactie inexistenta"},
      {"void approved", false, "", hello, {{1200, Reply("00", "")}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three script settings are set in every case, so nothing carries over from the previous
    // one.
    term->connect_error = c.connect_error;
    term->on_connect = c.greeting;
    term->on_write = c.reply;
    EXPECT_EQ(c.sale ? Sale("1") : Void("57"), c.ok ? kOk : Error(c.message));
    // The error text is also the request's last log line; the approved void logs an empty one.
    EXPECT_EQ(shell.log.back(), c.message);
  }
}

TEST_F(VivaDispatch, SaleDriverSitsInItsSlotAndItsConnectionClosesWithTheRequest) {
  std::vector<bool> in_slot;
  // on_write_seen runs when the terminal receives a request, so in_slot records whether
  // aPosVivaWallet is set while each request is in flight. It is set during the sale and empty
  // during the void.
  term->on_write_seen = [&](const std::string&) { in_slot.push_back(m.aPosVivaWallet != nullptr); };
  EXPECT_EQ(Sale("7"), kOk);
  EXPECT_EQ(Void("7"), kOk);
  EXPECT_EQ(in_slot, (std::vector<bool>{true, false}));
  EXPECT_EQ(m.aPosVivaWallet, nullptr);
  // Both connections end with their requests, and no client object outlives them.
  EXPECT_EQ(term->disconnects, 2);
  EXPECT_EQ(term->clients_alive, 0);
}

TEST_F(VivaDispatch, FailedWriteBecomesTheErrorReplyAndFreesTheSlot) {
  term->write_error = "Eroare la scrierea catre POS: conexiune intrerupta";
  EXPECT_EQ(Sale("7"), Error("Eroare la scrierea catre POS: conexiune intrerupta"));
  EXPECT_EQ(m.aPosVivaWallet, nullptr);
  EXPECT_EQ(term->clients_alive, 0);
  // write_error stays set, so the void fails with the same text.
  EXPECT_EQ(Void("7"), Error("Eroare la scrierea catre POS: conexiune intrerupta"));
}

}  // namespace
}  // namespace tarvina
