/*
 * Builds the text records sent to the Viva Wallet terminal and reads its replies. MakeSale and
 * MakeCancel fill a record's fields through SevenBitText, AmountField and ReceiptField, then set
 * the length field from the summed field sizes plus a fixed separator count. RequestLine joins the
 * fields with FieldsLine. On the way back, ReplyStatus checks raw bytes against the leading
 * four-digit length, ReplyText drops zero bytes and decodes, Split cuts at "|", and JudgeReply
 * reads the result by field position.
 */
#include "terminals/VivaWalletIntf/VivaFrames.h"

#include <charconv>
#include <cstdint>

#include "terminals/TerminalText.h"

namespace tarvina::viva {

std::string AmountField(double suma) {
  // The amount is rounded as the decimal text it came in as ("2.675" is 2.68,
  // though the nearest double lies below it), half away from zero. to_chars
  // ignores the C locale, so a "," decimal mark can never reach the terminal.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, suma, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  if (s.find_first_not_of("0123456789.") != std::string::npos) return s;  // not finite
  const std::size_t dot = s.find('.');
  std::string digits = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  // Three fraction digits are kept: two go out and the third decides rounding. For "2.675", digits
  // become "267", and the '5' carries to "268", giving "2.68". For 9.995, "999" turns to "000"
  // with nothing left to carry into, so a "1" is prepended, giving "10.00".
  frac.resize(3, '0');
  digits += frac.substr(0, 2);
  if (frac[2] >= '5') {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(0, 1, '1');
    else
      ++digits[i - 1];
  }
  std::string out = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
  // The minus returns only when a nonzero digit survives, so -0.004 gives "0.00".
  if (negative && digits.find_first_not_of('0') != std::string::npos) out.insert(0, 1, '-');
  return out;
}

std::string LengthField(std::size_t n) {
  std::string s = std::to_string(n);
  // Values above 9999 keep all their digits, so the field grows beyond four characters.
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

namespace {

std::string PadLeft(const std::string& s, std::size_t width) {
  // A longer string is kept whole; ReceiptField cuts it to six afterwards.
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

std::size_t TotalLength(const std::vector<const std::string*>& fields) {
  std::size_t n = 0;
  for (const auto* f : fields) n += f->size();
  return n;
}

}  // namespace

std::string ReceiptField(const std::string& nr_bon) { return PadLeft(SevenBitText(nr_bon), 6).substr(0, 6); }

TVivaSaleRequest MakeSale(double suma, const std::string& aSessionID, const std::string& aTransactionID) {
  TVivaSaleRequest r;
  r.sessionId = SevenBitText(aSessionID);
  r.uniqueTxnId = SevenBitText(aTransactionID);
  r.amount = AmountField(suma);
  const std::size_t body = TotalLength({&r.sessionId, &r.msgType, &r.msgCode, &r.uniqueTxnId, &r.amount,
                                        &r.msgOpt, &r.R1, &r.R2, &r.R3, &r.R4});
  // The body leaves out the length field's own characters, and 11 is one "|" for each of the 11
  // fields RequestLine writes.
  r.msgLength = LengthField(body + 11);
  return r;
}

TVivaSaleCancel MakeCancel(double suma, const std::string& NrBon) {
  TVivaSaleCancel r;
  r.sessionId = ReceiptField(NrBon);
  // Padded to 32 but never cut, so a longer receipt number goes out in full here.
  r.uniqueTxnId = PadLeft(SevenBitText(NrBon), 32);
  r.amount = AmountField(suma);
  r.refNum = r.sessionId;
  const std::size_t body =
      TotalLength({&r.sessionId, &r.msgType, &r.msgCode, &r.uniqueTxnId, &r.amount, &r.refNum});
  r.msgLength = LengthField(body + 6);
  return r;
}

std::string FieldsLine(const std::vector<std::string>& fields) {
  std::string s;
  for (const auto& f : fields) {
    s += f;
    s += '|';
  }
  return s;
}

std::string RequestLine(const TVivaSaleRequest& r) {
  return FieldsLine({r.msgLength, r.sessionId, r.msgType, r.msgCode, r.uniqueTxnId, r.amount, r.msgOpt, r.R1,
                     r.R2, r.R3, r.R4});
}

std::string RequestLine(const TVivaSaleCancel& r) {
  return FieldsLine({r.msgLength, r.sessionId, r.msgType, r.msgCode, r.uniqueTxnId, r.amount, r.refNum});
}

std::string ReplyText(const std::string& bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  for (char c : bytes)
    if (c != 0) kept += c;
  return TextFromTerminal(kept);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  // Without this, an empty reply would yield one empty field instead of none.
  if (text.empty()) return fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    if (bar == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

ReplyState ReplyStatus(const std::string& bytes) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Fewer than four bytes, all digits so far, still counts as Short, and so does "".
    if (i == bytes.size()) return ReplyState::Short;
    const char c = bytes[i];
    if (c < '0' || c > '9') return ReplyState::NoLength;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  // The loop has already proved there are at least four bytes, so the subtraction cannot wrap. For
  // "0005ab", only 2 of the 5 bytes have come, so the reply is Short.
  return bytes.size() - 4 >= value ? ReplyState::Complete : ReplyState::Short;
}

Verdict JudgeReply(const std::vector<std::string>& fields) {
  Verdict v;
  // Index 0 is the length field, so the status code sits in the fifth field.
  v.ok = fields.size() >= 5 && fields[4] == "00";
  if (v.ok) {
    if (fields.size() >= 30) v.idTranzactie = fields[29];
    if (fields.size() >= 31) v.dataTranzactie = fields[30];
  } else if (fields.size() >= 6) {
    v.mesajEroare = fields[5];
  }
  return v;
}

}  // namespace tarvina::viva
