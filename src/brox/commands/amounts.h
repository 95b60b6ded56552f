// Reading amounts of credits typed by players and IRC users.
//
// Credits are floats on the host. Every whole amount up to 2^24 is exact as a
// float, so an amount in that range is taken and given exactly as typed;
// a larger one is refused rather than rounded into credits nobody had.
#pragma once

#include <cstdint>

namespace brox {

constexpr int64_t kMaxCreditAmount = int64_t{1} << 24;

// A whole amount written as decimal digits only (no sign, no point, no
// exponent, at least one digit), at most kMaxCreditAmount. False otherwise.
bool ParseCreditDigits(const char* text, int64_t* amount);

// The amount at the start of `text` as the C library's atoi reads it: white
// space, an optional sign, then the leading digits (the rest is ignored; no
// digits read as 0). Values past kMaxCreditAmount either way are clamped to
// kMaxCreditAmount + 1 (or its negative), so callers can refuse them without
// overflow.
int64_t LeadingCreditAmount(const char* text);

}  // namespace brox
