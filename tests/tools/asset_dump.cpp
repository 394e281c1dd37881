// Writes the bytes that the shell serves for one asset key (default
// "/index.html") to standard output, decompressed as the window gets them, so
// that the start-page tests load exactly what ships.
#include <cstdio>
#include <string>

#include "config/assets.hpp"

int main(int argc, char** argv) {
    const std::string key = argc > 1 ? argv[1] : "/index.html";
    const auto bytes = tw::config::asset_table().get(key);
    if (!bytes) {
        std::fprintf(stderr, "asset_dump: no asset %s\n", key.c_str());
        return 1;
    }
    return std::fwrite(bytes->data(), 1, bytes->size(), stdout) == bytes->size() ? 0 : 1;
}
