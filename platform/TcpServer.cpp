#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/MainLoop.h"

namespace tarvina {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

Millis NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the kernel buffers for a connection each way (the accepted sockets
// take it from the listener): requests and replies are a few short lines,
// and a client that sends without reading must not pin megabytes of the
// kernel's memory.
constexpr int kSocketBufferBytes = 64 * 1024;

// A burst of refusals is told once none came for this long, or after this
// long at the latest.
constexpr Millis kBurstQuietMs = 1000;
constexpr Millis kBurstLongestMs = 10000;

// No event tells that the client acknowledged a reply: the socket is looked
// at again after 1, 2, 4... ms, at least this often.
constexpr int kAckPollLongestMs = 50;

bool IsV4Mapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

}  // namespace

int SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return r < 0 ? errno : EPIPE;
    }
  }
  return 0;
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// ---- done reports

void CompletionQueue::Add(std::function<void()> fn) {
  if (!loop_) {
    fn();
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(std::move(fn));
  if (posted_) return;
  posted_ = true;
  loop_->Post([this] { Run(); });
}

void CompletionQueue::Run() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ready.swap(pending_);
    posted_ = false;
  }
  for (auto& fn : ready) {
    try {
      fn();
    } catch (...) {
      // One report that fails must not keep the others from running.
    }
  }
}

// ---- one connection

TcpConnection::TcpConnection(int fd, int wake_fd, std::string peer, Limits limits,
                             CompletionQueue& completions)
    : fd_(fd), wake_fd_(wake_fd), peer_(std::move(peer)), limits_(limits), completions_(completions) {
  quiet_since_ = NowMs();
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpConnection::~TcpConnection() {
  CloseFd(fd_);
  CloseFd(wake_fd_);
}

void TcpConnection::Write(const std::string& bytes, std::function<void(bool)> done) {
  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) {
    lock.unlock();
    Report(done, false);
    return;
  }
  const Millis deadline = NowMs() + limits_.write_ms;
  std::size_t sent = 0;
  if (!sending_ && queue_.empty()) {
    // Nothing is on its way before it: what the socket takes at once goes
    // now, without waiting (the client has it without a thread switch), and
    // the connection's thread writes the rest.
    const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent = static_cast<std::size_t>(r);
      sent_ += sent;
    }
    if (sent == bytes.size()) {
      unacked_.push_back(Unacked{sent_, deadline, std::move(done)});
      Wake();
      return;
    }
  }
  queue_.push_back(Pending{bytes, sent, deadline, std::move(done)});
  Wake();
}

