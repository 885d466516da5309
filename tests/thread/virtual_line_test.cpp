// The simulators' line behaviours as the port side meets them on a real
// pseudo-terminal: stray bytes around each write, writes joined until the far
// side reads, a write cut in two, a repeated ACK.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/VirtualSerial.h"

namespace tarvina {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The port side, opened raw as the server opens a serial device.
class PortSide {
 public:
  explicit PortSide(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~PortSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // Collects until `n` bytes have come or `limit_ms` has passed.
  Bytes Collect(std::size_t n, int limit_ms = 5000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t k = ::read(fd_, buf, sizeof buf);
      if (k > 0) out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  void Send(std::uint8_t b) { ASSERT_EQ(::write(fd_, &b, 1), 1); }

 private:
  int fd_;
};

TEST(VirtualLine, StrayBytesGoAroundEveryWriteAndARepeatedAckComesTwice) {
  VirtualSerialLine line;
  PortSide port(line.PortPath());
  ASSERT_TRUE(port.Ok());
  line.SetStray({0x00}, {0x0D, 0x0A});
  line.SetRepeatAck(true);
  line.Write(Bytes{0x06});
  line.Write(Bytes{0x02, 0x41, 0x03});
  const Bytes want = {0x00, 0x06, 0x0D, 0x0A, 0x00, 0x06, 0x0D, 0x0A, 0x00, 0x02, 0x41, 0x03, 0x0D, 0x0A};
  EXPECT_EQ(port.Collect(want.size()), want);
}

TEST(VirtualLine, JoinedWritesWaitForTheFarSidesNextReadAndGoOutTogether) {
  VirtualSerialLine line;
  PortSide port(line.PortPath());
  ASSERT_TRUE(port.Ok());
  line.SetJoin(true);
  line.Write(Bytes{0x06});
  line.Write(Bytes{0x02, 0x41, 0x03, 0x40});
  EXPECT_TRUE(port.Collect(1, 100).empty()) << "a joined write went out before the far side read";
  port.Send(0x06);
  EXPECT_EQ(line.ReadExactly(1, 5000), Bytes{0x06});
  EXPECT_EQ(port.Collect(5), (Bytes{0x06, 0x02, 0x41, 0x03, 0x40}));
}

TEST(VirtualLine, ACutWriteKeepsEveryByteInOrder) {
  VirtualSerialLine line;
  PortSide port(line.PortPath());
  ASSERT_TRUE(port.Ok());
  line.SetCut(2);
  const auto start = std::chrono::steady_clock::now();
  line.Write(Bytes{1, 2, 3, 4, 5});
  // The writer holds the rest back for the gap, so the port side meets two reads.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(VirtualSerialLine::kCutGapMs));
  line.Write(Bytes{6});  // shorter than the cut: whole
  EXPECT_EQ(port.Collect(6), (Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace tarvina
