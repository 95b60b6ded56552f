# Writes a libFuzzer dictionary of every command trigger in a Brox.ini, one
# quoted entry per trigger, so the chat and IRC targets try real commands.
# Usage: cmake -DINI=<Brox.ini> -DOUT=<file.dict> -P trigger_dictionary.cmake
file(STRINGS "${INI}" lines REGEX "^[ \t]*[Tt][Rr][Ii][Gg][Gg][Ee][Rr][ \t]*=")
set(entries "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[^=]*=" "" words "${line}")
  string(STRIP "${words}" words)
  string(REGEX REPLACE "[ \t]+" ";" words "${words}")
  foreach(word IN LISTS words)
    # Dictionary entries are C-style strings: escape what would end them.
    string(REPLACE "\\" "\\\\" word "${word}")
    string(REPLACE "\"" "\\\"" word "${word}")
    string(APPEND entries "\"${word}\"\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INI} has no Trigger keys")
endif()
file(WRITE "${OUT}.new" "${entries}")
file(RENAME "${OUT}.new" "${OUT}")
