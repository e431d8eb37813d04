// Hiding the secrets in a line that is shown (the API key, a proxy's or the
// endpoint's password): each in every form an echo of the request may write
// it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pictitle {

// The shortest secret that maskSecret hides: a shorter one would hide
// common words and numbers and show more than it hides.
inline constexpr std::size_t kMinMaskedSecretSize = 8;

// `text` with every byte that belongs to an occurrence of the API key
// `secret` hidden: each run of such bytes (overlapping occurrences make one
// run) becomes "***". An occurrence is the key as configured or as a header
// sends it (blanks, tabs and line breaks trimmed at both ends), in any of
// the forms an echo may write it, mixed freely: each character as itself,
// JSON-escaped (\/, \", \\, \b, \f, \n, \r, \t, or \uXXXX in either hex
// case, a surrogate pair above U+FFFF), or each of its bytes
// percent-encoded (%HH in either case, a blank also as '+'). A form shorter
// than kMinMaskedSecretSize as sent (the trimmed key counted on its own)
// hides nothing.
// Works in place on `text`, which it returns: no memory in proportion to
// the text, time in proportion to its length (times the key's length at
// worst, for a text that repeats the key's beginning everywhere).
[[nodiscard]] std::string maskSecret(std::string text, std::string_view secret);

// The same for several secrets at once: a byte is hidden when it belongs to
// an occurrence of any of them, so that secrets that overlap in the text are
// hidden whole.
[[nodiscard]] std::string maskSecrets(std::string text,
                                      const std::vector<std::string>& secrets);

}  // namespace pictitle
