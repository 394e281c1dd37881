// The window tests' own desktop: a machine's data folders that share a name
// (a /usr/local/share/glib-2.0 beside /usr/share/glib-2.0) must each stay
// whole, or GTK loses the system's schemas, while no desktop entry of the
// machine's is reachable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/desktop_env.hpp"
#include "unit/sandbox.hpp"

using tw::test::desktop_env;
using tw::test::EnvGuard;
using tw::test::folder_list;
using tw::test::TempDir;
using tw::test::write_file;

namespace {

// The listed data folders in which `relative` exists, as GLib looks for it.
std::vector<std::string> reachable(const std::string& relative) {
    std::vector<std::string> found;
    for (const auto& folder : folder_list(std::getenv("XDG_DATA_DIRS")))
        if (std::filesystem::exists(folder + "/" + relative)) found.push_back(folder);
    return found;
}

}  // namespace

TEST(TestDesktop, EachDataFolderStaysWholeInItsPlaceWithoutItsDesktopEntries) {
    TempDir machine, home;
    for (const std::string name : {"local", "system"}) {
        write_file(machine / name + "/glib-2.0/schemas/" + name + ".gschema.xml", "<schemalist/>");
        write_file(machine / name + "/applications/" + name + "-browser.desktop",
                   "[Desktop Entry]\n");
    }
    std::filesystem::create_directories(machine / "local/mime");
    write_file(machine / "system/mime/packages/types.xml", "<mime-info/>");
    EnvGuard data_dirs("XDG_DATA_DIRS", machine / "local" + "::" + machine / "system");
    EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
    EnvGuard data_home("XDG_DATA_HOME", std::nullopt);

    desktop_env(home.path());

    const auto local = reachable("glib-2.0/schemas/local.gschema.xml");
    const auto system = reachable("glib-2.0/schemas/system.gschema.xml");
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(system.size(), 1u);
    const auto listed = folder_list(std::getenv("XDG_DATA_DIRS"));
    EXPECT_EQ(listed, (std::vector<std::string>{local[0], system[0]})) << "in the machine's order";
    EXPECT_EQ(reachable("mime/packages/types.xml"), system) << "an empty folder hides nothing";
    EXPECT_EQ(reachable("applications"), std::vector<std::string>{});
    for (const auto& folder : listed) EXPECT_EQ(folder.rfind(home.path(), 0), 0u) << folder;
}

// Unset or empty, the list is GLib's default, and each folder of it gets its
// own shadow all the same.
TEST(TestDesktop, AnUnsetOrEmptyListStandsForTheDefaultFolders) {
    const std::vector<std::optional<std::string>> values = {std::nullopt, ":"};
    for (const auto& value : values) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        TempDir home;
        EnvGuard data_dirs("XDG_DATA_DIRS", value);
        EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
        EnvGuard data_home("XDG_DATA_HOME", std::nullopt);

        desktop_env(home.path());

        const auto listed = folder_list(std::getenv("XDG_DATA_DIRS"));
        ASSERT_EQ(listed.size(), 2u);
        const std::vector<std::string> defaults = {"/usr/local/share", "/usr/share"};
        for (std::size_t i = 0; i < listed.size(); ++i)
            for (const auto& entry : std::filesystem::directory_iterator(listed[i]))
                EXPECT_EQ(std::filesystem::read_symlink(entry.path()).parent_path(), defaults[i])
                    << entry.path();
        EXPECT_EQ(reachable("applications"), std::vector<std::string>{});
    }
}
