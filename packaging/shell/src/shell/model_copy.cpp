/*
 * Installs the search models by copying a folder tree into a ".partial" sibling of the target and
 * renaming it into place only after the whole copy succeeded. copy_dir_recursive walks one folder
 * level at a time. It recurses into real folders, judged without following links, and hands every
 * other entry to copy_file_content. The first error ends the walk and is passed back up as a
 * std::error_code.
 */
#include "shell/model_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "shell/unique_fd.hpp"

namespace tw::shell {

namespace fs = std::filesystem;

namespace {

// Reads errno at once, before any later call can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Content and permission bits; the source is opened following links. Only a
// regular file is copied, so a link to a folder, a device or a socket stops
// the copy (non-blocking open: a FIFO must not hang it).
std::error_code copy_file_content(const fs::path& source, const fs::path& target) {
    // A link to a folder is opened through the link, so fstat sees a directory and the entry is
    // refused with EISDIR.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.fd() < 0) return last_error();
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return {EISDIR, std::generic_category()};
    if (!S_ISREG(st.st_mode)) return {ENOTSUP, std::generic_category()};
    // O_TRUNC overwrites an existing target file; the 0600 mode is only a start, replaced by the
    // source's bits after the content is written.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd() < 0) return last_error();
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(in.fd(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) break;
        // A write may take fewer bytes than asked: for got 65536 and put 40000, the next pass
        // writes the remaining 25536 from buffer + 40000.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out.fd(), buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += put;
        }
    }
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits
    // of st_mode.
    if (::fchmod(out.fd(), st.st_mode & 07777) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code copy_dir_recursive(const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return ec;
    fs::directory_iterator it(source, ec);
    if (ec) return ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path to = fs::path(target) / entry.path().filename();
        const fs::file_status own = entry.symlink_status(ec);
        if (ec) return ec;
        const bool folder = own.type() == fs::file_type::directory;
        ec = folder ? copy_dir_recursive(entry.path(), to) : copy_file_content(entry.path(), to);
        if (ec) return ec;
    }
    // ec is empty here unless advancing the iterator failed.
    return ec;
}

std::string partial_models_path(const std::string& target) {
    // Trailing slashes are dropped first, so "/a/models//" gives "/a/models.partial".
    std::string base = target;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + ".partial";
}

std::error_code install_models(const std::string& source, const std::string& target) {
    const std::string partial = partial_models_path(target);
    std::error_code ignored;
    // Clears a leftover from an earlier interrupted run so the copy starts from nothing; a failure
    // here is ignored.
    fs::remove_all(partial, ignored);
    std::error_code ec = copy_dir_recursive(source, partial);
    if (!ec && std::rename(partial.c_str(), target.c_str()) != 0) ec = last_error();
    // A failed copy gives its space back at once (a full disk is one cause).
    if (ec) fs::remove_all(partial, ignored);
    return ec;
}

}  // namespace tw::shell
