// Any request to `pelk serve`, by nobody or by an account: the index answers with one of
// its statuses, never 500 (nothing in a request may make an operation fail inside), a
// JSON answer parses, every record it leaves behind parses, and nothing is written
// outside the database. Each input starts from the same store: two accounts and one
// package with a few versions.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace fs = std::filesystem;
using ze::pm::index::package_index;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Checks that everything is inside the database and every record reads back (a damaged
// one throws); gives each file's path, size and time, which change when it is written.
std::string checked_tree(const fs::path& top, const fs::path& database) {
    std::string look;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const fs::path relative = entry.path().lexically_relative(database);
        check(!relative.empty() && *relative.begin() != "..");
        look += relative.string() + "\n";
        if (!entry.is_regular_file()) continue;
        if (entry.path().extension() == ".json") (void)package_index::read(entry.path());
        look += std::to_string(entry.file_size()) + " " +
                std::to_string(entry.last_write_time().time_since_epoch().count()) + "\n";
    }
    return look;
}

const std::string record = R"({"name": "zlib", "description": "", "owner": "alice", "maintainers": ["bob"],
  "tags": {"stable": "1.0.0"},
  "versions": [
    {"version": "1.0.0", "repository": "https://git.example/zlib", "commit": "0123456789abcdef0123456789abcdef01234567", "dependencies": []},
    {"version": "1.1.0", "repository": "https://git.example/zlib", "commit": "0123456789abcdef0123456789abcdef01234567", "dependencies": [{"name": "@alice/z", "constraint": ">=1"}]}],
  "yanked": [{"version": "0.9.0"}], "retired": ["0.1.0"]})";

// A store of its own under the temporary directory, removed at exit.
struct store {
    fs::path top;
    fs::path database;
    std::string accounts;

    store() {
        std::string pattern = (fs::temp_directory_path() / "pelk-index-fuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        top = pattern;
        database = top / "db";
        package_index index(database, "");
        index.account_set("alice", "token-alice");
        index.account_set("bob", "token-bob");
        std::ifstream in(index.accounts_file(), std::ios::binary);
        accounts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ~store() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }

    // The same store for every input: the accounts as made, and the one package.
    // Rewritten only when the last request changed it: most requests are refused, and
    // writing the store for each would cost most of the time.
    void reset(const std::string& look) {
        if (!pristine.empty() && look == pristine) return;
        fs::remove_all(database / "packages");
        fs::remove_all(database / "files");
        package_index index(database, "");
        std::ofstream(index.accounts_file(), std::ios::binary | std::ios::trunc) << accounts;
        index.record_write(index.changing(), "zlib", ze::pm::parse_json(record));
        pristine = checked_tree(top, database);
    }

    std::string pristine;  // the look of the store as reset
};

// Request targets and bodies made of the pieces of the index's routes and requests.
std::string from_pieces(std::string_view bytes, bool body) {
    static const std::string_view route[] = {"/api", "/", "zlib", "1.0.0", "1.1.0", "2.0.0", "0.9.0", "0.1.0", "-",
                                             "packages", "deprecated", "private", "offer", "owner", "tags",
                                             "stable", "latest", "maintainers", "bob", "alice", "versions",
                                             "yanked", "healthz", "whoami", "logout", "@alice", "%2F", "%",
                                             "?q=", "z", "&", "zlib_1.0.0_amd64.deb", "..", "+"};
    static const std::string_view request[] = {
        "{", "}", "[", "]", ":", ",", "\"repository\"", "\"https://git.example/zlib\"", "\"commit\"",
        "\"0123456789abcdef0123456789abcdef01234567\"", "\"files\"", "\"file\"", "\"sha256\"",
        "\"dependencies\"", "\"name\"", "\"constraint\"", "\"private\"", "true", "1", "null", "\"description\"",
        "\"revision\"", "\"message\"", "\"to\"", "\"bob\"", "\"version\"", "\"1.0.0\"", "\"\"", "\"x\""};
    std::string out;
    for (unsigned char c : bytes) out += body ? request[c % std::size(request)] : route[c % std::size(route)];
    return out;
}

void send(package_index& index, std::string_view request) {
    static const std::string_view methods[] = {"GET", "PUT", "DELETE", "POST", "PATCH"};
    static const std::string_view tokens[] = {"", "Bearer token-alice", "bearer token-bob", "Bearer nobody"};
    const auto head = static_cast<unsigned char>(request[0]);
    const auto flags = static_cast<unsigned char>(request[1]);
    const std::string_view method = methods[(head & 7) % std::size(methods)];
    const std::string_view authorization = tokens[(head >> 3) % std::size(tokens)];
    const std::string_view rest = request.substr(2);
    const std::size_t cut = rest.find('\n');
    const std::string_view target_bytes = rest.substr(0, cut);
    const std::string_view body_bytes = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::string target = flags & 1 ? from_pieces(target_bytes, false) : std::string(target_bytes);
    const std::string body = flags & 2 ? from_pieces(body_bytes, true) : std::string(body_bytes);

    const auto admission = index.admit(method, target, authorization, body.size());
    check(admission.refusal || body.size() <= admission.body_limit);
    const auto answer = index.handle(method, target, authorization, body);
    static const int statuses[] = {200, 201, 400, 401, 403, 404, 405, 409, 413};
    check(std::find(std::begin(statuses), std::end(statuses), answer.status) != std::end(statuses));
    if (answer.content_type == "application/json") (void)ze::pm::parse_json(answer.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static store s;
    static std::string look;
    s.reset(look);
    package_index index(s.database, "/api");
    // Up to four requests in a row, split at 0xff bytes: each is a byte of method (low
    // three bits) and token (the next two), a byte of flags, the target, a line feed and
    // the body.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (int sent = 0; sent < 4 && input.size() >= 2; ++sent) {
        const std::size_t end = input.find('\xff');
        const std::string_view request = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (request.size() < 2) continue;
        send(index, request);
    }
    look = checked_tree(s.top, s.database);
    return 0;
}
