// POSIX path helpers for pages: pure text work, no file is touched.
#include <glib.h>

#include "framework/catalogue.hpp"
#include "framework/gtk/operations.hpp"

namespace tw::fw::gtk {
namespace {

// Walks the segments between slashes, dropping empty and "." segments. ".." removes the previous
// segment unless that is itself "..". With nothing to remove it is kept for a relative path and
// dropped for an absolute one. A trailing slash survives. Examples: "a/./b/../c/" gives "a/c/",
// "/../x" gives "/x", "../../a" stays, and "./" gives "./".
std::string normalize(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    const bool trailing = path.back() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop runs until start passes the end, so the segment after the last slash is handled
    // too, even when it is empty.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    if (out.empty()) out = ".";
    if (trailing && out.back() != '/') out += '/';
    return out;
}

// Trailing slashes are ignored: "/a/b//" gives "b". An empty path or one made only of slashes
// gives "".
std::string basename_of(const std::string& path) {
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return "";
    const auto slash = path.rfind('/', last);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       last - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Every item must be a string; one non-string item throws for the whole call.
std::vector<std::string> paths_arg(const OperationCall& call) {
    std::vector<std::string> out;
    auto it = call.args.is_object() ? call.args.find("paths") : call.args.end();
    if (it == call.args.end() || !it->is_array())
        throw OperationError(call.key + ": the argument paths must be a list of strings");
    for (const auto& item : *it) {
        if (!item.is_string())
            throw OperationError(call.key + ": the argument paths must be a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Empty parts are skipped and the rest are joined with "/" and normalized. ["a", "/b", "../c"]
// becomes "a//b/../c" and then "a/c". With no non-empty parts the result is ".".
void path_join(OperationCall& call) {
    std::string joined;
    for (const auto& part : paths_arg(call)) {
        if (part.empty()) continue;
        joined += (joined.empty() ? "" : "/") + part;
    }
    reply_with(call, normalize(joined));
}

// Parts are taken from the right until one is absolute, and those to its left are ignored. ["/x",
// "y", "/z", "w"] gives "/z/w". Without an absolute part the current directory is prefixed. A
// trailing slash is then removed unless the result is just "/".
void path_resolve(OperationCall& call) {
    const auto parts = paths_arg(call);
    std::string resolved;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        resolved = *it + (resolved.empty() ? "" : "/" + resolved);
        absolute = it->front() == '/';
    }
    if (!absolute) {
        gchar* cwd = g_get_current_dir();
        resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
        g_free(cwd);
    }
    std::string out = normalize(resolved);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    reply_with(call, out);
}

void path_normalize(OperationCall& call) { reply_with(call, normalize(string_arg(call, "path"))); }

// Trailing slashes are ignored, and so is the run of slashes before the last name. "/a/b/" gives
// "/a", "a//b" gives "a", "/a" gives "/", "a" gives "." and "///" gives "/".
void path_dirname(OperationCall& call) {
    const auto path = string_arg(call, "path");
    if (path.empty()) return reply_with(call, ".");
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos) return reply_with(call, "/");
    const auto slash = path.rfind('/', last);
    if (slash == std::string::npos) return reply_with(call, ".");
    const auto end = path.find_last_not_of('/', slash);
    reply_with(call, end == std::string::npos ? "/" : path.substr(0, end + 1));
}

// The suffix is removed only when the base name is longer than it. "a.txt" with ".txt" gives "a",
// while ".txt" with ".txt" stays ".txt". A missing or non-string "ext" is ignored.
void path_basename(OperationCall& call) {
    std::string base = basename_of(string_arg(call, "path"));
    auto ext = call.args.is_object() ? call.args.find("ext") : call.args.end();
    if (ext != call.args.end() && ext->is_string()) {
        const auto suffix = ext->get<std::string>();
        if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix))
            base.resize(base.size() - suffix.size());
    }
    reply_with(call, base);
}

// The extension runs from the last dot, unless every dot before it is part of a leading run.
// "a.b.c" gives ".c", ".bashrc" and ".." give "", "..a.b" gives ".b" and "a." gives ".".
void path_extname(OperationCall& call) {
    const std::string base = basename_of(string_arg(call, "path"));
    const auto dot = base.rfind('.');
    // A leading run of dots names a hidden file or a parent, not an extension.
    const auto first_other = base.find_first_not_of('.');
    if (dot == std::string::npos || first_other == std::string::npos || first_other > dot)
        return reply_with(call, "");
    reply_with(call, base.substr(dot));
}

// An empty path is not absolute; only a leading "/" counts.
void path_is_absolute(OperationCall& call) {
    const auto path = string_arg(call, "path");
    reply_with(call, !path.empty() && path.front() == '/');
}

}  // namespace

void add_path_operations(OperationTable& table) {
    table.emplace(op::path_join, path_join);
    table.emplace(op::path_resolve, path_resolve);
    table.emplace(op::path_normalize, path_normalize);
    table.emplace(op::path_dirname, path_dirname);
    table.emplace(op::path_basename, path_basename);
    table.emplace(op::path_extname, path_extname);
    table.emplace(op::path_is_absolute, path_is_absolute);
}

}  // namespace tw::fw::gtk
