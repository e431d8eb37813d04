// The one rule for a name's stem and extension, and the argument filter.
#pragma once

#include <regex>
#include <string_view>

namespace pictitle {

// The extension of `name`: from its last dot to its end, dot included,
// provided no slash follows that dot; otherwise empty. So "photo.JPG" has
// ".JPG", "archive.tar.gz" has ".gz", ".jpg" has ".jpg", "x." has ".", and
// "dir.d/file" has none. The result is a view into `name`.
[[nodiscard]] std::string_view extensionOf(std::string_view name);

// `name` without its extension. The result is a view into `name`.
[[nodiscard]] std::string_view stemOf(std::string_view name);

// Admits a command-line argument that ends in a dot and one of jpg, jpeg,
// png or gif in any mixture of ASCII case. Only the very end of the text
// counts: a trailing line break or blank refuses it. Built before main runs
// and only read afterwards.
extern const std::regex ImageExtensionRegex;

// Whether ImageExtensionRegex admits `argument`.
[[nodiscard]] bool hasImageExtension(std::string_view argument);

}  // namespace pictitle
