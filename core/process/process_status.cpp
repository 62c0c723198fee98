#include "core/process/process_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace ze::core::process {

std::optional<process_status> process_status::of(pid_t id) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(id));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    // "pid (name) state ppid pgrp session ...": the name may hold anything, ')' included.
    const std::string_view stat(text, static_cast<std::size_t>(got));
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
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
    status.state = fields[0].size() == 1 ? fields[0][0] : 0;
    if (!number(fields[1], status.parent) || !number(fields[3], status.session)) return std::nullopt;
    return status;
}

void process_status::each(const std::function<void(const process_status&)>& visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        pid_t id = 0;
        const auto [at, error] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (error != std::errc() || at != name.data() + name.size() || id <= 0) continue;
        if (const auto status = of(id)) visit(*status);
    }
    ::closedir(proc);
}

}  // namespace ze::core::process
