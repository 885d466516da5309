// tarvina-sim viva: a Viva Wallet terminal on TCP. It greets each connection,
// reads one request, checks its length field and form, and answers with the
// fields its options choose.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Trace.h"
#include "terminals/VivaWalletIntf/VivaFrames.h"
#include "tools/sim/SimKind.h"
#include "tools/sim/SimOptions.h"

namespace tarvina::sim {

namespace {

// Holds the choices that shape each reply; FromCommandLine fills them, and RunViva then copies the
// context's trace setting into trace.
struct Options {
  std::string listen;
  int port = viva::kPort;
  std::string greeting = "VIVA READY";
  bool greet = true;
  std::string result = "00";
  std::string message;
  // Lets an empty --message that was given be told apart from one never given, so BuildReply falls
  // back to APROBAT or REFUZAT only in the second case.
  bool message_set = false;
  // Size of BuildReply's field vector, index 0 included; 31 yields fields 1 to 30, and a smaller
  // number drops the highest-numbered fields.
  int fields = 31;
  std::string txn_id;
  std::string txn_date = "2024-01-01 12:00:00";
  bool zero_bytes = false;
  int segments = 1;
  int segment_pause_ms = 200;
  int reply_delay_ms = 0;
  // Added to the true byte count when the reply's length field is written, so the reply can claim
  // more or fewer bytes than it carries.
  int length_extra = 0;
  bool silent = false;
  long count = -1;  // connections to serve; -1: until stopped
  bool trace = false;
};

Options FromCommandLine(const SimOptions& t) {
  Options o;
  o.listen = t.Text("--listen");
  o.port = static_cast<int>(t.Number("--port"));
  o.greeting = t.Text("--greeting");
  o.greet = !t.Flag("--no-greeting");
  o.result = t.Text("--result");
  o.message_set = t.Given("--message");
  o.message = t.Text("--message");
  o.fields = static_cast<int>(t.Number("--fields"));
  o.txn_id = t.Text("--txn-id");
  o.txn_date = t.Text("--txn-date");
  o.zero_bytes = t.Flag("--zero-bytes");
  o.segments = static_cast<int>(t.Number("--segments"));
  o.segment_pause_ms = static_cast<int>(t.Number("--pause"));
  o.reply_delay_ms = static_cast<int>(t.Number("--delay"));
  o.length_extra = static_cast<int>(t.Number("--length-extra"));
  o.silent = t.Flag("--silent");
  if (t.Given("--count")) o.count = t.Number("--count");
  // Read after --count, so --once wins when both are given.
  if (t.Flag("--once")) o.count = 1;
  return o;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Escapes each byte outside 0x20 to 0x7E as \xNN, so a zero byte prints as \x00 and each event
// stays on one output line.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The sim's own side is the terminal: what it sends is "POS", what it reads "PC".
void Trace(const Options& o, bool from_pc, const std::string& bytes) {
  if (o.trace)
    std::fprintf(stderr, "%s\n",
                 WireTrace::Format(from_pc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).c_str());
}

bool SendAll(const Options& o, int fd, const std::string& s) {
  Trace(o, false, s);
  std::size_t sent = 0;
  while (sent < s.size()) {
    // MSG_NOSIGNAL makes a peer that has closed show up as an error return rather than SIGPIPE
    // ending the process; short writes are resumed from the offset sent.
    const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what arrives within wait_ms (-1: no limit); false when the peer closed.
bool ReadSome(const Options& o, int fd, std::string& into, int wait_ms, bool& timed_out) {
  timed_out = false;
  pollfd p{fd, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, wait_ms);
  while (rc < 0 && errno == EINTR);
  // A quiet period returns true with timed_out set, so callers can tell silence apart from a
  // closed connection.
  if (rc == 0) {
    timed_out = true;
    return true;
  }
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A zero from recv means the peer closed; an error ends the read the same way.
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  Trace(o, true, std::string(buf, static_cast<std::size_t>(n)));
  return true;
}

// Accepts an optional leading minus, at least one character before the first full stop and exactly
// two after it, all digits: "-12.50" passes, "12.5" fails because only one digit follows, and
// "-.50" fails because the stop comes straight after the sign.
bool IsAmount(const std::string& s) {
  std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  const std::size_t dot = s.find('.');
  if (dot == std::string::npos || dot == i || s.size() - dot != 3) return false;
  for (; i < s.size(); ++i)
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// What is wrong with the request, or "" when its length field and form hold.
std::string CheckRequest(const std::string& req) {
  const auto f = viva::Split(req);
  // Going by this check, a request ending in "|" splits with an empty last element.
  if (f.empty() || f.back() != "") return "not closed by |";
  if (f[0].size() < 4 || f[0].find_first_not_of("0123456789") != std::string::npos)
    return "length field \"" + f[0] + "\" is not a number of at least 4 digits";
  // Bytes after the length field, including the "|" that follows it.
  const std::size_t following = req.size() - f[0].size();
  const std::size_t length = std::stoul(f[0]);
  if (f.size() < 4 || f[2] != "200") return "message type is not 200";
  if (f[3] == "00") {
    // The empty element after the closing "|" is counted here, so the message reports f.size() -
    // 1.
    if (f.size() != 12) return "a sale has 11 fields, not " + std::to_string(f.size() - 1);
    if (length != following) return "sale length field " + f[0] + " but " + std::to_string(following) + " follow";
    if (f[6] != "0000") return "msgOpt is not 0000";
  } else if (f[3] == "04") {
    if (f.size() != 8) return "a cancellation has 7 fields, not " + std::to_string(f.size() - 1);
    // A cancellation's length field counts one byte fewer than follow; a sale's must match
    // exactly.
    if (length + 1 != following)
      return "cancellation length field " + f[0] + " but " + std::to_string(following) + " follow";
    // The sessionId in f[1] must be 6 characters and be repeated as refNum in f[6].
    if (f[1].size() != 6 || f[6] != f[1]) return "refNum differs from the 6-character sessionId";
    if (f[4].size() < 32) return "uniqueTxnId shorter than 32";
  } else {
    return "message code \"" + f[3] + "\" is neither 00 nor 04";
  }
  if (!IsAmount(f[5])) return "amount \"" + f[5] + "\" is not digits, a full stop and two decimals";
  return "";
}

// Puts two NUL bytes in the middle: "APROBAT" has 7 bytes, half is 3, and the result is "APR", two
// zeros, then "OBAT".
std::string WithZeros(const std::string& s) {
  const std::size_t half = s.size() / 2;
  return s.substr(0, half) + std::string(2, '\0') + s.substr(half);
}

// Builds the reply fields by position: 1 echoes the session, 2 is "210", 3 echoes the message
// code, 4 is the result or "30" for a faulty request, 5 the message, 6 to 28 fillers R6 to R28, 29
// the transaction id, 30 the date; index 0 is skipped and the length field is prepended.
std::string BuildReply(const Options& o, const std::vector<std::string>& req, const std::string& problem) {
  const bool bad = !problem.empty();
  const std::string session = req.size() > 1 ? req[1] : "";
  std::vector<std::string> f(static_cast<std::size_t>(o.fields));
  auto set = [&](std::size_t i, const std::string& v) {
    if (i < f.size()) f[i] = v;
  };
  set(1, session);
  set(2, "210");
  set(3, req.size() > 3 ? req[3] : "");
  set(4, bad ? "30" : o.result);
  std::string message = o.message_set ? o.message : (o.result == "00" ? "APROBAT" : "REFUZAT");
  if (bad) message = "Cerere invalida: " + problem;
  // Without --txn-id the id is "TX" followed by the session, e.g. "TX123456".
  std::string id = o.txn_id.empty() ? "TX" + session : o.txn_id;
  if (o.zero_bytes) {
    message = WithZeros(message);
    id = WithZeros(id);
  }
  set(5, message);
  for (std::size_t i = 6; i < 29; ++i) {
    std::string filler = "R";
    filler += std::to_string(i);
    set(i, filler);
  }
  set(29, id);
  set(30, o.txn_date);
  std::string body;
  for (std::size_t i = 1; i < f.size(); ++i) body += "|" + f[i];
  // The length field counts the body from its leading "|", the same rule CheckRequest applies to a
  // sale.
  return viva::LengthField(body.size() + static_cast<std::size_t>(o.length_extra)) + body;
}

void Serve(int fd, const Options& o) {
  if (o.greet && !SendAll(o, fd, o.greeting)) return;
  std::string req;
  bool timed_out = false;
  // Blocks with no time limit until viva::ReplyStatus stops reporting the collected bytes as
  // Short.
  while (req.empty() || viva::ReplyStatus(req) == viva::ReplyState::Short)
    if (!ReadSome(o, fd, req, -1, timed_out)) return;
  // The length field may count one "|" fewer than follow (a cancellation):
  // take what is still on its way.
  do
    if (!ReadSome(o, fd, req, 100, timed_out)) break;
  while (!timed_out);
  Say("request " + Printable(req));
  // A faulty request is still answered, with result 30 and the problem in the message, unless
  // --silent is given.
  const std::string problem = CheckRequest(req);
  if (!problem.empty()) Say("bad request: " + problem);

  if (!o.silent) {
    SleepMs(o.reply_delay_ms);
    const std::string reply = BuildReply(o, viva::Split(req), problem);
    const std::size_t n = static_cast<std::size_t>(o.segments);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) SleepMs(o.segment_pause_ms);
      // Cuts the reply into near-equal pieces: 100 bytes in 3 segments go out as bytes 0 to 33, 33
      // to 66 and 66 to 100.
      const std::size_t from = reply.size() * i / n, to = reply.size() * (i + 1) / n;
      if (!SendAll(o, fd, reply.substr(from, to - from))) return;
    }
    Say("reply " + Printable(reply));
  }
  // Hold the connection until the driver lets it go.
  std::string rest;
  while (ReadSome(o, fd, rest, -1, timed_out)) rest.clear();
}

// Tries each resolved address in turn and keeps the first socket that both binds and listens;
// SO_REUSEADDR lets a restarted sim take the port again while old connections linger.
int Listen(const Options& o) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(o.port);
  if (const int rc = getaddrinfo(o.listen.c_str(), port.c_str(), &hints, &res); rc != 0) {
    std::fprintf(stderr, "viva: cannot resolve %s: %s\n", o.listen.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  // errno here is whatever the last failing socket, bind or listen call left.
  if (fd < 0) std::fprintf(stderr, "viva: cannot listen on %s port %d: %s\n", o.listen.c_str(), o.port,
                           std::strerror(errno));
  return fd;
}

// Serves connections one after another until stopped or --count is reached.
int RunViva(SimContext& ctx) {
  Options o = FromCommandLine(*ctx.options);
  o.trace = ctx.trace;
  const int lfd = Listen(o);
  if (lfd < 0) return 1;
  Say("listening " + o.listen + ":" + std::to_string(o.port));
  long served = 0;
  // A count of -1 serves connections until the process is stopped; an accept error other than
  // EINTR ends the run with status 1.
  while (o.count < 0 || served < o.count) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("viva: accept");
      ::close(lfd);
      return 1;
    }
    Say("connected");
    // Connections are served one at a time, so a second driver connection waits in the backlog
    // until this one closes.
    Serve(fd, o);
    ::close(fd);
    Say("disconnected");
    ++served;
  }
  ::close(lfd);
  return 0;
}

// Registers during static initialisation under the kind name "viva".
[[maybe_unused]] const bool registered = RegisterSimKind({"viva", RunViva});

}  // namespace

}  // namespace tarvina::sim
