// The one-time copy of the search models from the bundle into the support
// directory.
#pragma once

#include <string>
#include <system_error>

namespace tw::shell {

// Copies a folder tree: folders recursively, every other entry (links
// included, followed) as a file with its content and permission bits. Stops
// at the first error and returns it; what was copied before stays.
std::error_code copy_dir_recursive(const std::string& source, const std::string& target);

// Copies source into a temporary sibling of target and renames it into place
// only when the whole copy succeeded, so an interrupted copy never leaves a
// partial target behind. A leftover temporary folder is removed first.
std::error_code install_models(const std::string& source, const std::string& target);

// The temporary sibling that install_models copies into.
std::string partial_models_path(const std::string& target);

}  // namespace tw::shell
