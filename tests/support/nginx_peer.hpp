#pragma once
// nginx-light serving the folder "www" of a scratch directory on 127.0.0.1, in the
// foreground as a single process, stopped by its PID.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/file_text.hpp"
#include "tests/support/listening_peer.hpp"

namespace ze::test {

class nginx_peer {
public:
    static constexpr const char* program = "/usr/sbin/nginx";
    static bool available() { return std::filesystem::exists(program); }

    // Directives of the http block (gzip and the like) and of the server block (locations)
    // are added as given. Waits until it listens.
    nginx_peer(const std::filesystem::path& dir, const std::string& http_directives,
               const std::string& server_directives = {})
        : peer_([&](std::uint16_t port) { return start(dir, http_directives, server_directives, port); }) {}

    std::uint16_t port() const { return peer_.port; }

private:
    static std::vector<std::string> start(const std::filesystem::path& dir, const std::string& http_directives,
                                          const std::string& server_directives, std::uint16_t port) {
        const std::string d = dir.string();
        write_file(dir / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                       "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                       "  scgi_temp_path " + d + "/scgi;\n  types { text/plain txt; }\n" + http_directives +
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d + "/www;\n" + server_directives +
                       "  }\n}\n");
        return {program, "-p", d, "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()};
    }

    listening_peer peer_;
};

}  // namespace ze::test
