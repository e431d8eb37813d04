// How a line is shown on a terminal: text that a remote party wrote (a
// model's answer, a server's error body) must not be able to move the
// cursor, clear the screen, set the window title or reorder what the user
// reads. Through a pipe or into a file nothing of this applies.
#pragma once

#include <functional>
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
//  - the bidirectional controls: the marks U+061C, U+200E and U+200F, the
//    embeddings and overrides U+202A to U+202E, the isolates U+2066 to
//    U+2069;
//  - the line and paragraph separators U+2028 and U+2029, and the
//    invisible U+200B and U+FEFF;
//  - every byte that is not part of valid UTF-8.
// A backslash in `text` is shown as it is. Never allocates beyond what
// `write` does; the pieces point into `text` or into static storage.
void writeForTerminal(std::string_view text, LineBreaks lineBreaks,
                      const std::function<void(std::string_view)>& write);

}  // namespace pictitle
