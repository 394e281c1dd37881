/*
 * Reads at most the last 64 KiB of the log file, starting no earlier than a given offset, and
 * keeps its non-blank lines. log_tail_message appends text that opens with a blank line: lines
 * written since the offset, or failing that older ones, or a note that the log is empty.
 * port_conflict_in_log searches a tail, ignoring case, for wording that signals a failed bind.
 */
#include "shell/log_excerpt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "shell/paths.hpp"
#include "shell/text.hpp"

namespace tw::shell {

namespace {

constexpr std::uint64_t READ_WINDOW = 65536;

// Closes its descriptor on scope exit; copying is deleted so the descriptor is never closed twice.
class ReadFile {
public:
    explicit ReadFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The bytes from `start` (within the last READ_WINDOW bytes) to the end of
// the file; nothing on any failure.
std::optional<std::string> read_window(const std::string& path, std::uint64_t start) {
    const ReadFile file(path);
    if (file.fd() < 0) return std::nullopt;
    struct stat st {};
    const std::uint64_t size =
        fstat(file.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::uint64_t from = size >= READ_WINDOW ? size - READ_WINDOW : 0;
    // With a size of 100000 the window starts at 34464. A start of 10000 keeps 34464, a start of
    // 50000 moves the window to 50000, and a start past the end, as after truncation, is clamped
    // to the size, which reads nothing.
    from = std::min(std::max(from, start), size);
    if (lseek(file.fd(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
    std::string bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(file.fd(), buf, sizeof buf);
        if (n == 0) return bytes;
        if (n > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            return std::nullopt;
    }
}

}  // namespace

std::string log_tail(std::uint64_t start, std::size_t n) {
    const auto bytes = read_window(log_file_path(), start);
    if (!bytes || n == 0) return {};
    std::vector<std::string> kept;
    for (std::string& line : split_lines(utf8_lossy(*bytes)))
        if (!is_blank(line)) kept.push_back(std::move(line));
    // With 20 kept lines and n 14, copying starts at index 6.
    const std::size_t first = kept.size() > n ? kept.size() - n : 0;
    std::string tail;
    for (std::size_t k = first; k < kept.size(); ++k) {
        if (k > first) tail += '\n';
        tail += kept[k];
    }
    return tail;
}

std::string log_tail_message(std::uint64_t start) {
    const std::string fresh = log_tail(start, 14);
    if (!is_blank(fresh)) return "\n\nLast log lines:\n" + fresh;
    // Start 0 still reads only the last window, so the older lines come from at most the last 64
    // KiB.
    const std::string older = log_tail(0, 8);
    if (!is_blank(older))
        return "\n\nNothing was written to the log during this start. Its last lines, from "
               "before:\n" +
               older;
    return "\n\nThe log is empty: the server did not get far enough to write to it.";
}

std::string log_failure_message(const std::string& log_path, const std::string& reason) {
    return "\n\nThe log " + utf8_lossy(log_path) + " could not be opened (" + reason +
           "), so the server's output was not kept.";
}

bool port_conflict_in_log(const std::string& tail) {
    const std::string lower = lower_full(tail);
    // Matches against the lower-cased tail, so the phrases are written in lower case.
    for (const char* text : {"10048", "address already in use",
                             "only one usage of each socket address",
                             "error while attempting to bind"})
        if (lower.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace tw::shell
