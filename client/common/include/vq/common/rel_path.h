#pragma once
// Relative paths inside a share as the folder-access tables name them.
#include <string>
#include <string_view>

namespace vq {

// Splits at "/" and "\", drops empty and "." segments and joins the rest with "/".
// ".." stays: the key names a path, it does not resolve one.
std::string normalize_rel(std::string_view path);

// A per-file grant's key: share + "/" + normalize_rel(path). Ends with "/" when the
// path names no file.
std::string file_key(std::string_view share, std::string_view path);

}  // namespace vq
