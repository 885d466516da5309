#include "server/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

namespace tarvina {

namespace {

constexpr char kSep = '\t';
constexpr const char* kStart = "start";
constexpr const char* kOp = "op";
constexpr const char* kOutcome = "outcome";
constexpr const char* kReply = "reply";
constexpr const char* kDelivered = "delivered";
constexpr const char* kNotDelivered = "not delivered";
constexpr const char* kOk = "PROCESAREOK";
constexpr const char* kError = "ERROR";
constexpr const char* kNotRegular = "not a regular file";

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == kSep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

bool ParseNumber(const std::string& s, std::uint64_t& n) {
  if (s.empty() || s.size() > 19) return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CRC-32 (the reflected 0xEDB88320 polynomial of zip and Ethernet).
std::uint32_t Crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string CrcText(std::string_view bytes) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", Crc32(bytes));
  return text;
}

// The fields (escaped) closed by their CRC and a line end.
std::string Sealed(std::initializer_list<std::string> fields) {
  std::string line;
  for (const auto& f : fields) {
    if (!line.empty()) line += kSep;
    line += f;
  }
  const std::string crc = CrcText(line);
  return line + kSep + crc + "\n";
}

// One line of a journal, read.
struct Line {
  enum class Kind { kStart, kOp, kOutcome, kReply } kind = Kind::kOp;
  bool old = false;  // an earlier version's line: no CRC, an op line with its outcome
  std::uint64_t number = 0;
  std::vector<std::string> f;  // the fields, escaped, without the CRC
};

// A record of this version: the last field is the CRC of what comes before.
bool Unseal(std::string_view line, std::vector<std::string>& fields) {
  const auto tab = line.rfind(kSep);
  if (tab == std::string_view::npos || line.size() - tab - 1 != 8) return false;
  for (char c : line.substr(tab + 1))
    if (HexDigit(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  if (line.substr(tab + 1) != CrcText(line.substr(0, tab))) return false;
  fields = SplitFields(line.substr(0, tab));
  return true;
}

bool Outcome(const std::vector<std::string>& f, std::size_t at) {
  return (f.size() == at + 1 && f[at] == kOk) || (f.size() == at + 2 && f[at] == kError);
}

bool ParseLine(std::string_view text, Line& l) {
  l.old = !Unseal(text, l.f);
  if (l.old) l.f = SplitFields(text);
  const auto& f = l.f;
  if (!l.old && f[0] == kStart && f.size() == 4) {
    l.kind = Line::Kind::kStart;
    return true;
  }
  if (f.size() < 3 || !ParseNumber(f[1], l.number)) return false;
  if (f[0] == kOp && (l.old ? Outcome(f, 9) : f.size() == 9)) {
    l.kind = Line::Kind::kOp;
  } else if (!l.old && f[0] == kOutcome && Outcome(f, 2)) {
    l.kind = Line::Kind::kOutcome;
  } else if (f[0] == kReply && f.size() == 3 && (f[2] == kDelivered || f[2] == kNotDelivered)) {
    l.kind = Line::Kind::kReply;
  } else {
    return false;
  }
  return true;
}

// The number a new operation must go beyond: the highest in the file. Read
// from the end: the first record of this version met there carries the
// highest number (each run goes on from the one before), so only a file of
// an earlier version, whose numbers start again with each run, is read whole.
std::uint64_t HighestNumber(int fd, off_t size) {
  constexpr off_t kBlock = 64 * 1024;
  // No record is longer; a longer run of bytes without a line end is debris.
  constexpr std::size_t kLongest = 4 << 20;
  std::uint64_t old_highest = 0;
  std::string rest;  // the bytes after the block: a line whose start is not read yet
  for (off_t pos = size; pos > 0;) {
    const off_t take = std::min(pos, kBlock);
    pos -= take;
    std::string buf(static_cast<std::size_t>(take), '\0');
    if (::pread(fd, buf.data(), buf.size(), pos) != static_cast<ssize_t>(buf.size())) break;
    buf += rest;
    std::size_t first = 0;  // whole lines start after the block's first line end
    if (pos > 0) {
      const auto lf = buf.find('\n');
      if (lf == std::string::npos) {
        rest = buf.size() > kLongest ? std::string() : std::move(buf);
        continue;
      }
      first = lf + 1;
    }
    std::vector<std::string_view> lines;
    for (std::size_t from = first; from < buf.size();) {
      const auto lf = std::min(buf.find('\n', from), buf.size());
      lines.push_back(std::string_view(buf).substr(from, lf - from));
      from = lf + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      Line l;
      if (!ParseLine(*it, l) || l.kind == Line::Kind::kStart) continue;
      if (!l.old) return std::max(l.number, old_highest);
      old_highest = std::max(l.number, old_highest);
    }
    rest = buf.substr(0, first);
  }
  return old_highest;
}

const char* OperationName(const std::string& operatie) {
  if (operatie == "0") return "sale";
  if (operatie == "1") return "settle";
  if (operatie == "2") return "void";
  return nullptr;
}

const char* KindName(const std::string& tip_pos) {
  static const std::map<std::string, const char*> names = {
      {"1", "brd"}, {"3", "transilvania"}, {"4", "unicredit"},
      {"5", "hypercom"}, {"6", "verifone"}, {"7", "viva"}};
  const auto it = names.find(tip_pos);
  return it == names.end() ? nullptr : it->second;
}

}  // namespace

std::string JournalEscape(const std::string& field) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(field.size());
  for (char ch : field) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string JournalUnescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    const char e = field[++i];
    if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 'x' && i + 2 < field.size() && HexDigit(field[i + 1]) >= 0 &&
               HexDigit(field[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(field[i + 1]) * 16 + HexDigit(field[i + 2]));
      i += 2;
    } else {
      out += e;  // "\\", and whatever a hand-edited file holds
    }
  }
  return out;
}

std::string JournalStartLine(const JournalRun& run) {
  return Sealed({kStart, JournalEscape(run.time), JournalEscape(run.pid), JournalEscape(run.version)});
}

std::string JournalOpLine(std::uint64_t number, const JournalRecord& r) {
  return Sealed({kOp, std::to_string(number), JournalEscape(r.time), JournalEscape(r.client),
                 JournalEscape(r.operatie), JournalEscape(r.tip_pos), JournalEscape(r.port_serial),
                 JournalEscape(r.suma), JournalEscape(r.nr_bon)});
}

std::string JournalOutcomeLine(std::uint64_t number, bool ok, const std::string& message) {
  if (ok) return Sealed({kOutcome, std::to_string(number), kOk});
  return Sealed({kOutcome, std::to_string(number), kError, JournalEscape(message)});
}

std::string JournalDeliveryLine(std::uint64_t number, bool delivered) {
  return Sealed({kReply, std::to_string(number), delivered ? kDelivered : kNotDelivered});
}

std::string JournalTimeNow() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm local{};
  ::localtime_r(&tv.tv_sec, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return std::string(date) + ms + zone;
}

Journal::Journal(std::string path, std::string version, Report report)
    : path_(std::move(path)),
      run_{JournalTimeNow(), std::to_string(::getpid()), std::move(version)},
      report_(std::move(report)) {}

void Journal::Start() {
  Append([] { return std::string(); });
}

std::uint64_t Journal::Begin(JournalRecord r, bool outcome) {
  if (!On()) return 0;
  if (r.time.empty()) r.time = JournalTimeNow();
  std::uint64_t n = 0;
  Append([&] {
    n = ++last_;
    return JournalOpLine(n, r) + (outcome ? JournalOutcomeLine(n, r.ok, r.message) : std::string());
  });
  return n;
}

void Journal::Outcome(std::uint64_t number, bool ok, const std::string& message) {
  Append([&] { return JournalOutcomeLine(number, ok, message); });
}

void Journal::Delivered(std::uint64_t number, bool delivered) {
  Append([&] { return JournalDeliveryLine(number, delivered); }, false);
}

// Opened for each record, so that a file moved away by log rotation, or a
// directory that becomes writable, is taken up by the next one. Nothing here
// may wait on the file: a FIFO or a device named by mistake is refused
// without being opened for real, and the open never blocks.
void Journal::Append(const std::function<std::string()>& record, bool sync) {
  if (!On()) return;
  std::string why, bytes;
  FileId id;
  bool with_start = false;
  int fd = -1;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = kNotRegular;
  } else {
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    fd = ::open(path_.c_str(), O_RDWR | flags, 0640);
    // Read for the numbers and the last byte; a file we may only write to
    // is still written.
    const bool readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path_.c_str(), O_WRONLY | flags, 0640);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      why = kNotRegular;
    } else {
      id = {st.st_dev, st.st_ino};
      if (!(id == counted_)) {
        if (readable) last_ = std::max(last_, HighestNumber(fd, st.st_size));
        counted_ = id;
      }
      // A record cut short (a crash, a full disk) leaves the file inside a
      // line: the next one starts on a line of its own all the same.
      char last = '\n';
      if (st.st_size > 0 && (!readable || ::pread(fd, &last, 1, st.st_size - 1) != 1)) last = 0;
      if (last != '\n') bytes += '\n';
      with_start = !(id == started_);
      if (with_start) bytes += JournalStartLine(run_);
    }
  }
  bytes += record();
  if (why.empty() && !bytes.empty()) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        why = std::strerror(w < 0 ? errno : ENOSPC);
        break;
      }
    }
    if (why.empty() && sync && ::fdatasync(fd) != 0) why = std::strerror(errno);
  }
  if (fd >= 0 && ::close(fd) != 0 && why.empty()) why = std::strerror(errno);
  if (why.empty()) {
    if (with_start) started_ = id;
    failing_ = false;
    return;
  }
  if (failing_) return;
  failing_ = true;
  if (report_) report_("Eroare la scrierea jurnalului " + path_ + " : " + why);
}

