// A copy of the searchable text of every ban, kept in memory so that a ban
// search reads a few megabytes with memmem instead of running LIKE over four
// columns of every row. It answers exactly what
//   Nick LIKE '%t%' OR WhoBy LIKE '%t%' OR Reason LIKE '%t%' OR IP LIKE '%t%'
// (t taken literally, ASCII letters in either case; the address only when
// asked for, as only the staff may search by it) answers, in the ban
// list's order (Time DESC, rowid DESC); the rows themselves are read from
// the database afresh. From PostgreSQL (spoken in LATIN1, one byte a
// character, ASCII letters folded by ILIKE under the C collation) the same
// byte search answers what ILIKE answers, for every byte.
//
// Immutable once loaded: readers share it through a shared_ptr.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brox::web {

class BanIndex {
 public:
  // What Bans looked like when the copy was made: a cheap way to tell that it
  // has changed since.
  struct Signature {
    int64_t rows = -1, maxRowid = -1;
    bool operator==(const Signature&) const = default;
  };

  // Reads the signature of Bans on `db`; false when the table cannot be read.
  static bool ReadSignature(sqlite3* db, Signature* signature);
  // Copies Bans from `db` (inside a read transaction the caller holds, so the
  // rows and the signature agree). Null when the table cannot be read.
  static std::shared_ptr<const BanIndex> Load(sqlite3* db, bool hasExpires);

  // Builds a copy from rows given in page order (Time DESC, id DESC), for a
  // database other than SQLite.
  class Builder {
   public:
    Builder(const Signature& signature, size_t expected);
    // One ban: its Nick, WhoBy, Reason and IP (null for NULL) and when it
    // ends (shown while ends > now; INT64_MAX for never). False when the
    // copy has grown too large (the search then uses the database).
    bool Add(int64_t id, const char* const columns[4], int64_t ends);
    std::shared_ptr<const BanIndex> Finish();

   private:
    std::shared_ptr<BanIndex> index_;
  };

  // Whether Find answers for `text`: false for an empty text and for one
  // holding a NUL byte or bytes that are not plain UTF-8 (LIKE's own rules
  // for those are left to SQLite).
  static bool Handles(const std::string& text);

  struct Matches {
    int64_t total = 0;            // bans that match and have not ended
    std::vector<int64_t> rowids;  // of the page asked for, in order
  };
  // The bans containing `text` (in the nick, the banner or the reason, and
  // in the address when `withAddress`) that have not ended at `now`; the
  // rowids of `limit` of them from `offset`. `text` must satisfy Handles.
  Matches Find(const std::string& text, int64_t now, int64_t offset, int64_t limit,
               bool withAddress) const;

  const Signature& signature() const { return signature_; }

 private:
  BanIndex() = default;
  void Reserve(size_t expected);
  // Appends one ban; with `checkPlain`, one whose text is not plain UTF-8 is
  // left to LIKE's own matching. False when the copy is full.
  bool Append(int64_t id, const char* const columns[4], int64_t ends, bool checkPlain);

  Signature signature_;
  // Per ban, in page order: its rowid, when it ends (shown while ends > now;
  // INT64_MAX for never), where its text starts in text_, and where its
  // address (the last column) starts.
  std::vector<int64_t> rowids_, ends_;
  std::vector<uint32_t> starts_, addresses_;
  // Each ban's four columns (Nick, WhoBy, Reason, IP) with ASCII letters
  // lowered, each ending in a NUL.
  std::string text_;
  // Bans whose text is not plain UTF-8: memmem may disagree with LIKE there,
  // so these are matched with sqlite3_strlike itself.
  std::vector<uint32_t> odd_;
};

}  // namespace brox::web
