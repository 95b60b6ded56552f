#include "ban_index.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brox::web {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// ASCII letters lowered, every other byte kept: LIKE folds only those.
void AppendLowered(std::string* to, const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    to->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
}

// Well-formed UTF-8 without the code points SQLite's LIKE reads as U+FFFD
// (U+FFFD, U+FFFE, U+FFFF). On such text, and only there, a byte substring
// is a LIKE match and the other way round.
bool PlainUtf8(const unsigned char* s, size_t size) {
  size_t i = 0;
  while (i < size) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (size - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      unsigned b = s[i + static_cast<size_t>(k)];
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0xfffd && cp <= 0xffff) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// When a ban ends, as "shown while ends > now" for the list's condition
// (Expires IS NULL OR Expires = 0 OR Expires > now).
int64_t EndOf(sqlite3_stmt* row, int column) {
  switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER: {
      int64_t v = sqlite3_column_int64(row, column);
      return v == 0 ? kNever : v;
    }
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(row, column);
      if (v == 0) return kNever;
      double end = std::floor(v) == v ? v : std::floor(v) + 1;
      if (end >= 9.2e18) return kNever;
      if (end <= -9.2e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(end);
    }
    default:
      // NULL never ends; text and blobs sort above every number.
      return kNever;
  }
}

std::string LikePattern(const std::string& lowered) {
  std::string p = "%";
  for (char c : lowered) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

}  // namespace

bool BanIndex::ReadSignature(sqlite3* db, Signature* signature) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*), IFNULL(MAX(rowid), 0) FROM Bans", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  bool ok = sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) *signature = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  sqlite3_finalize(stmt);
  return ok;
}

std::shared_ptr<const BanIndex> BanIndex::Load(sqlite3* db, bool hasExpires) {
  std::shared_ptr<BanIndex> index(new BanIndex);
  if (!ReadSignature(db, &index->signature_)) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The address last: a search that may not look at it stops before it.
  std::string sql = std::string("SELECT rowid, Nick, WhoBy, Reason, IP, ") +
                    (hasExpires ? "Expires" : "NULL") + " FROM Bans ORDER BY Time DESC, rowid DESC";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  const size_t expected = static_cast<size_t>(std::max<int64_t>(index->signature_.rows, 0));
  index->Reserve(expected);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* columns[4];
    for (int column = 1; column <= 4; ++column)
      columns[column - 1] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!index->Append(sqlite3_column_int64(stmt, 0), columns, EndOf(stmt, 5), true)) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return nullptr;
  return index;
}

void BanIndex::Reserve(size_t expected) {
  rowids_.reserve(expected);
  ends_.reserve(expected);
  starts_.reserve(expected);
  addresses_.reserve(expected);
  text_.reserve(expected * 48);
}

bool BanIndex::Append(int64_t id, const char* const columns[4], int64_t ends, bool checkPlain) {
  // Offsets are 32 bits: a table past 2 GB of text is searched in the
  // database.
  if (text_.size() > std::numeric_limits<uint32_t>::max() / 2) return false;
  starts_.push_back(static_cast<uint32_t>(text_.size()));
  rowids_.push_back(id);
  ends_.push_back(ends);
  bool plain = true;
  for (int column = 0; column < 4; ++column) {
    if (column == 3) addresses_.push_back(static_cast<uint32_t>(text_.size()));
    const char* text = columns[column];
    // LIKE reads a value up to its first NUL; NULL matches nothing, as an
    // empty text does.
    size_t size = text ? strlen(text) : 0;
    if (text) AppendLowered(&text_, text, size);
    text_.push_back('\0');
    plain = plain &&
            (!text || !checkPlain || PlainUtf8(reinterpret_cast<const unsigned char*>(text), size));
  }
  if (!plain) odd_.push_back(static_cast<uint32_t>(rowids_.size() - 1));
  return true;
}

BanIndex::Builder::Builder(const Signature& signature, size_t expected) : index_(new BanIndex) {
  index_->signature_ = signature;
  index_->Reserve(expected);
}

bool BanIndex::Builder::Add(int64_t id, const char* const columns[4], int64_t ends) {
  // Bytes are characters here: no row needs LIKE's own rules.
  return index_ && index_->Append(id, columns, ends, false);
}

std::shared_ptr<const BanIndex> BanIndex::Builder::Finish() { return std::move(index_); }

bool BanIndex::Handles(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  return PlainUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

BanIndex::Matches BanIndex::Find(const std::string& text, int64_t now, int64_t offset,
                                 int64_t limit, bool withAddress) const {
  std::string needle;
  AppendLowered(&needle, text.data(), text.size());
  const size_t count = rowids_.size();
  std::vector<char> hit(count, 0), odd(count, 0);
  for (uint32_t i : odd_) odd[i] = 1;

  // One memmem pass over the whole text; a needle holds no NUL, so a hit
  // lies inside one column. After a hit the search goes on at the next ban.
  // The first hit in a ban that falls in its address (the last column) is
  // the only one in it: a search without the address finds nothing there.
  const char* base = text_.data();
  const char* end = base + text_.size();
  const char* at = base;
  while (at < end) {
    const void* found = memmem(at, static_cast<size_t>(end - at), needle.data(), needle.size());
    if (!found) break;
    size_t pos = static_cast<size_t>(static_cast<const char*>(found) - base);
    size_t ban = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                     starts_.begin()) -
                 1;
    hit[ban] = withAddress || pos < addresses_[ban] ? 1 : 0;
    at = ban + 1 < count ? base + starts_[ban + 1] : end;
  }
  // Bans with odd bytes: LIKE itself, on the lowered text (LIKE folds ASCII
  // letters, so lowering both sides changes nothing).
  const std::string pattern = LikePattern(needle);
  for (uint32_t i : odd_) {
    const char* column = base + starts_[i];
    bool match = false;
    for (int k = 0; k < (withAddress ? 4 : 3); ++k) {
      match = match || sqlite3_strlike(pattern.c_str(), column, '\\') == 0;
      column += strlen(column) + 1;
    }
    hit[i] = match ? 1 : 0;
  }

  Matches matches;
  for (size_t i = 0; i < count; ++i) {
    if (!hit[i] || ends_[i] <= now) continue;
    if (matches.total >= offset && matches.total < offset + limit)
      matches.rowids.push_back(rowids_[i]);
    ++matches.total;
  }
  return matches;
}

}  // namespace brox::web
