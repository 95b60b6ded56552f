// Writes single keys of an INI file, the way the host reads them: section
// and key names match without regard to ASCII letter case, whitespace around
// names and values is trimmed, lines starting with ";" or "#" are comments,
// and the first occurrence of a key in its section is the one that counts.
//
// Only the value's bytes change (or one key line, or one section, is added);
// every other byte of the file stays as it was. The new file replaces the old
// one atomically (temporary file in the same folder, then rename), so a crash
// leaves either the old or the new file. A missing file is created.
#pragma once

namespace brox {

// False when an argument is unusable (null; a section or key that is empty,
// holds a line break, or would not read back as itself; a value with a line
// break) or the file cannot be read or replaced. On false the file is
// unchanged.
bool WriteProfileString(const char* path, const char* section, const char* key, const char* value);

}  // namespace brox
