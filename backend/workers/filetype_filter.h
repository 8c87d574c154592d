#pragma once
// Which files may enter the backup pipeline by their extension.
#include <string>

namespace lr::filetype_filter {

// The final component's text from its last "." on, lower-cased; "" when it has none
// (no dot, or only dots before the last one, as in ".jpg").
std::string extension_of(const std::string& path);

// True when the path's extension is on the user's list (or the list is empty). A change of
// the stored list applies to the very next call.
bool allowed(const std::string& path);

}  // namespace lr::filetype_filter
