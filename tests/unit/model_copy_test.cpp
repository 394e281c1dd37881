/*
 * Tests the model-folder copy: copy_dir_recursive returns false on success and true once it meets
 * an entry it will not copy, and install_models builds its copy at partial_models_path next to the
 * target, so only a whole copy reaches the target. Each test works inside its own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "sandbox.hpp"
#include "shell/model_copy.hpp"

using namespace tw::shell;
using tw::test::read_file;
using tw::test::TempDir;
using tw::test::write_file;

namespace fs = std::filesystem;

namespace {

// The 07777 mask keeps the permission bits plus setuid, setgid and sticky, so a copy that dropped
// or added any of them would show here.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(ModelCopy, CopiesTreesFilesLinksAndPermissionBits) {
    TempDir dir;
    const std::string src = dir / "models";
    write_file(src + "/top.bin", "top");
    write_file(src + "/a/b/deep.bin", "deep");
    chmod((src + "/a/b/deep.bin").c_str(), 0750);
    fs::create_directories(src + "/empty");
    // The link points at a file inside the tree and must arrive as a regular file holding top's
    // bytes.
    fs::create_symlink(src + "/top.bin", src + "/link.bin");

    // A false result means the whole tree was copied.
    EXPECT_FALSE(copy_dir_recursive(src, dir / "out/models"));
    EXPECT_EQ(read_file(dir / "out/models/top.bin"), "top");
    EXPECT_EQ(read_file(dir / "out/models/a/b/deep.bin"), "deep");
    EXPECT_EQ(mode_of(dir / "out/models/a/b/deep.bin"), 0750u);
    EXPECT_TRUE(fs::is_directory(dir / "out/models/empty"));
    EXPECT_FALSE(fs::is_symlink(dir / "out/models/link.bin")) << "a link is copied as a file";
    EXPECT_EQ(read_file(dir / "out/models/link.bin"), "top");
}

TEST(ModelCopy, StopsAtEntriesThatAreNotFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // Each of these makes the copy report failure, and so does a source folder that does not
    // exist.
    const Case cases[] = {
        {"link to a folder", [](const std::string& p) { fs::create_directory_symlink("/tmp", p); }},
        {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/x", p); }},
        {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "models");
        c.make(dir / "models/odd");
        EXPECT_TRUE(copy_dir_recursive(dir / "models", dir / "out"));
    }
    TempDir dir;
    EXPECT_TRUE(copy_dir_recursive(dir / "missing", dir / "out"));
}

TEST(ModelCopy, InstallRenamesOnlyAWholeCopyIntoPlace) {
    TempDir dir;
    const std::string target = dir / "data/models";
    write_file(dir / "models/ok.bin", "ok");
    // A partial folder left by an earlier copy must be cleared, not merged, so stale.bin must not
    // reach the target.
    write_file(partial_models_path(target) + "/stale.bin", "left by a killed copy");
    EXPECT_FALSE(install_models(dir / "models", target));
    EXPECT_EQ(read_file(target + "/ok.bin"), "ok");
    EXPECT_FALSE(fs::exists(target + "/stale.bin"));
    EXPECT_FALSE(fs::exists(partial_models_path(target)));

    TempDir broken;
    write_file(broken / "models/ok.bin", "ok");
    // The folder link makes the copy fail, after which neither the target nor the partial folder
    // may remain.
    fs::create_directory_symlink("/tmp", broken / "models/zz-folder-link");
    EXPECT_TRUE(install_models(broken / "models", broken / "data/models"));
    EXPECT_FALSE(fs::exists(broken / "data/models")) << "no partial target, so the next run retries";
    EXPECT_FALSE(fs::exists(partial_models_path(broken / "data/models")));
}
