// The commands that talk to an index as an account: login, logout, whoami, search.
// Every text that comes from the index is printed through core::text::printable, since whoever
// publishes a description must not be able to send escape sequences to the reader.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "core/compiler/inlining_warnings.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/journal/outside_text.hpp"
#include "ze/pm/workspace/installation.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::handlers {

using core::log::journal;
using core::log::journal_level;
using core::serialization::ordered_json;

namespace {

// "--token -" reads the token from standard input, so that it never shows in the
// process list as an argument does.
std::string token_option(const context& ctx) {
    std::string token = ctx.get<std::string>("token");
    if (token != "-") return token;
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) throw runtime_exception("login: --token - read no token from standard input");
    return line;
}

// The label a sign-in is confirmed under: "pelk on " and the host name.
std::string sign_in_label() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "pelk on this machine";
    return std::string("pelk on ") + host;
}

int clamped(int value, int low, int high) { return std::min(std::max(value, low), high); }

// The account and token of a sign-in that the user confirms in a browser.
std::pair<std::string, std::string> confirmed_login(const context& ctx, const index::client& index) {
    const index::index_sign_in pending = index.login_start(sign_in_label());
    std::ostream& err = *ctx.io.err;
    err << "To log in to " << index.shown_address() << ", open\n\n  " << core::text::printable(pending.url) << "\n\n";
    if (!pending.code.empty()) err << "and confirm the code " << core::text::printable(pending.code) << ".\n";
    err << "Waiting for the confirmation...\n" << std::flush;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(clamped(pending.expires, 60, 1800));
    const std::chrono::seconds pause(clamped(pending.interval, 1, 30));
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        if (auto confirmed = index.login_wait(pending)) return std::move(*confirmed);
    }
    throw runtime_exception("Nobody confirmed the sign-in in time: run `pelk login` again");
}

}  // namespace

int login(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    std::string token = token_option(ctx);
    if (token.empty()) token = installation::environment("PELK_TOKEN", "");
    std::string account;
    if (!token.empty()) {
        account = index.whoami(token);
    } else {
        std::tie(account, token) = confirmed_login(ctx, index);
    }
    index.token_store(account, token);
    journal::emit_if(journal_level::info, "Logged in to {} as {}; the token is in {}", index.shown_address(),
                     core::text::printable(account), index::client::credentials_file().string());
    return 0;
}

int logout(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const ordered_json document = index::client::credentials();
    const std::string token = index.stored_token(document);
    // Why the index may still take the token; empty when it revoked it.
    std::string kept;
    if (!token.empty()) {
        try {
            const index::index_response answer = index.send({"POST", index.route("/-/logout"), token, "", ""});
            // 401: the index no longer knows the token, which is what logging out wants.
            if ((answer.status < 200 || answer.status > 299) && answer.status != 401) {
                kept = "it answered " + std::to_string(answer.status);
            }
        } catch (const std::exception& e) {
            kept = core::text::printable(e.what());
        }
    }
    const bool removed = index::client::credentials_update(
        [&](ordered_json& changed) { return index.credentials_forget(changed); });
    if (removed) {
        journal::emit_if(journal_level::info, "Forgot the token for {}", index.shown_address());
    } else {
        journal::emit_if(journal_level::info, "No token was stored for {}", index.shown_address());
    }
    if (!kept.empty()) {
        journal::emit_if(journal_level::warn,
                         "{} did not revoke the token ({}): it still works there until it is revoked on the index",
                         index.shown_address(), kept);
    }
    return 0;
}

int whoami(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string token = index.token();
    if (token.empty()) {
        journal::emit_if(journal_level::info, "Not logged in to {}: run `pelk login`", index.shown_address());
        return 1;
    }
    *ctx.io.out << outside_row(*ctx.io.out, core::text::printable(index.whoami(token))) << "\n";
    return 0;
}

int search(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::vector<index::index_summary> rows = index.search(ctx.get<std::string>("text"));
    if (rows.empty()) {
        journal::emit_if(journal_level::info, "No package matches in {}", index.shown_address());
        return 0;
    }
    struct shown {
        std::string first;  // name, latest and the private marker
        std::string description;
    };
    std::vector<shown> lines;
    std::size_t width = 0;
    for (const auto& row : rows) {
        shown line{core::text::printable(row.name) + " " + core::text::printable(row.latest), core::text::printable(row.description)};
        if (row.is_private) line.first += " (private)";
        width = std::max(width, line.first.size());
        lines.push_back(std::move(line));
    }
    std::ostream& out = *ctx.io.out;
    for (const auto& line : lines) {
        std::string row = line.first;
        if (!line.description.empty()) row += std::string(width - line.first.size() + 2, ' ') + line.description;
        out << outside_row(out, std::move(row)) << "\n";
    }
    return 0;
}

}  // namespace ze::pm::handlers
