#pragma once
// Checks for local paths that arrive from outside (request bodies, queries, stored rows)
// before they reach the file system. The system calls read a path only up to its first NUL
// byte, so "/photos\0x" would act on "/photos" while the service stores, compares and joins
// the whole text: a walk of such a folder builds ever longer names that all open the same
// folder, and a removal would unwatch a folder other than the one named. Such a path names
// nothing on disk; every route and worker that takes a path refuses it.
#include <string_view>

namespace lr::local_path {

// True when the text holds a NUL byte and so can name no file.
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace lr::local_path
