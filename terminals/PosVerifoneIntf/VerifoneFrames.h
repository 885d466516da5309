#pragma once
// Frames of the Verifone line protocol, shared by the driver and the terminal
// simulator. Both directions use DLE STX payload DLE ETX and one check byte,
// the XOR of the payload; payload bytes are never escaped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serial/FrameScan.h"

namespace tarvina::verifone {

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ENQ = 0x05;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t NAK = 0x15;

// Function bytes of the host's requests (payload byte 1).
constexpr std::uint8_t kFnLogIn = 0x00;
constexpr std::uint8_t kFnSale = 0x01;
constexpr std::uint8_t kFnLogOut = 0x02;
constexpr std::uint8_t kFnVoid = 0x30;

// Payload byte 0 of the terminal's answers.
constexpr std::uint8_t kLogInOk = 0x80;
constexpr std::uint8_t kFinalAnswer = 0x06;  // byte 1 says approved or not
constexpr std::uint8_t kApproved = 0x0F;
constexpr std::uint8_t kFinalFailure = 0x84;

// Size of every frame and receive buffer of the driver.
constexpr std::size_t kBufferSize = 1000;
// DLE STX before the payload, DLE ETX and the check byte after it.
constexpr std::size_t kFrameOverhead = 5;

using Bytes = std::vector<std::uint8_t>;

// XOR of the payload bytes.
std::uint8_t Crc(const std::uint8_t* payload, std::size_t n);

// DLE STX payload DLE ETX check: kFrameOverhead bytes more than the payload.
Bytes BuildFrame(const Bytes& payload);

// s with c put in front until it is at least len characters long; never shortened.
std::string Fill(const std::string& s, std::size_t len, char c);

// The amount in hundredths, nearest whole number, zero-filled to 12; only the
// first 12 characters of a longer text go on the line.
std::string AmountField(double suma);
// The receipt number zero-filled to 6; only its first 6 characters are sent.
std::string ReceiptField(const std::string& nr_bon);

// Host payloads: 06, function, number of data bytes, data.
Bytes LogInPayload();
Bytes LogOutPayload();
Bytes SalePayload(double suma);
Bytes VoidPayload(double suma, const std::string& nr_bon);

// How the line is read: one step at a time from the front of what is held.
//  - ACK, NAK, ENQ and EOT are control bytes, wherever they stand;
//  - DLE STX begins a frame; its end is a DLE ETX followed by the check byte.
//    Payload bytes are not escaped, so a payload may hold DLE ETX itself:
//    the first DLE ETX whose check byte matches the XOR of the payload before
//    it ends the frame. A frame whose check byte matches at no DLE ETX may
//    still be waiting for the rest of its payload, so `Next` waits for more;
//    once the line has been quiet (`NextSettled`) it is taken at its first
//    DLE ETX as it came, check unverified: terminals are known to get the
//    check wrong, and a truncated payload costs less than a lost answer;
//    A frame whose check matches nowhere while a later DLE STX begins one
//    that does was broken off (a stray DLE STX, a frame cut short and sent
//    again): it is skipped up to that later frame;
//  - any other byte (noise, a lone DLE, CR LF, NUL) is skipped, up to the
//    next byte that may begin a frame or is a control byte.
// A frame after skipped bytes is read like one at the front: noise does not
// make DLE STX ... DLE ETX, while a terminal that sends a NUL on waking and
// gets its check wrong would otherwise lose every answer.
// No frame is longer than the driver's buffer: when that much is held and no
// end has been found, waiting can bring nothing, and the settled rule applies.
scan::Step Next(std::span<const std::uint8_t> held, scan::Place place);
scan::Step NextSettled(std::span<const std::uint8_t> held, scan::Place place);

// Payload of a complete frame of frame_len bytes.
Bytes FramePayload(const std::uint8_t* frame, std::size_t frame_len);

// Printable form of a payload: each byte below 0x20 shown as ".".
std::string Printable(const std::uint8_t* data, std::size_t n);

// One line of the hexadecimal traffic trace: "PC  :" for bytes sent, "POS :"
// for bytes received, then each byte as two upper-case hex digits and a blank.
std::string HexTraceLine(bool out, const std::uint8_t* data, std::size_t n);

}  // namespace tarvina::verifone
