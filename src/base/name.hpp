// The one rule for a name's stem and extension.
#pragma once

#include <string_view>

namespace pictitle {

// The extension of `name`: from its last dot to its end, dot included,
// provided no slash follows that dot; otherwise empty. So "photo.JPG" has
// ".JPG", "archive.tar.gz" has ".gz", ".jpg" has ".jpg", "x." has ".", and
// "dir.d/file" has none. The result is a view into `name`.
[[nodiscard]] std::string_view extensionOf(std::string_view name);

// `name` without its extension. The result is a view into `name`.
[[nodiscard]] std::string_view stemOf(std::string_view name);

}  // namespace pictitle
