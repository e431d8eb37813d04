// How a line is shown on a terminal: text that a remote party wrote (a
// model's answer, a server's error body) must not be able to move the
// cursor, clear the screen, set the window title or reorder what the user
// reads. Through a pipe or into a file nothing of this applies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pictitle {

// Whether line breaks in the text are shown as line breaks.
enum class LineBreaks {
  kEscape,  // a name: a line break could forge a second line
  kKeep,    // an error body: LF, and CR directly before an LF, stay
};

// Calls `write` with consecutive pieces that together make the terminal
// form of `text`: every byte as it is, except that each byte of these is
// shown as "\x" and two lower-case hexadecimal digits ("\x1b"):
//  - ASCII controls (below 0x20, and 0x7F) but tab, and, with
//    LineBreaks::kKeep, LF and a CR that an LF follows;
//  - C1 controls (U+0080 to U+009F, two bytes each);
//  - the bidirectional embedding, override and isolate controls U+202A to
//    U+202E and U+2066 to U+2069 (three bytes each);
//  - every byte that is not part of valid UTF-8.
// A backslash in `text` is shown as it is. Never allocates beyond what
// `write` does; the pieces point into `text` or into static storage.
void writeForTerminal(std::string_view text, LineBreaks lineBreaks,
                      const std::function<void(std::string_view)>& write);

// The terminal form of `text`, as writeForTerminal makes it, in one string.
[[nodiscard]] std::string escapeForTerminal(std::string_view text,
                                            LineBreaks lineBreaks);

}  // namespace pictitle
