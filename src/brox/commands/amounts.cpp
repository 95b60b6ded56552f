/*
 * Two readers of typed credit amounts, one strict and one lenient, that both check the limit after
 * each digit, so that no run of digits can overflow.
 */
#include "commands/amounts.h"

#include "runtime/text.h"

namespace brox {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ParseCreditDigits(const char* text, int64_t* amount) {
  if (!text || !*text) return false;
  int64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (!IsDigit(*p)) return false;
    value = value * 10 + (*p - '0');
    if (value > kMaxCreditAmount) return false;
  }
  *amount = value;
  return true;
}

int64_t LeadingCreditAmount(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  // Takes one sign only: "-+5" reads as 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    // 99999999 passes the limit at its eighth digit and gives 16777217.
    if (value > kMaxCreditAmount) {
      value = kMaxCreditAmount + 1;
      break;
    }
  }
  return negative ? -value : value;
}

}  // namespace brox
