#pragma once
// The operation journal: what each request accepted for processing asked,
// how it ended, and whether its reply reached the client, appended to a file
// the shop names ([Journal] File=PATH; none: no journal). The request goes
// to disk before any terminal is contacted and the outcome before the reply
// is written, so that a register that lost a reply, or a server that was
// killed in the middle of a sale, still tells what happened to the card.
//
// One line per record, fields separated by a tab, the last field the CRC-32
// of everything before its tab (8 hex digits), so that a line cut short by a
// crash or a full disk is known as torn:
//   start <TAB> time <TAB> pid <TAB> version <TAB> crc
//   op <TAB> N <TAB> time <TAB> client <TAB> Operatie <TAB> TipPos <TAB>
//      PortSerial <TAB> Suma <TAB> NrBon <TAB> crc
//   outcome <TAB> N <TAB> PROCESAREOK <TAB> crc
//   outcome <TAB> N <TAB> ERROR <TAB> message <TAB> crc
//   reply <TAB> N <TAB> delivered | not delivered <TAB> crc
// A run writes its start line first (again at the top of a file that log
// rotation put in place). N goes on from the highest number in the file, so
// a later run does not repeat it. Every record starts on a line of its own,
// also after a fragment. The request's values are the bytes the client sent;
// the message is as the client received it. In a field, "\" is written
// "\\", a tab "\t", CR "\r", LF "\n" and any other byte below 0x20 or from
// 0x7F on "\xNN", so a line is always one line of printable ASCII.
//
// Files of earlier versions (op lines that carry their outcome, reply lines
// without a CRC, numbers starting again with each run) still read.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace tarvina {

// What the journal keeps of one operation.
struct JournalRecord {
  std::string time, client;
  std::string operatie, tip_pos, port_serial, suma, nr_bon;  // as sent
  bool ok = false;
  std::string message;  // the ERROR reply's message
};

// One server run, as its start line gives it.
struct JournalRun {
  std::string time, pid, version;
  bool operator==(const JournalRun&) const = default;
};

std::string JournalEscape(const std::string& field);
std::string JournalUnescape(const std::string& field);

std::string JournalStartLine(const JournalRun& run);
std::string JournalOpLine(std::uint64_t number, const JournalRecord& r);
std::string JournalOutcomeLine(std::uint64_t number, bool ok, const std::string& message);
std::string JournalDeliveryLine(std::uint64_t number, bool delivered);

// Local time with milliseconds and the offset from UTC,
// e.g. "2026-12-11T17:30:00.123+0200".
std::string JournalTimeNow();

class Journal {
 public:
  // Called with a sentence for the log and the message box when the file
  // cannot be written; once, until a later line is written again.
  using Report = std::function<void(const std::string& text)>;

  Journal() = default;  // off
  // The run's start line gets the time now, this process's id and `version`.
  Journal(std::string path, std::string version, Report report);

  bool On() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }

  // Writes the run's start line, so that a journal that cannot be written
  // is reported when the server starts rather than at the first sale.
  void Start();
  // Appends the op line (on disk when it returns) and gives its number. The
  // time is taken here when r.time is empty. With `outcome`, for a request
  // refused before any terminal, its outcome line (r.ok, r.message) goes
  // with it.
  std::uint64_t Begin(JournalRecord r, bool outcome = false);
  // Appends the outcome line of operation `number` (on disk when it returns).
  void Outcome(std::uint64_t number, bool ok, const std::string& message);
  // Appends the reply line of operation `number`. Not waited for on disk:
  // a crash that loses it leaves the delivery unknown, which is true.
  void Delivered(std::uint64_t number, bool delivered);

 private:
  // Opens the file (a regular file only, never waiting), writes what must
  // come first (a line end after a fragment, the run's start line) and the
  // record that `record` gives for it, and reports a failure. `record` is
  // called once the file's numbers are known, also when it cannot be written.
  void Append(const std::function<std::string()>& record, bool sync = true);

  std::string path_;
  JournalRun run_;
  Report report_;
  std::uint64_t last_ = 0;
  bool failing_ = false;
  // The file (device, inode) whose numbers were looked at, and the one that
  // holds this run's start line.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  FileId counted_, started_;
};

// One item of a journal as read back: an operation, a run's start, or a line
// that is no whole record (cut short by a crash or a full disk).
struct JournalEntry {
  enum class Kind { kOperation, kStart, kTorn } kind = Kind::kOperation;

  // kOperation
  std::uint64_t number = 0;
  JournalRecord record;
  // Why no outcome is known: the server started again after it (stopped),
  // later operations of the same run came (not journalled), or it is the
  // last thing in the file (in progress, or the server stopped).
  enum class Outcome { kKnown, kServerStopped, kNotJournalled, kOpen } outcome = Outcome::kKnown;
  enum class Delivery { kUnknown, kDelivered, kNotDelivered } delivery = Delivery::kUnknown;

  JournalRun run;         // kStart
  std::size_t line = 0;   // kTorn: its line number in the file, from 1
  std::string text;       // kTorn: its bytes
};

// The items of `in` in file order: op lines with their outcome and reply
// lines merged in (each goes to the latest op line of its number), start
// lines, and torn lines. A torn line takes nothing else with it.
std::vector<JournalEntry> ReadJournal(std::istream& in);

// One line for people. An operation: number, time, client, operation and
// kind by name, port, amount, NrBon, outcome, delivery; a start:
// "start TIME pid PID tarvina VERSION"; a torn line: "torn line N: TEXT".
std::string FormatJournalEntry(const JournalEntry& e);

}  // namespace tarvina
