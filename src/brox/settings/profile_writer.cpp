// Profile-string writer for Brox.ini (see profile_writer.h).
#include "settings/profile_writer.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/text.h"

namespace brox {

namespace {

// Brox.ini is a few kilobytes; anything this large is not a settings file.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

struct Span {
  size_t begin;
  size_t end;  // exclusive
};

Span Trim(const char* text, Span s) {
  while (s.begin < s.end && IsBlank(text[s.begin])) ++s.begin;
  while (s.end > s.begin && IsBlank(text[s.end - 1])) --s.end;
  return s;
}

bool EqualsNoCase(const char* text, Span s, const char* name) {
  size_t length = std::strlen(name);
  return s.end - s.begin == length && strncasecmp(text + s.begin, name, length) == 0;
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// A name is usable when it reads back as itself: no line break, no
// surrounding blanks, not empty.
bool IsUsableName(const char* name) {
  size_t length = std::strlen(name);
  return length > 0 && !HasLineBreak(name) && !IsBlank(name[0]) && !IsBlank(name[length - 1]);
}

// Reads the whole file into a heap block (terminated). A missing file is an
// empty text; false for other errors.
bool ReadWholeFile(const char* path, HeapText* out, size_t* size) {
  out->Reset();
  *size = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    *out = HeapText::Copy("");
    return true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return false;
  }
  size_t capacity = static_cast<size_t>(st.st_size);
  HeapText block(static_cast<char*>(BroxAlloc(capacity + 1)));
  char* data = block.Raw();
  size_t used = 0;
  while (used < capacity) {
    ssize_t got = ::read(fd, data + used, capacity - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  ::close(fd);
  if (used != capacity) return false;
  data[used] = '\0';
  *out = std::move(block);
  *size = used;
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Writes the pieces to a temporary file beside `path` and renames it over
// `path`. The file keeps the old file's permission bits (new files: 0644).
bool ReplaceFile(const char* path, const char* const* pieces, const size_t* sizes, int count) {
  size_t pathLength = std::strlen(path);
  HeapText tempPath(static_cast<char*>(BroxAlloc(pathLength + 16)));
  char* temp = tempPath.Raw();
  std::memcpy(temp, path, pathLength);
  std::memcpy(temp + pathLength, ".tmpXXXXXX", 11);
  int fd = ::mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  mode_t mode = (::stat(path, &st) == 0) ? (st.st_mode & 07777) : 0644;
  bool ok = ::fchmod(fd, mode) == 0;
  for (int i = 0; ok && i < count; ++i) ok = WriteAll(fd, pieces[i], sizes[i]);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp, path) == 0;
  if (!ok) ::unlink(temp);
  return ok;
}

}  // namespace

bool WriteProfileString(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !section || !key || !value) return false;
  if (!IsUsableName(section) || std::strchr(section, ']')) return false;
  if (!IsUsableName(key) || std::strchr(key, '=') || key[0] == ';' || key[0] == '#' ||
      key[0] == '[')
    return false;
  if (HasLineBreak(value)) return false;

  HeapText file;
  size_t size = 0;
  if (!ReadWholeFile(path, &file, &size)) return false;
  const char* text = file.Raw();

  // The file's own line ending, for lines we add.
  const char* newline = "\n";
  if (const char* lf = std::strchr(text, '\n'); lf && lf > text && lf[-1] == '\r') newline = "\r\n";

  // The key may stand in any block of the section (the reader merges repeated
  // sections, the first occurrence of a key counting); a new key goes behind
  // the last key line of the first block.
  bool inSection = false;
  bool inFirstBlock = false;
  bool sectionFound = false;
  size_t insertAt = 0;
  bool insertNeedsBreak = false;  // the line before insertAt has no line ending
  bool keyFound = false;
  Span valueSpan{0, 0};

  for (size_t lineStart = 0; lineStart < size && !keyFound;) {
    size_t lineEnd = lineStart;
    while (lineEnd < size && text[lineEnd] != '\n') ++lineEnd;
    size_t next = lineEnd < size ? lineEnd + 1 : lineEnd;
    Span line = Trim(text, {lineStart, lineEnd});
    char first = line.begin < line.end ? text[line.begin] : '\0';

    if (first == '[') {
      const void* close = std::memchr(text + line.begin, ']', line.end - line.begin);
      if (close) {
        size_t closeAt = static_cast<size_t>(static_cast<const char*>(close) - text);
        inSection = EqualsNoCase(text, Trim(text, {line.begin + 1, closeAt}), section);
        inFirstBlock = inSection && !sectionFound;
        if (inFirstBlock) {
          sectionFound = true;
          insertAt = next;
          insertNeedsBreak = next == lineEnd;
        }
      } else {
        // An unclosed header ends the section for the reader: its keys
        // belong to no section.
        inSection = false;
        inFirstBlock = false;
      }
    } else if (inSection && first != '\0' && first != ';' && first != '#') {
      const void* equals = std::memchr(text + line.begin, '=', line.end - line.begin);
      if (equals) {
        size_t equalsAt = static_cast<size_t>(static_cast<const char*>(equals) - text);
        if (EqualsNoCase(text, Trim(text, {line.begin, equalsAt}), key)) {
          keyFound = true;
          valueSpan = Trim(text, {equalsAt + 1, line.end});
        } else if (inFirstBlock) {
          insertAt = next;
          insertNeedsBreak = next == lineEnd;
        }
      }
    }
    lineStart = next;
  }

  size_t valueLength = std::strlen(value);
  bool ok;
  if (keyFound) {
    const char* pieces[] = {text, value, text + valueSpan.end};
    size_t sizes[] = {valueSpan.begin, valueLength, size - valueSpan.end};
    ok = ReplaceFile(path, pieces, sizes, 3);
  } else {
    // "key=value" plus line ending; for a new section its header first.
    size_t newlineLength = std::strlen(newline);
    size_t keyLength = std::strlen(key);
    size_t sectionLength = std::strlen(section);
    size_t addedBytes = 2 * newlineLength + sectionLength + 2 + newlineLength + keyLength + 1 +
                        valueLength + newlineLength + 1;
    HeapText addedBlock(static_cast<char*>(BroxAlloc(addedBytes)));
    char* added = addedBlock.Raw();
    size_t used = 0;
    auto put = [&](const char* piece, size_t length) {
      std::memcpy(added + used, piece, length);
      used += length;
    };
    size_t at;
    if (sectionFound) {
      at = insertAt;
      if (insertNeedsBreak) put(newline, newlineLength);
    } else {
      at = size;
      if (size > 0 && text[size - 1] != '\n') put(newline, newlineLength);
      // A blank line between the last section and the new one.
      if (size > 0) put(newline, newlineLength);
      put("[", 1);
      put(section, sectionLength);
      put("]", 1);
      put(newline, newlineLength);
    }
    put(key, keyLength);
    put("=", 1);
    put(value, valueLength);
    put(newline, newlineLength);
    const char* pieces[] = {text, added, text + at};
    size_t sizes[] = {at, used, size - at};
    ok = ReplaceFile(path, pieces, sizes, 3);
  }
  return ok;
}

}  // namespace brox
