/*
 * Reads usage ledgers (newline-separated records, plain or gzip) and sums them into a UsageReport.
 * sum_ledgers expands directories into their sorted ledger files and opens every path once up
 * front, so that a missing file fails before any line is counted; it then reads each file through
 * read_ledger. read_ledger_fd detects gzip from the first read and hands the rest of the stream to
 * read_gzip. Both paths feed LedgerLineSplitter, which delivers whole lines and reports overlong
 * ones as nothing. Each file's rise in the report's malformed count becomes a SkippedLines entry.
 */
#include "app/ledger_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/net.h"
#include "quib/decompress.h"

namespace quib {
namespace {

Error read_error(const std::string& path, int err) { return Error("cannot read " + path + ": " + std::strerror(err)); }

bool is_ledger_name(std::string_view name) {
    // The ".jsonl." form also admits names such as "a.jsonl.gz" or "a.jsonl.1".
    return name.ends_with(".jsonl") || name.find(".jsonl.") != std::string_view::npos;
}

bool starts_gzip(std::string_view bytes) {
    // The two magic bytes that open every gzip member.
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Only regular files are kept (stat follows links), and subdirectories are not entered. Byte-wise
// sorting gives a stable order, with "a.jsonl" before "a.jsonl.1". A directory without any ledger
// is an error.
Result<std::vector<std::string>> ledgers_in(const std::string& dir_path) {
    std::unique_ptr<DIR, DirClose> dir(::opendir(dir_path.c_str()));
    if (!dir) return fail(read_error(dir_path, errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (!is_ledger_name(name)) continue;
        struct stat info {};
        std::string path = dir_path + "/" + std::string(name);
        // An entry that stat cannot read is skipped silently.
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.emplace_back(name);
    }
    if (names.empty()) return fail(Error("cannot read " + dir_path + ": no *.jsonl ledger in it"));
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(dir_path + "/" + name);
    return paths;
}

// Inflates gzip members from `fd` (the first `start` bytes already read) into lines.
Status read_gzip(int fd, const std::string& name, std::string_view start, LedgerLineSplitter& lines,
                 const LedgerLineSplitter::OnLine& on_line) {
    InflatePtr inflater = new_gzip_inflater();
    if (!inflater) return fail(Error("cannot read " + name + ": no gzip decoder"));
    // The bytes already read by the caller are decoded first.
    std::string input(start);
    std::string output(kLedgerReadStep, '\0');
    uint64_t inflated = 0;
    bool at_end = false;
    bool member_open = true;
    // Appends up to one step of input; a read of zero sets at_end.
    auto read_more = [&]() -> Status {
        size_t had = input.size();
        input.resize(had + kLedgerReadStep);
        auto n = read_some(fd, input.data() + had, kLedgerReadStep);
        if (!n) return fail(Error("cannot read " + name + ": " + n.error().text));
        input.resize(had + *n);
        at_end = *n == 0;
        return {};
    };
    for (;;) {
        if (input.empty()) {
            if (at_end) break;
            if (auto read = read_more(); !read) return read;
            continue;
        }
        if (!member_open) {
            // Another member follows, or trailing bytes that end the data quietly.
            if (input.size() < 2 && !at_end) {
                if (auto read = read_more(); !read) return read;
                continue;
            }
            // Bytes that are not gzip end the data without error, because no member is open.
            if (!starts_gzip(input)) break;
            // The same decoder is reused for each concatenated member.
            inflateReset(inflater.get());
            member_open = true;
        }
        z_stream& z = *inflater;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress could be made, and it ends the inner loop.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return fail(Error("cannot read " + name + ": damaged gzip data"));
            }
            size_t produced = output.size() - z.avail_out;
            inflated += produced;
            // The cap counts the inflated bytes of all members together.
            if (inflated > kMaxInflatedLedger) {
                return fail(Error("cannot read " + name + ": it inflates to more than " +
                                  std::to_string(kMaxInflatedLedger >> 30) + " GiB"));
            }
            lines.feed(std::string_view(output.data(), produced), on_line);
        } while (rc == Z_OK && (z.avail_out == 0 || z.avail_in > 0));
        // Consumed input is dropped, and the unread tail stays; after Z_STREAM_END, that tail may
        // begin the next member.
        input.erase(0, input.size() - z.avail_in);
        if (rc == Z_STREAM_END) member_open = false;
    }
    // Data that ends inside a member is an error, even if its lines were already delivered.
    if (member_open) return fail(Error("cannot read " + name + ": the gzip data ends early"));
    return {};
}

}  // namespace

// held_ carries a partial line across calls. Once held_ plus the new piece would exceed
// kMaxLedgerLine, the line is marked overlong and its bytes and memory are released; the rest of
// it is discarded up to its newline, and the line is reported as nothing.
void LedgerLineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        if (!overlong_ && held_.size() + piece.size() > kMaxLedgerLine) {
            overlong_ = true;
            held_.clear();
            held_.shrink_to_fit();
        }
        if (end == std::string_view::npos) {
            if (!overlong_) held_.append(piece);
            return;
        }
        if (overlong_) {
            on_line(std::nullopt);
        } else if (held_.empty()) {
            // A line lying wholly inside one chunk is passed as a view, without copying.
            on_line(piece);
        } else {
            held_.append(piece);
            // This view into held_ is valid only during the callback.
            on_line(held_);
            held_.clear();
        }
        overlong_ = false;
        bytes.remove_prefix(end + 1);
    }
}