std::vector<JournalEntry> ReadJournal(std::istream& in) {
  std::vector<JournalEntry> entries;
  std::vector<std::size_t> run_of;  // by entry: the run it belongs to (counted from 1)
  std::map<std::uint64_t, std::size_t> latest;  // number -> index of its latest op line
  std::size_t run = 0;
  JournalRun current;
  bool started = false;  // a start line was met: lines of an earlier version are no more
  std::string text;
  for (std::size_t line_no = 1; std::getline(in, text); ++line_no) {
    if (text.empty()) continue;
    Line l;
    if (!ParseLine(text, l) || (l.old && started)) {
      JournalEntry e;
      e.kind = JournalEntry::Kind::kTorn;
      e.line = line_no;
      e.text = std::move(text);
      entries.push_back(std::move(e));
      run_of.push_back(run);
      continue;
    }
    const auto& f = l.f;
    if (l.kind == Line::Kind::kStart) {
      JournalEntry e;
      e.kind = JournalEntry::Kind::kStart;
      e.run = {JournalUnescape(f[1]), JournalUnescape(f[2]), JournalUnescape(f[3])};
      // Log rotation repeats a run's start line at the top of the new file.
      if (!started || !(e.run == current)) ++run;
      started = true;
      current = e.run;
      entries.push_back(std::move(e));
      run_of.push_back(run);
      continue;
    }
    if (l.kind == Line::Kind::kOp) {
      JournalEntry e;
      e.number = l.number;
      JournalRecord& r = e.record;
      std::string* dest[] = {&r.time, &r.client, &r.operatie, &r.tip_pos, &r.port_serial, &r.suma, &r.nr_bon};
      for (std::size_t i = 0; i < 7; ++i) *dest[i] = JournalUnescape(f[2 + i]);
      if (l.old) {
        r.ok = f[9] == kOk;
        if (!r.ok) r.message = JournalUnescape(f[10]);
      } else {
        e.outcome = JournalEntry::Outcome::kOpen;
      }
      latest[l.number] = entries.size();
      entries.push_back(std::move(e));
      run_of.push_back(run);
      continue;
    }
    const auto it = latest.find(l.number);
    if (it == latest.end()) continue;
    JournalEntry& e = entries[it->second];
    if (l.kind == Line::Kind::kOutcome) {
      if (e.outcome == JournalEntry::Outcome::kKnown) continue;
      e.outcome = JournalEntry::Outcome::kKnown;
      e.record.ok = f[2] == kOk;
      if (!e.record.ok) e.record.message = JournalUnescape(f[3]);
    } else if (e.delivery == JournalEntry::Delivery::kUnknown) {
      e.delivery = f[2] == kDelivered ? JournalEntry::Delivery::kDelivered
                                      : JournalEntry::Delivery::kNotDelivered;
    }
  }
  // An operation without its outcome: one operation runs at a time, so a
  // later one of the same run means the outcome was not written, and a later
  // run means the server stopped first.
  std::size_t next_op_run = 0;  // run of the next operation in the file; 0: none
  for (std::size_t i = entries.size(); i-- > 0;) {
    JournalEntry& e = entries[i];
    if (e.kind != JournalEntry::Kind::kOperation) continue;
    if (e.outcome != JournalEntry::Outcome::kKnown) {
      if (next_op_run == run_of[i])
        e.outcome = JournalEntry::Outcome::kNotJournalled;
      else if (run > run_of[i])
        e.outcome = JournalEntry::Outcome::kServerStopped;
    }
    next_op_run = run_of[i];
  }
  return entries;
}

