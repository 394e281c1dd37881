// The desktop folders of a test's own, with the machine's desktop entries
// out of reach.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tw::test {

// The folders of a colon-separated list, empty ones left out.
inline std::vector<std::string> folder_list(const std::string& list) {
    std::vector<std::string> folders;
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = list.find(':', start);
        std::string folder = list.substr(start, end - start);
        if (!folder.empty()) folders.push_back(std::move(folder));
    }
    return folders;
}

// The desktop's folders for a test rooted at `root`. Each system data folder
// is stood in for by a shadow of links to all it holds but its desktop
// entries, listed in the same order, so that GLib merges the shadows as it
// would the folders: the GSettings schemas, the MIME database and the icons
// that GTK and WebKit need stay within reach from every folder that has them.
inline void desktop_env(const std::string& root) {
    namespace fs = std::filesystem;
    setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/.local/share").c_str(), 1);
    const char* listed = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> folders = folder_list(listed ? listed : "");
    if (folders.empty()) folders = {"/usr/local/share", "/usr/share"};  // GLib's default
    std::string shadows;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const fs::path shadow = fs::path(root) / "system-data" / std::to_string(i);
        fs::create_directories(shadow);
        std::error_code error;
        for (fs::directory_iterator it(folders[i], error), last; !error && it != last;
             it.increment(error)) {
            std::error_code ignored;
            if (it->path().filename() != "applications")
                fs::create_symlink(it->path(), shadow / it->path().filename(), ignored);
        }
        shadows += (shadows.empty() ? "" : ":") + shadow.string();
    }
    setenv("XDG_DATA_DIRS", shadows.c_str(), 1);
}

}  // namespace tw::test