// A last line without a newline is still delivered; an empty tail produces nothing.
void LedgerLineSplitter::finish(const OnLine& on_line) {
    if (overlong_) {
        on_line(std::nullopt);
    } else if (!held_.empty()) {
        on_line(held_);
    }
    held_.clear();
    overlong_ = false;
}

Result<std::vector<std::string>> expand_ledger_paths(const std::vector<std::string>& named) {
    std::vector<std::string> paths;
    for (const std::string& path : named) {
        struct stat info {};
        // A path that stat cannot read is kept as a file, so its error comes from the open.
        if (path != kStdinLedger && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            auto inside = ledgers_in(path);
            if (!inside) return fail(inside.error());
            paths.insert(paths.end(), inside->begin(), inside->end());
        } else {
            paths.push_back(path);
        }
    }
    return paths;
}

Status read_ledger_fd(int fd, const std::string& name, const LedgerLineSplitter::OnLine& on_line) {
    LedgerLineSplitter lines;
    std::string buffer(kLedgerReadStep, '\0');
    bool first = true;
    for (;;) {
        auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n) return fail(Error("cannot read " + name + ": " + n.error().text));
        std::string_view bytes(buffer.data(), *n);
        // Only the first read is tested for gzip; an empty input leaves first false and ends at
        // the zero-length read.
        if (first && starts_gzip(bytes)) {
            if (auto read = read_gzip(fd, name, bytes, lines, on_line); !read) return read;
            break;
        }
        first = false;
        if (*n == 0) break;
        lines.feed(bytes, on_line);
    }
    lines.finish(on_line);
    return {};
}

Status read_ledger(const std::string& path, const LedgerLineSplitter::OnLine& on_line, int stdin_fd) {
    if (path == kStdinLedger) return read_ledger_fd(stdin_fd, "standard input", on_line);
    // O_CLOEXEC keeps the descriptor out of any child process.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(read_error(path, errno));
    return read_ledger_fd(fd.get(), path, on_line);
}

Result<std::vector<SkippedLines>> sum_ledgers(const std::vector<std::string>& named, UsageReport& report,
                                              int stdin_fd) {
    auto paths = expand_ledger_paths(named);
    if (!paths) return fail(paths.error());
    for (const std::string& path : *paths) {
        if (path == kStdinLedger) continue;
        // This pass only checks that each file opens; the descriptor is closed at once and
        // reopened by read_ledger.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return fail(read_error(path, errno));
    }
    std::vector<SkippedLines> skipped;
    for (const std::string& path : *paths) {
        uint64_t before = report.malformed;
        auto read = read_ledger(
            path,
            [&](std::optional<std::string_view> line) {
                if (line) {
                    add_ledger_line(report, *line);
                } else {
                    ++report.malformed;
                }
            },
            stdin_fd);
        if (!read) return fail(read.error());
        // Files that added no malformed lines get no entry.
        if (report.malformed > before) {
            skipped.push_back({path == kStdinLedger ? "standard input" : path, report.malformed - before});
        }
    }
    return skipped;
}

}  // namespace quib
