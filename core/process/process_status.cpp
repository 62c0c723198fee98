/*
 * Reads a process's stat line into a fixed stack buffer and splits it by hand: the name lies
 * between the outer parentheses, and the state and ids follow. The walk lists /proc itself and
 * passes each numeric entry to the same parser, so a process that goes between the listing and the
 * read is skipped. Neither keeps state between calls.
 */
#include "core/process/process_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace ze::core::process {

std::optional<process_status> process_status::of(pid_t id) noexcept {
    // "/proc/<id>/stat", without a formatter: this runs in signal handlers.
    char path[32] = "/proc/";
    // Six bytes stay free at the end for "/stat" and its zero, so the copy below can't overrun: 32
    // - 6 - 6 leaves 20 characters for the id.
    const auto [end, error] = std::to_chars(path + 6, path + sizeof path - 6, id);
    if (error != std::errc()) return std::nullopt;
    const std::string_view file_name = "/stat";
    file_name.copy(end, file_name.size());
    end[file_name.size()] = '\0';

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    // "pid (name) state ppid pgrp session ...": the name may hold anything, ')' included.
    const std::string_view stat(text, static_cast<std::size_t>(got));
    const std::size_t open = stat.find('(');
    // The last ')' closes the name, as no field after it holds one: in "7 (a) b) S 1 7 7" the name
    // is "a) b" and the fields start at "S".
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    std::string_view fields[4];
    for (auto& field : fields) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest = rest.substr(start);
        const std::size_t end = rest.find(' ');
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const auto number = [](std::string_view text, pid_t& value) {
        const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc() && at == text.data() + text.size();
    };
    process_status status;
    status.id = id;
    // One byte less than the array, which starts zeroed, so a name cut to fit still ends in a
    // zero.
    const std::size_t room = status.name.size() - 1;
    stat.substr(open + 1, std::min(close - open - 1, room)).copy(status.name.data(), room);
    status.state = fields[0].size() == 1 ? fields[0][0] : 0;
    if (!number(fields[1], status.parent) || !number(fields[2], status.group) || !number(fields[3], status.session)) {
        return std::nullopt;
    }
    return status;
}

void process_status::each_with(void (*visit)(const process_status&, void*), void* context) {
    // getdents64 rather than readdir, which allocates.
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(8) char entries[4096];
    for (long size; (size = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            // Moved on before the checks below, so that an entry skipped with continue isn't
            // looked at again.
            offset += entry->d_reclen;
            const std::string_view name = entry->d_name;
            pid_t id = 0;
            const auto [at, error] = std::from_chars(name.data(), name.data() + name.size(), id);
            if (error != std::errc() || at != name.data() + name.size() || id <= 0) continue;
            if (const auto status = of(id)) visit(*status, context);
        }
    }
    ::close(proc);
}

}  // namespace ze::core::process
