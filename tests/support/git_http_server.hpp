#pragma once
// git http-backend behind nginx and fcgiwrap on 127.0.0.1, serving the bare repositories
// of DIR/repos: /git/ speaks protocol version 2, /v0/ the old advertisement, /private/
// asks alice for "s3cret". Requests are logged to DIR/access.log with their user agent
// and authorization field. Extra server directives (locations) are added as given.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/nginx_peer.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::test {

class git_http_server {
public:
    static bool available() {
        return nginx_peer::available() && std::filesystem::exists("/usr/sbin/fcgiwrap") &&
               std::filesystem::exists("/usr/lib/git-core/git-http-backend");
    }

    explicit git_http_server(const std::filesystem::path& dir, const std::string& extra_server_directives = {})
        : dir_(dir) {
        std::filesystem::create_directories(dir / "repos");
        std::filesystem::create_directories(dir / "www");
        run_shell("printf 'alice:%s\\n' \"$(openssl passwd -apr1 s3cret)\" > '" + (dir / "htpasswd").string() + "'");
        // Without -c, fcgiwrap serves in its own process, which stopping by PID ends.
        fcgiwrap_ = std::make_unique<peer_process>(
            std::vector<std::string>{"fcgiwrap", "-s", "unix:" + (dir / "fcgi.sock").string()}, true);
        for (int i = 0; i < 500 && !std::filesystem::exists(dir / "fcgi.sock"); ++i) ::usleep(10000);
        const std::string protocol_2 = "      fastcgi_param HTTP_GIT_PROTOCOL $http_git_protocol;\n";
        nginx_ = std::make_unique<nginx_peer>(
            dir, "  log_format witness '$request \"$http_user_agent\" \"$http_authorization\"';\n",
            "    access_log " + (dir / "access.log").string() + " witness;\n" + backend(dir, "git", protocol_2) +
                backend(dir, "v0", "      fastcgi_pass_request_headers off;\n") +
                backend(dir, "private", protocol_2 + "      auth_basic git;\n      auth_basic_user_file " +
                                            (dir / "htpasswd").string() + ";\n") +
                extra_server_directives);
    }

    std::uint16_t port() const { return nginx_->port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    std::filesystem::path repositories() const { return dir_ / "repos"; }
    std::filesystem::path access_log() const { return dir_ / "access.log"; }

    // A location block handing PREFIX/... to the git http-backend of the server in DIR,
    // with extra directives: given to the constructor, it adds another way in. `script`
    // stands in for git http-backend (a wrapper that delays it, say).
    static std::string backend(const std::filesystem::path& dir, const std::string& prefix, const std::string& extra,
                               const std::string& script = "/usr/lib/git-core/git-http-backend") {
        return "    location ~ ^/" + prefix + "(/.*)$ {\n" + extra + "      fastcgi_pass unix:" +
               (dir / "fcgi.sock").string() +
               ";\n"
               "      fastcgi_param SCRIPT_FILENAME " + script + ";\n"
               "      fastcgi_param GIT_PROJECT_ROOT " +
               (dir / "repos").string() +
               ";\n"
               "      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
               "      fastcgi_param PATH_INFO $1;\n"
               "      fastcgi_param QUERY_STRING $query_string;\n"
               "      fastcgi_param REQUEST_METHOD $request_method;\n"
               "      fastcgi_param CONTENT_TYPE $content_type;\n"
               "      fastcgi_param CONTENT_LENGTH $content_length;\n"
               "      fastcgi_param REMOTE_USER $remote_user;\n"
               "      fastcgi_param REMOTE_ADDR $remote_addr;\n"
               "      fastcgi_param SERVER_PROTOCOL $server_protocol;\n"
               "      fastcgi_param GATEWAY_INTERFACE CGI/1.1;\n"
               "      fastcgi_buffering off;\n"
               "    }\n";
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<peer_process> fcgiwrap_;
    std::unique_ptr<nginx_peer> nginx_;
};

}  // namespace ze::test
