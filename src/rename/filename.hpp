// The argument filter.
#pragma once

#include <regex>
#include <string_view>

namespace pictitle {

// Admits a command-line argument that ends in a dot and one of jpg, jpeg,
// png or gif in any mixture of ASCII case. Only the very end of the text
// counts: a trailing line break or blank refuses it. Built before main runs
// and only read afterwards.
extern const std::regex ImageExtensionRegex;

// Whether ImageExtensionRegex admits `argument`.
[[nodiscard]] bool hasImageExtension(std::string_view argument);

}  // namespace pictitle
