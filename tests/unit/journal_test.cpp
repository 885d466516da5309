// The operation journal: its line format and escaping, reading it back, a
// file that cannot be written, and what the server journals (operations only,
// not busy replies or stops) with the delivery of each reply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/Config.h"
#include "server/Journal.h"
#include "server/MainSrv.h"
#include "server/Packets.h"
#include "server/TestKind.h"
#include "tests/support/RecordingConnection.h"
#include "tests/support/VirtualServer.h"

namespace tarvina {
namespace {

// A file name of this process's own: other test runs may share the directory.
std::string Scratch(const std::string& name) {
  return ::testing::TempDir() + name + "_" + std::to_string(::getpid());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(JournalFormat, EscapesEverythingThatCouldBreakALine) {
  const struct {
    std::string raw, escaped;
  } cases[] = {
      {"12,50", "12,50"},
      {"a\tb", "a\\tb"},
      {"two\r\nlines", "two\\r\\nlines"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"\xef\xbf\xbd", "\\xEF\\xBF\\xBD"},  // what a byte above 0x7F became on the way in
      {"\\x41", "\\\\x41"},                 // looks like an escape, is not one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(JournalEscape(c.raw), c.escaped);
    EXPECT_EQ(JournalUnescape(c.escaped), c.raw);
  }
  // Every byte value survives the round trip and never yields a separator.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string e = JournalEscape(all);
  EXPECT_EQ(e.find_first_of("\t\r\n"), std::string::npos);
  EXPECT_EQ(JournalUnescape(e), all);
}

TEST(JournalFormat, EachRecordIsSealedByTheCrcOfItsLine) {
  // The CRCs as zlib's crc32 gives them for the text before the last tab.
  JournalRecord r{"2026-12-11T17:30:00.123+0200", "10.0.0.5", "0", "4", "4", "12.50", "5\t7", false, ""};
  EXPECT_EQ(JournalOpLine(3, r),
            "op\t3\t2026-12-11T17:30:00.123+0200\t10.0.0.5\t0\t4\t4\t12.50\t5\\t7\t954c282a\n");
  EXPECT_EQ(JournalStartLine({"2026-12-11T17:30:00.123+0200", "4242", "1.0.0"}),
            "start\t2026-12-11T17:30:00.123+0200\t4242\t1.0.0\tf96ba373\n");
  EXPECT_EQ(JournalOutcomeLine(3, true, "ignored"), "outcome\t3\tPROCESAREOK\t70649437\n");
  EXPECT_EQ(JournalOutcomeLine(4, false, "FONDURI\nINSUFICIENTE"),
            "outcome\t4\tERROR\tFONDURI\\nINSUFICIENTE\t6594b35f\n");
  EXPECT_EQ(JournalDeliveryLine(4, false), "reply\t4\tnot delivered\t10dd645e\n");
  EXPECT_EQ(JournalDeliveryLine(5, true), "reply\t5\tdelivered\t1ac829ee\n");
  // The time is local, to the millisecond, with its offset.
  const std::string t = JournalTimeNow();
  ASSERT_EQ(t.size(), 28u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  EXPECT_TRUE(t[23] == '+' || t[23] == '-') << t;
}

std::vector<std::string> Shown(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> shown;
  for (const auto& e : ReadJournal(in)) shown.push_back(FormatJournalEntry(e));
  return shown;
}

TEST(JournalRead, FilesOfTheEarlierFormatStillRead) {
  const std::string text =
      "op\t1\tT1\t10.0.0.5\t0\t4\t4\t12.50\t57\tPROCESAREOK\n"
      "op\t2\tT2\t::1\t1\t3\t3\t\t\tERROR\tNu pot deschide\\tCOM3\n"
      "reply\t1\tdelivered\n"
      "reply\t2\tnot delivered\n"
      // The server started again: its numbers started again.
      "op\t1\tT3\t10.0.0.6\t9\t-1\t0\tx\t\tERROR\tParametrul \"Operatie\" este eronat (9)\n"
      "reply\t9\tdelivered\n"
      "op\t2\tT4\t10.0.0.6\t2\t7\t1\t5\t8\tPROCESAREOK\n"
      "reply\t2\tdelivered\n"
      "reply\t2\tnot delivered\n";  // a second reply line for one operation is ignored
  EXPECT_EQ(Shown(text), (std::vector<std::string>{
                             "#1 T1 10.0.0.5 sale unicredit COM4 Suma=12.50 NrBon=57: PROCESAREOK, delivered",
                             "#2 T2 ::1 settle transilvania COM3: ERROR \"Nu pot deschide\\tCOM3\", not delivered",
                             "#1 T3 10.0.0.6 Operatie=9 TipPos=-1 COM0 Suma=x: ERROR "
                             "\"Parametrul \"Operatie\" este eronat (9)\", delivery unknown",
                             "#2 T4 10.0.0.6 void viva COM1 Suma=5 NrBon=8: PROCESAREOK, delivered",
                         }));
}

JournalRecord Sale(const std::string& time, const std::string& suma) {
  return {time, "10.0.0.5", "0", "4", "4", suma, "", false, ""};
}

TEST(JournalRead, OperationsWithoutAnOutcomeSayWhy) {
  const std::string text =
      // An earlier version's lines, then this version's runs.
      "op\t1\tT0\t10.0.0.5\t0\t4\t4\t1\t\tPROCESAREOK\n" + JournalStartLine({"S1", "100", "1.0.0"}) +
      JournalOpLine(2, Sale("T1", "1")) + JournalOutcomeLine(2, false, "Eroare\r") + JournalDeliveryLine(2, true) +
      JournalOpLine(3, Sale("T2", "2")) +  // the disk was full for its outcome
      JournalOpLine(4, Sale("T3", "3")) + JournalOutcomeLine(4, true, "") +
      JournalOpLine(5, Sale("T4", "4")) +  // killed during the sale
      // Log rotation: the same run's start line again.
      JournalStartLine({"S1", "100", "1.0.0"}) + JournalStartLine({"S2", "200", "1.0.0"}) +
      JournalOpLine(6, Sale("T5", "5")) +  // running, or killed
      "op\t1\tT9\t10.0.0.5\t0\t4\t4\t1\t\tPROCESAREOK\n";  // no earlier version's line after a start
  EXPECT_EQ(Shown(text),
            (std::vector<std::string>{
                "#1 T0 10.0.0.5 sale unicredit COM4 Suma=1: PROCESAREOK, delivery unknown",
                "start S1 pid 100 tarvina 1.0.0",
                "#2 T1 10.0.0.5 sale unicredit COM4 Suma=1: ERROR \"Eroare\\r\", delivered",
                "#3 T2 10.0.0.5 sale unicredit COM4 Suma=2: outcome unknown (not journalled)",
                "#4 T3 10.0.0.5 sale unicredit COM4 Suma=3: PROCESAREOK, delivery unknown",
                "#5 T4 10.0.0.5 sale unicredit COM4 Suma=4: outcome unknown (server stopped)",
                "start S1 pid 100 tarvina 1.0.0",
                "start S2 pid 200 tarvina 1.0.0",
                "#6 T5 10.0.0.5 sale unicredit COM4 Suma=5: outcome unknown (in progress, or the server stopped)",
                "torn line 13: op\\t1\\tT9\\t10.0.0.5\\t0\\t4\\t4\\t1\\t\\tPROCESAREOK",
            }));
}

// A record cut anywhere (a crash, a full disk) is torn, whatever its fields
// hold, and takes nothing with it: the next record starts on a fresh line.
TEST(JournalRead, EveryCutOfARecordIsTornAndTheNextOneStillReads) {
  JournalRecord op = Sale("T1", "12.50");
  op.nr_bon = std::string(40, '7') + "\xE9";
  const std::string lines[] = {JournalOpLine(1, op), JournalOutcomeLine(1, false, "Tranzactie respinsa: 51 (FONDURI)"),
                               JournalDeliveryLine(1, false), JournalStartLine({"S", "1", "1.0.0"})};
  const std::string next = JournalOpLine(2, Sale("T2", "3")) + JournalOutcomeLine(2, true, "");
  const std::string shown_next = "#2 T2 10.0.0.5 sale unicredit COM4 Suma=3: PROCESAREOK, delivery unknown";
  for (const auto& line : lines) {
    const std::string before = JournalStartLine({"S0", "1", "1.0.0"}) + (line.rfind("op", 0) == 0 ? "" : JournalOpLine(1, op));
    // Every cut but the whole line without its line end, which is whole.
    for (std::size_t cut = 1; cut + 1 < line.size(); ++cut) {
      SCOPED_TRACE(line.substr(0, cut));
      const auto shown = Shown(before + line.substr(0, cut) + "\n" + next);
      ASSERT_GE(shown.size(), 2u);
      EXPECT_EQ(shown[shown.size() - 2].rfind("torn line ", 0), 0u) << shown[shown.size() - 2];
      EXPECT_EQ(shown.back(), shown_next);
    }
  }
}

std::string Touch(const std::string& name, const std::string& content) {
  const std::string path = Scratch(name);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

TEST(JournalFile, NumbersGoOnFromTheFileAndRecordsStartOnAFreshLine) {
  // A run killed in the middle of a record, after two earlier-version runs
  // that numbered from 1 each.
  const std::string path = Touch("tarvina_journal_numbers.log",
                                 "op\t7\tT\t\t\t\t\t\t\tPROCESAREOK\n"
                                 "op\t1\tT\t\t\t\t\t\t\tPROCESAREOK\n" +
                                     JournalStartLine({"S", "1", "v"}) + "op\t8\t2026-12-11T17:30:00.1");
  {
    Journal j(path, "1.2.3", {});
    EXPECT_EQ(j.Begin({}), 8u);  // beyond the highest whole record
    j.Outcome(8, true, "");
  }
  Journal again(path, "1.2.3", {});
  again.Start();
  EXPECT_EQ(again.Begin({}), 9u);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[3], "op\t8\t2026-12-11T17:30:00.1");
  EXPECT_EQ(lines[4].rfind("start\t", 0), 0u);
  EXPECT_NE(lines[4].find("\t" + std::to_string(::getpid()) + "\t1.2.3\t"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5].rfind("op\t8\t", 0), 0u);
  EXPECT_EQ(lines[6] + "\n", JournalOutcomeLine(8, true, ""));
  EXPECT_EQ(lines[7].rfind("start\t", 0), 0u);
  EXPECT_EQ(lines[8].rfind("op\t9\t", 0), 0u);
  std::remove(path.c_str());
}

TEST(JournalFile, UnwritableIsReportedOnceUntilItWritesAgain) {
  const std::string dir = Scratch("tarvina_journal_dir");
  std::remove((dir + "/j.log").c_str());
  ::rmdir(dir.c_str());
  std::vector<std::string> reports;
  Journal j(dir + "/j.log", "v", [&](const std::string& t) { reports.push_back(t); });
  j.Start();
  EXPECT_EQ(j.Begin({}), 1u);
  j.Delivered(1, true);
  EXPECT_EQ(j.Begin({}), 2u);  // operations are still counted
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Eroare la scrierea jurnalului " + dir + "/j.log : No such file or directory");
  // Once the directory is there the journal goes on, with the run's start
  // line first, and a later fault is reported again.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  j.Outcome(2, true, "");
  const auto lines = Lines(ReadFile(dir + "/j.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("start\t", 0), 0u);
  EXPECT_EQ(lines[1] + "\n", JournalOutcomeLine(2, true, ""));
  std::remove((dir + "/j.log").c_str());
  ::rmdir(dir.c_str());
  j.Delivered(2, false);
  EXPECT_EQ(reports.size(), 2u);
}

// What is no regular file is refused without waiting on it: opening a FIFO
// for writing would wait for a reader for ever.
TEST(JournalFile, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = Scratch("tarvina_journal_fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, ::testing::TempDir()}) {
    std::vector<std::string> reports;
    Journal j(path, "v", [&](const std::string& t) { reports.push_back(t); });
    j.Start();
    EXPECT_EQ(j.Begin({}), 1u);
    EXPECT_EQ(reports, std::vector<std::string>{"Eroare la scrierea jurnalului " + path + " : not a regular file"});
  }
  std::remove(fifo.c_str());
}

// The server with a journal, on the in-memory line in virtual time.
class ServerJournal : public ::testing::Test {
 protected:
  explicit ServerJournal(const std::string& path = Scratch("tarvina_journal.log"))
      : path_(path) {
    std::remove(path_.c_str());
    InstallTestKind(m);
  }
  ~ServerJournal() override { std::remove(path_.c_str()); }
  static TConfig WithJournal(const std::string& path) {
    TConfig c;
    c.Keys.Load({"[Journal]", "File=" + path});
    return c;
  }
  void Send(Peer& p, const std::vector<std::string>& lines) {
    for (const auto& l : lines) m.DoSynchronize(p.client, l);
  }
  // The journal's lines without their CRC, times as "T", the process id as "P".
  std::vector<std::string> JournalLines() {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFile(path_))) {
      // Field by field (a g++ 12 -O3 build warns falsely on replace() here).
      std::vector<std::string> f;
      std::size_t from = 0;
      for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        f.push_back(line.substr(from, tab - from));
      // The last field, the CRC, is left out.
      if (f.size() >= 3 && f[0] == "start") {
        f[1] = "T";
        f[2] = "P";
      }
      if (f.size() >= 3 && f[0] == "op") f[2] = "T";
      std::string l;
      for (std::size_t i = 0; i < f.size(); ++i) l += (i ? "\t" : "") + f[i];
      out.push_back(l);
    }
    return out;
  }

  std::string path_;
  VirtualServer v;
  TEmain m{v.services, WithJournal(path_), "/opt/tarvina/bin/tarvina"};
};

TEST_F(ServerJournal, EachOperationAndItsDeliveryButNotBusyOrStop) {
  Peer a, b, c, gone;
  Timer t(v.loop, 1000);
  std::vector<std::string> during;
  t.OnTimer = [&] {
    t.SetEnabled(false);
    during = JournalLines();
    Send(b, RequestLines({{"Operatie", "1"}, {"TipPos", "3"}, {"PortSerial", "3"}}));  // busy
    Send(c, {"STOP", "[ENDPACHET]"});
  };
  t.SetEnabled(true);
  Send(a, RequestLines({{"Operatie", "0"}, {"TipPos", "4"}, {"PortSerial", "4"}, {"Suma", "5"}}));
  EXPECT_EQ(a.conn.bytes, ReplyErrorBytes("Tranzactie intrerupta"));
  EXPECT_EQ(b.conn.bytes, ReplyErrorBytes(kMesajOcupat));

  Send(a, RequestLines({{"Operatie", "2"}, {"TipPos", "7"}, {"PortSerial", "1"}, {"Suma", "0"},
                        {"NrBon", "57"}}));
  Send(a, RequestLines({{"Operatie", "0"}, {"TipPos", "2"}, {"Suma", "1.5"}}));  // refused at once
  gone.conn.gone = true;
  gone.conn.peer = "2001:db8::1";
  Send(gone, RequestLines({{"Operatie", "0"}, {"TipPos", "3"}, {"PortSerial", "3"}, {"Suma", "0"},
                          {"NrBon", "eroare"}}));
  EXPECT_EQ(gone.conn.bytes, "");
  // The bytes as the client sent them, not as the request reads them.
  m.DoSynchronize(a.client, RequestLines({{"Operatie", "2"}, {"TipPos", "3"}, {"PortSerial", "3"}, {"Suma", "0"},
                                          {"NrBon", "caf\xEF\xBF\xBD"}}),
                  RequestLines({{"Operatie", "2"}, {"TipPos", "3"}, {"PortSerial", "3"}, {"Suma", "0"},
                                {"NrBon", "caf\xE9"}}));
  // The sale was on disk while the terminal worked, before its outcome.
  EXPECT_EQ(during, (std::vector<std::string>{"start\tT\tP\t", "op\t1\tT\t192.0.2.7\t0\t4\t4\t5\t"}));
  EXPECT_EQ(JournalLines(), (std::vector<std::string>{
                                "start\tT\tP\t",
                                "op\t1\tT\t192.0.2.7\t0\t4\t4\t5\t",
                                "outcome\t1\tERROR\tTranzactie intrerupta",
                                "reply\t1\tdelivered",
                                "op\t2\tT\t192.0.2.7\t2\t7\t1\t0\t57",
                                "outcome\t2\tPROCESAREOK",
                                "reply\t2\tdelivered",
                                "op\t3\tT\t192.0.2.7\t0\t2\t\t1.5\t",
                                "outcome\t3\tERROR\tParametrul \"TipPos\" este eronat (2)",
                                "reply\t3\tdelivered",
                                "op\t4\tT\t2001:db8::1\t0\t3\t3\t0\teroare",
                                "outcome\t4\tERROR\tEroare simulata",
                                "reply\t4\tnot delivered",
                                "op\t5\tT\t192.0.2.7\t2\t3\t3\t0\tcaf\\xE9",
                                "outcome\t5\tPROCESAREOK",
                                "reply\t5\tdelivered",
                            }));
  EXPECT_TRUE(v.shell.messages.empty());
}

class UnwritableJournal : public ServerJournal {
 protected:
  UnwritableJournal() : ServerJournal("/proc/tarvina-no-such-dir/journal.log") {}
};

TEST_F(UnwritableJournal, ReportedOnceAndOperationsGoOn) {
  const std::string text =
      "Eroare la scrierea jurnalului /proc/tarvina-no-such-dir/journal.log : No such file or directory";
  Peer a;
  for (int i = 0; i < 3; ++i) {
    a.conn.bytes.clear();
    Send(a, RequestLines({{"Operatie", "0"}, {"TipPos", "3"}, {"PortSerial", "3"}, {"Suma", "0"}}));
    EXPECT_EQ(a.conn.bytes, ReplyOkBytes());
    // The log shows the request being answered: the report is in the first one's only.
    EXPECT_EQ(std::count(v.shell.log.begin(), v.shell.log.end(), text), i == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(v.shell.messages, std::vector<std::string>{text});
}

}  // namespace
}  // namespace tarvina
