// Every serial kind's line, in one table: the device it opens for port 3, the
// settings it gives the line, a missing device reported as a failed open (not
// an exception, also on a driver opened before), and a close that frees the
// line and may be repeated.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Comm.h"
#include "serial/UComPort.h"
#include "server/DispatchBRD.h"
#include "terminals/PosBRD/PosBRD.h"
#include "terminals/PosBRDHypercom/PosBRDHypercom.h"
#include "terminals/PosTransilvania/PosTransilvania.h"
#include "terminals/PosUnicredit/PosUnicredit.h"
#include "terminals/PosVerifoneIntf/PosVerifoneIntf.h"
#include "tests/support/DriverRig.h"

namespace tarvina {
namespace {

// A driver's own way to open and close its line on port 3.
struct Line {
  virtual ~Line() = default;
  virtual bool Open() = 0;
  virtual void Close() = 0;
};

template <class Pos>
struct PortLine final : Line {
  PortLine(MainLoop& loop, FakeComm& comm) : pos(loop, comm) { pos.PortSerial = 3; }
  bool Open() override { return pos.OpenPort(); }
  void Close() override { pos.ClosePort(); }
  Pos pos;
};

// BRD's sale opens the driver's older line class itself; that line has no
// event thread.
struct BrdLine final : Line {
  BrdLine(MainLoop& loop, FakeComm& comm) : pos(loop, comm) { comm.SetExpectWaiter(false); }
  bool Open() override { return OpenBrdLine(pos.ComPort, 3) == tser_ok; }
  void Close() override { pos.ComPort.closeLine(); }
  TPosBRD pos;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Line>(MainLoop&, FakeComm&)> make;
  const char* device;  // the first call the open makes
  std::uint32_t baud;
  std::uint8_t size, parity, stop;
  std::uint32_t flags;  // the whole flags word: no flow control, zero bytes kept
};

template <class Pos>
std::unique_ptr<Line> Make(MainLoop& loop, FakeComm& comm) {
  return std::make_unique<PortLine<Pos>>(loop, comm);
}

const Kind kKinds[] = {
    {"BRD", [](MainLoop& l, FakeComm& c) { return std::unique_ptr<Line>(std::make_unique<BrdLine>(l, c)); },
     "Open COM3:", 9600, 8, NOPARITY, ONESTOPBIT, kDcbBinary},
    {"BRD Hypercom", Make<TPosBRDHypercom>, "Open COM3", 9600, 7, EVENPARITY, ONESTOPBIT, kDcbBinary},
    {"Banca Transilvania", Make<TPosTransilvania>, "Open COM3", 115200, 8, NOPARITY, ONESTOPBIT, kDcbBinary},
    {"UniCredit", Make<TPosUnicredit>, "Open COM3", 9600, 8, NOPARITY, ONESTOPBIT, kDcbBinary},
    {"Verifone", Make<TPosVerifone>, "Open COM3", 9600, 8, NOPARITY, ONESTOPBIT, kDcbBinary},
};

class LineSettings : public rig::SerialDriverRig {};

TEST_F(LineSettings, EachKindOpensItsPortWithItsSettingsAndClosesIt) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    comm.ClearLog();
    auto line = k.make(loop, comm);
    ASSERT_TRUE(line->Open());
    ASSERT_FALSE(comm.Log().empty());
    EXPECT_EQ(comm.Log()[0], k.device);
    ASSERT_FALSE(comm.States().empty());
    const CommState s = comm.States().back();
    EXPECT_EQ(s.BaudRate, k.baud);
    EXPECT_EQ(s.ByteSize, k.size);
    EXPECT_EQ(s.Parity, k.parity);
    EXPECT_EQ(s.StopBits, k.stop);
    EXPECT_EQ(s.Flags, k.flags) << FakeComm::FormatState(s);
    line->Close();
    EXPECT_FALSE(comm.IsOpen());
    line->Close();
    EXPECT_FALSE(comm.IsOpen());
    comm.FailNext("Open", 2);
    EXPECT_FALSE(line->Open()) << "a closed driver whose device went reports it on the next open";
  }
}

TEST_F(LineSettings, AMissingDeviceIsAFailedOpenNotAnException) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto line = k.make(loop, comm);
    comm.FailNext("Open", 2);
    bool opened = true;
    EXPECT_NO_THROW(opened = line->Open());
    EXPECT_FALSE(opened);
    EXPECT_FALSE(comm.IsOpen());
  }
}

}  // namespace
}  // namespace tarvina