// Built by appending only: g++ 12 at -O3 warns (falsely, -Wrestrict) about
// a literal put in front of a temporary string.
std::string FormatJournalEntry(const JournalEntry& e) {
  std::string s;
  const auto put = [&s](const char* label, const std::string& value) {
    if (!s.empty()) s += ' ';
    s += label;
    s += JournalEscape(value);
  };
  if (e.kind == JournalEntry::Kind::kStart) {
    put("start ", e.run.time);
    put("pid ", e.run.pid);
    put("tarvina ", e.run.version);
    return s;
  }
  if (e.kind == JournalEntry::Kind::kTorn) {
    // Enough of it to tell what it was.
    constexpr std::size_t kShown = 120;
    put("torn line ", std::to_string(e.line));
    s += ": ";
    s += JournalEscape(e.text.substr(0, kShown));
    if (e.text.size() > kShown) s += "...";
    return s;
  }
  const JournalRecord& r = e.record;
  put("#", std::to_string(e.number));
  put("", r.time);
  put("", r.client.empty() ? std::string("?") : r.client);
  if (const char* op = OperationName(r.operatie))
    put(op, {});
  else
    put("Operatie=", r.operatie);
  if (const char* kind = KindName(r.tip_pos))
    put(kind, {});
  else
    put("TipPos=", r.tip_pos);
  put("COM", r.port_serial);
  if (!r.suma.empty()) put("Suma=", r.suma);
  if (!r.nr_bon.empty()) put("NrBon=", r.nr_bon);
  switch (e.outcome) {
    case JournalEntry::Outcome::kKnown:
      if (r.ok) {
        s += ": PROCESAREOK";
      } else {
        s += ": ERROR \"";
        s += JournalEscape(r.message);
        s += '"';
      }
      break;
    case JournalEntry::Outcome::kServerStopped: s += ": outcome unknown (server stopped)"; break;
    case JournalEntry::Outcome::kNotJournalled: s += ": outcome unknown (not journalled)"; break;
    case JournalEntry::Outcome::kOpen: s += ": outcome unknown (in progress, or the server stopped)"; break;
  }
  switch (e.delivery) {
    case JournalEntry::Delivery::kDelivered: s += ", delivered"; break;
    case JournalEntry::Delivery::kNotDelivered: s += ", not delivered"; break;
    case JournalEntry::Delivery::kUnknown:
      if (e.outcome == JournalEntry::Outcome::kKnown) s += ", delivery unknown";
      break;
  }
  return s;
}

}  // namespace tarvina
