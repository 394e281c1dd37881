// Default applications of the test's own, in its HOME: a recording script
// behind a desktop entry in the HOME's data folder, named in its
// mimeapps.list for the types it handles. The system's desktop entries are
// out of reach (see desktop_env), so that no handler the machine registered,
// a browser or a file manager, can ever stand in for the test's own.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gui/desktop_env.hpp"
#include "unit/sandbox.hpp"

namespace tw::test {

struct RecordingHandler {
    std::string record;  // each run appends its arguments here, a line each

    // The complete lines; one still being written is left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        const std::string text = read_file(record);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            found.push_back(text.substr(start, end - start));
        return found;
    }
};

// `field` is the desktop entry's field code for what it is given: %u for an
// address, %f for a file. A handler that must not launch names a working
// folder that does not exist, so that each launch fails before it runs.
inline RecordingHandler install_recording_handler(const std::string& root, const std::string& name,
                                                  const std::vector<std::string>& types,
                                                  const std::string& field, bool launches = true) {
    const RecordingHandler handler{root + "/" + name + ".record"};
    const std::string script = root + "/" + name;
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + handler.record + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::string mime_types, defaults;
    for (const auto& type : types) {
        mime_types += type + ";";
        defaults += type + "=" + name + ".desktop\n";
    }
    write_file(root + "/.local/share/applications/" + name + ".desktop",
               "[Desktop Entry]\nType=Application\nName=" + name + "\nNoDisplay=true\nMimeType=" + mime_types +
                   "\nExec=" + script + " " + field + "\n" +
                   (launches ? "" : "Path=" + root + "/no-such-folder\n"));
    const std::string list = root + "/.config/mimeapps.list";
    const std::string before = read_file(list);
    write_file(list, (before.empty() ? "[Default Applications]\n" : before) + defaults);
    return handler;
}

// The desktop entries that GIO knows for a type, by name: its default first,
// then every other that says it handles the type.
inline std::vector<std::string> handlers_for(const std::string& type) {
    std::vector<std::string> names;
    if (GAppInfo* chosen = g_app_info_get_default_for_type(type.c_str(), FALSE)) {
        names.emplace_back(g_app_info_get_id(chosen));
        g_object_unref(chosen);
    }
    GList* all = g_app_info_get_all_for_type(type.c_str());
    for (GList* it = all; it; it = it->next)
        if (names.empty() || names.front() != g_app_info_get_id(G_APP_INFO(it->data)))
            names.emplace_back(g_app_info_get_id(G_APP_INFO(it->data)));
    g_list_free_full(all, g_object_unref);
    return names;
}

}  // namespace tw::test