void TcpConnection::Wake() {
  if (polling_ && !woken_) {
    woken_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
}

void TcpConnection::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  if (!woken_) {
    woken_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
}

bool TcpConnection::CloseIfIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!polling_client_ || !queue_.empty() || closing_ || failed_) return false;
  closing_ = true;
  if (!woken_) {
    woken_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

void TcpConnection::Report(std::function<void(bool)>& done, bool delivered) {
  if (done) completions_.Add([done = std::move(done), delivered] { done(delivered); });
}

bool TcpConnection::Writing() {
  if (current_) return true;
  std::lock_guard<std::mutex> lock(mu_);
  sending_ = !queue_.empty();
  if (!sending_) return false;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool TcpConnection::SendPending() {
  while (Writing()) {
    Pending& p = *current_;
    const ssize_t r = ::send(fd_, p.bytes.data() + p.sent, p.bytes.size() - p.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      p.sent += static_cast<std::size_t>(r);
      std::lock_guard<std::mutex> lock(mu_);
      sent_ += static_cast<std::size_t>(r);
      if (p.sent == p.bytes.size()) {
        unacked_.push_back(Unacked{sent_, p.deadline, std::move(p.done)});
        current_.reset();
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (NowMs() < p.deadline) return true;
      Fail(true);  // not taken in time
      return false;
    }
    Fail();
    return false;
  }
  return true;
}

bool TcpConnection::CheckAcks() {
  std::vector<std::function<void(bool)>> taken;
  bool overdue = false;
  {
    // Under the lock: Write() may be sending, and sent_ must match the
    // socket's count.
    std::lock_guard<std::mutex> lock(mu_);
    if (unacked_.empty()) return true;
    int outstanding = 0;  // unsent and unacknowledged bytes
    if (::ioctl(fd_, SIOCOUTQ, &outstanding) != 0) outstanding = INT32_MAX;
    const std::uint64_t acked = sent_ - std::min<std::uint64_t>(sent_, static_cast<std::uint64_t>(outstanding));
    while (!unacked_.empty() && unacked_.front().end <= acked) {
      taken.push_back(std::move(unacked_.front().done));
      unacked_.pop_front();
    }
    if (unacked_.empty())
      ack_poll_ms_ = 1;
    else
      overdue = NowMs() >= unacked_.front().deadline;
  }
  if (!taken.empty()) quiet_since_ = NowMs();
  for (auto& done : taken) Report(done, true);
  return !overdue;
}

void TcpConnection::Fail(bool reset) {
  std::deque<Pending> dropped;
  std::deque<Unacked> unacked;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    dropped.swap(queue_);
    unacked.swap(unacked_);
  }
  // In the order they were handed over.
  for (auto& u : unacked) Report(u.done, false);
  if (current_) {
    Report(current_->done, false);
    current_.reset();
  }
  for (auto& p : dropped) Report(p.done, false);
  if (reset) {
    // The client is told at once, when the socket is closed: an orderly end
    // would wait behind the bytes it does not take.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::WaitForWake() {
  std::uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = false;
}

bool TcpConnection::Settle(bool input) {
  // While a reply waits for its acknowledgement, what the client sends
  // usually carries it: the first bytes wake the wait, later ones (sent
  // ahead, without it) would only keep waking it.
  bool wake_on_input = true;
  for (;;) {
    if (!SendPending()) return false;
    if (!CheckAcks()) {  // a reply not taken within its limit
      Fail(true);
      return false;
    }
    const bool writing = current_.has_value();
    bool unacked;
    Millis ack_deadline = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (failed_) return false;
      if (!writing && !queue_.empty()) continue;  // handed over meanwhile
      unacked = !unacked_.empty();
      if (unacked) ack_deadline = unacked_.front().deadline;
      if (!writing && !unacked) {
        if (!input) return true;
        if (closing_) return false;
      }
      polling_ = true;
      // A reply still unacknowledged is a reply on its way: not evictable.
      polling_client_ = !writing && !unacked;
    }
    const Millis now = NowMs();
    short events = 0;
    Millis wait = -1;
    if (writing) {
      events = POLLOUT;
      wait = std::max<Millis>(0, current_->deadline - now);
    } else if (unacked) {
      if (wake_on_input) events = POLLIN;
      wait = std::clamp<Millis>(ack_deadline - now, 0, ack_poll_ms_);
      ack_poll_ms_ = std::min(2 * ack_poll_ms_, kAckPollLongestMs);
    } else {
      events = POLLIN;
      if (limits_.idle_ms > 0) wait = std::max<Millis>(0, quiet_since_ + limits_.idle_ms - now);
    }
    // poll() takes an int of milliseconds: a longer idle limit is waited out
    // in slices, not cut short by the overflow.
    const bool sliced = wait > INT_MAX;
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    const int k = ::poll(fds, 2, sliced ? INT_MAX : static_cast<int>(wait));
    {
      std::lock_guard<std::mutex> lock(mu_);
      polling_ = polling_client_ = false;
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      Fail();
      return false;
    }
    if (fds[1].revents & POLLIN) WaitForWake();
    if (k == 0 && sliced) continue;
    if (k == 0) {
      if (unacked && !writing) continue;  // time to look at the acknowledgements
      // A reply not taken in time, or a client silent for too long.
      Fail(writing);
      return false;
    }
    const short got = fds[0].revents;
    if (writing || unacked) {
      if (got & (POLLERR | POLLHUP | POLLNVAL)) {
        // Reset, or gone both ways: what it acknowledged before still counts.
        CheckAcks();
        Fail();
        return false;
      }
      if (got & POLLIN) wake_on_input = false;
      continue;
    }
    if (got & (POLLIN | POLLHUP | POLLERR)) return true;
  }
}

bool TcpConnection::WaitTaken() { return Settle(false); }

std::size_t TcpConnection::Read(std::uint8_t* buf, std::size_t n) {
  quiet_since_ = NowMs();
  for (;;) {
    if (!Settle(true)) return 0;
    const ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<std::size_t>(r);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    Fail();
    return 0;
  }
}

void TcpConnection::Finish() {
  Close();
  Settle(false);  // each reply within its limit
  Fail();  // drops what is left, or comes later, and ends the socket
}

// ---- who may connect

AddressFilter AddressFilter::Parse(const std::string& list, std::vector<std::string>& bad) {
  AddressFilter f;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = list.substr(pos, comma - pos);
    pos = comma + 1;
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    f.active_ = true;

    const auto slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    Range r{};
    int max_prefix;
    in6_addr a6{};
    if (::inet_pton(AF_INET, address.c_str(), r.bytes) == 1) {
      r.family = AF_INET;
      max_prefix = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
      r.family = AF_INET6;
      max_prefix = 128;
      std::memcpy(r.bytes, &a6, 16);
    } else {
      bad.push_back(entry);
      continue;
    }
    r.prefix = max_prefix;
    if (slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(digits) > max_prefix) {
        bad.push_back(entry);
        continue;
      }
      r.prefix = std::stoi(digits);
    }
    // An IPv4-mapped range is the IPv4 range it maps: clients of the
    // dual-stack listener are matched as plain IPv4.
    if (r.family == AF_INET6 && IsV4Mapped(a6) && r.prefix >= 96) {
      r.family = AF_INET;
      std::memmove(r.bytes, r.bytes + 12, 4);
      r.prefix -= 96;
    }
    f.ranges_.push_back(r);
  }
  return f;
}

bool AddressFilter::Allows(const sockaddr* addr) const {
  if (!active_) return true;
  int family = addr->sa_family;
  const std::uint8_t* bytes;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  } else if (family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    bytes = reinterpret_cast<const std::uint8_t*>(&a);
    if (IsV4Mapped(a)) {
      family = AF_INET;
      bytes += 12;
    }
  } else {
    return false;
  }
  for (const auto& r : ranges_) {
    if (r.family != family) continue;
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.bytes, bytes, whole) != 0) continue;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> rest);
    if (rest == 0 || ((r.bytes[whole] ^ bytes[whole]) & mask) == 0) return true;
  }
  return false;
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IsV4Mapped(a))
      ::inet_ntop(AF_INET, reinterpret_cast<const std::uint8_t*>(&a) + 12, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// ---- the listener

TcpServer::TcpServer(Handler handler, MainLoop* loop) : handler_(std::move(handler)), completions_(loop) {}

TcpServer::~TcpServer() { Stop(); }

namespace {

// A bound socket of the address's family, or -1 with the reason in `err`.
int BoundSocket(const sockaddr* addr, socklen_t len, int& err) {
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  const int off = 0, on = 1;
  // One dual-stack socket serves IPv6 and IPv4 alike.
  if (addr->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  if (::bind(fd, addr, len) != 0) {
    err = errno;
    CloseFd(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool TcpServer::Listen(std::uint16_t port, std::string& reason) {
  if (listen_fd_ >= 0) {
    reason = "deja activ";
    return false;
  }
  int err = 0;
  int fd = -1;
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  if (settings_.bind.empty()) {
    a6.sin6_addr = in6addr_any;
    fd = BoundSocket(reinterpret_cast<sockaddr*>(&a6), sizeof a6, err);
    if (fd < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
      // A machine without IPv6 gets a plain IPv4 socket.
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      fd = BoundSocket(reinterpret_cast<sockaddr*>(&a4), sizeof a4, err);
    }
  } else if (::inet_pton(AF_INET, settings_.bind.c_str(), &a4.sin_addr) == 1) {
    fd = BoundSocket(reinterpret_cast<sockaddr*>(&a4), sizeof a4, err);
  } else if (::inet_pton(AF_INET6, settings_.bind.c_str(), &a6.sin6_addr) == 1) {
    fd = BoundSocket(reinterpret_cast<sockaddr*>(&a6), sizeof a6, err);
  } else {
    reason = "Bind=" + settings_.bind + " is no IPv4 or IPv6 address";
    return false;
  }
  if (fd >= 0 && ::listen(fd, SOMAXCONN) != 0) {
    err = errno;
    CloseFd(fd);
    fd = -1;
  }
  if (fd < 0) {
    reason = ErrnoText(err);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    reason = ErrnoText(errno);
    CloseFd(fd);
    return false;
  }
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  listen_fd_ = fd;
  stopping_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpServer::WakeAcceptLoop() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }
}

void TcpServer::Notice(const std::string& line) {
  if (OnNotice) OnNotice(line);
}

void TcpServer::Count(Burst& burst, const std::string& reason) {
  const Millis now = NowMs();
  if (burst.count == 0) {
    burst.first = now;
    burst.reason = reason;
  }
  ++burst.count;
  burst.last = now;
}

int TcpServer::Tell(Burst& burst, bool force) {
  if (burst.count == 0) return -1;
  const Millis now = NowMs();
  const Millis quiet_end = burst.last + kBurstQuietMs, longest_end = burst.first + kBurstLongestMs;
  if (!force && now < quiet_end && now < longest_end)
    return static_cast<int>(std::min(quiet_end, longest_end) - now);
  Notice(std::string(burst.verb) + " " + std::to_string(burst.count) + " connection" +
         (burst.count == 1 ? "" : "s") + ": " + burst.reason);
  burst = Burst{burst.verb};
  return -1;
}

int TcpServer::TellBursts() {
  int wait = -1;
  for (Burst* b : {&refusals_, &evictions_, &outsiders_}) {
    const int w = Tell(*b, false);
    if (w >= 0) wait = wait < 0 ? w : std::min(wait, w);
  }
  return wait;
}

void TcpServer::AcceptLoop() {
  const int lfd = listen_fd_;
  bool backoff = false;
  while (!stopping_) {
    const int burst_ms = TellBursts();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {lfd, POLLIN, 0}};
    // Out of descriptors with none to spare: the pending clients wait until
    // a connection ends (which wakes us) or a while has passed, instead of
    // spinning on a listener that stays readable.
    int timeout = backoff ? 100 : burst_ms;
    if (backoff && burst_ms >= 0) timeout = std::min(timeout, burst_ms);
    const int n = ::poll(fds, backoff ? 1 : 2, timeout);
    backoff = false;
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &v, sizeof v);
    }
    Reap(false);
    if (!stopping_ && (fds[1].revents & POLLIN)) AcceptOne(lfd, backoff);
  }
  for (Burst* b : {&refusals_, &evictions_, &outsiders_}) Tell(*b, true);
  CloseFd(lfd);
}

void TcpServer::AcceptOne(int lfd, bool& backoff) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (cfd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      if (spare_fd_ >= 0) {
        // The spare descriptor makes room to take the client and close it,
        // so that it learns at once instead of hanging in the queue.
        CloseFd(spare_fd_);
        const int refused = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        CloseFd(refused);
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (refused >= 0) Refuse("no descriptor free");
      }
      backoff = spare_fd_ < 0;
    } else if (errno == ENOBUFS || errno == ENOMEM) {
      backoff = true;
    }
    return;
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(&peer);
  std::string text = AddressText(addr);
  if (!settings_.allow.Allows(addr)) {
    CloseFd(cfd);
    const Millis now = NowMs();
    if (now - last_outsider_ >= kBurstQuietMs) {
      Notice("connection from " + text + " refused: not in AllowFrom");
    } else {
      Count(outsiders_, "");
      outsiders_.reason = "more from outside AllowFrom, the last from " + text;
    }
    last_outsider_ = now;
    return;
  }
  std::size_t open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open = static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.evicted; }));
  }
  if (open >= settings_.max_connections && !EvictIdlest()) {
    CloseFd(cfd);
    Refuse(std::to_string(settings_.max_connections) + " open (MaxConnections)");
    return;
  }
  // Bursts are told by time only: a flood that alternates refused and
  // served connections would otherwise be a line each.
  StartConnection(cfd, std::move(text));
}

bool TcpServer::EvictIdlest() {
  // Connections that hold a place without a whole packet (a byte now and
  // then, or none) would otherwise lock the register out. Those with a
  // packet in processing or a reply on its way are never taken; of the
  // others, the one silent longest has the least to lose.
  std::lock_guard<std::mutex> lock(mu_);
  // Taken once: the times move while we look, and a sort must see each as one.
  std::vector<std::pair<Millis, Conn*>> open;
  for (auto& c : conns_)
    if (c.started && !c.done && !c.evicted) open.emplace_back(c.connection->QuietSince(), &c);
  std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, c] : open) {
    if (!c->connection->CloseIfIdle()) continue;
    c->evicted = true;
    Count(evictions_, "silent longest, to make room (" + std::to_string(settings_.max_connections) +
                          " open, MaxConnections)");
    return true;
  }
  return false;
}

bool TcpServer::StartConnection(int fd, std::string peer) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    CloseFd(fd);
    Refuse("no descriptor free");
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto& c = conns_.emplace_back();
  c.connection = std::make_unique<TcpConnection>(fd, wake, std::move(peer), settings_.limits, completions_);
  struct Start {
    TcpServer* server;
    Conn* conn;
  };
  auto* start = new Start{this, &c};
  const auto entry = [](void* arg) -> void* {
    const Start s = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    s.server->RunConnection(*s.conn);
    return nullptr;
  };
  if (::pthread_create(&c.thread, nullptr, entry, start) != 0) {
    delete start;
    conns_.pop_back();  // no thread to be had: the connection is refused
    Refuse("no thread to be had");
    return false;
  }
  c.started = true;
  return true;
}

void TcpServer::RunConnection(Conn& c) {
  try {
    handler_(*c.connection);
  } catch (...) {
    // A failing connection ends itself, never the server.
  }
  // The peer sees the end now; the descriptors go when the thread is reaped.
  c.connection->Finish();
  std::lock_guard<std::mutex> lock(mu_);
  c.done = true;
  WakeAcceptLoop();
}

void TcpServer::Reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : finished)
    if (c.started) ::pthread_join(c.thread, nullptr);
}

void TcpServer::Stop() {
  if (acceptor_.joinable()) {
    stopping_ = true;
    WakeAcceptLoop();
    acceptor_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c.connection->Close();
  }
  Reap(true);
  CloseFd(wake_fd_);
  CloseFd(spare_fd_);
  wake_fd_ = spare_fd_ = -1;
  listen_fd_ = -1;
}

std::size_t TcpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

int ConnectTcp(const std::string& host, std::uint16_t port, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (g != 0) {
    reason = ::gai_strerror(g);
    return -1;
  }
  int fd = -1;
  reason = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = ErrnoText(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    reason = ErrnoText(errno);
    CloseFd(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace tarvina
