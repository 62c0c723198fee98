// The requests that change what an index holds, and the sign-in that gets a token.
#include <cstdint>
#include <fstream>
#include <string>

#include "core/compiler/inlining_warnings.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "core/text/printable.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::index {

using core::serialization::ordered_json;

namespace {

// Any 2xx status passes, so 201 counts and 302 does not. unpublish asks this first because it
// words its own refusals; the other requests leave that to checked.
bool success(const index_response& answer) { return answer.status >= 200 && answer.status <= 299; }

// An integer as it is (its low 32 bits), a fraction cut toward zero, anything else 0.
std::int32_t seconds_from(const ordered_json* value) {
    if (value == nullptr) return 0;
    if (value->is_integer()) return static_cast<std::int32_t>(std::get<std::int64_t>(value->value));
    if (value->is_double()) {
        // NaN fails both comparisons, so the negated test below turns it into 0 as well; 600.7
        // becomes 600.
        const double seconds = std::get<double>(value->value);
        // Out of range would be undefined; such an answer means nothing sensible anyway.
        if (!(seconds > -2147483648.0 && seconds < 2147483648.0)) return 0;
        return static_cast<std::int32_t>(seconds);
    }
    return 0;
}

}  // namespace

// The token is looked up before anything is built or sent, so a missing one ends here without a
// request. The caller's action text, such as "deprecate fmt", completes each "Couldn't ..."
// message.
ordered_json client::change(std::string_view method, std::string_view name, const std::vector<std::string>& segments,
                            const ordered_json& body, std::string_view action) const {
    const std::string bearer = token();
    if (bearer.empty()) {
        throw runtime_exception("Couldn't {}: not logged in to {}. Run `pelk login` first", action, shown_address());
    }
    // The name keeps the "/" after its scope, while each segment is escaped whole: "@acme/fmt"
    // with the segment "1.0+b/x" gives /-/packages/@acme/fmt/1.0%2Bb%2Fx. Without that, a "/" in a
    // segment would split it in two.
    std::string target = route("/-/packages/" + escape_name(name));
    for (const auto& segment : segments) target += "/" + escape(segment);
    const std::string text = body.is_object() ? body.dump(-1) : std::string();
    const index_response answer = send({std::string(method), target, bearer, text, ""});
    // A 404 has two meanings, told apart by the body's text: "nothing at" means that the index
    // lacks this route, while a reason such as "no package fmt" falls through to checked and is
    // shown as it came.
    if (answer.status == 404 && answer.body.find("nothing at") != std::string::npos) {
        throw runtime_exception("Couldn't {}: {} does not change packages this way (it answered 404)", action,
                                shown_address());
    }
    return checked(answer, action);
}

// Success goes through checked like other answers, but a refusal is worded here, because the
// advice depends on the status, the reason and whether one version or the whole package was to go.
ordered_json client::unpublish(std::string_view name, std::string_view version) const {
    std::string label(name);
    if (!version.empty()) label += " " + std::string(version);
    const std::string action = "unpublish " + label;
    const std::string bearer = token();
    if (bearer.empty()) {
        throw runtime_exception("Couldn't {}: not logged in to {}. Run `pelk login` first", action, shown_address());
    }
    const std::string target = version.empty() ? package_path(name) : version_path(name, version);
    const index_response answer = send({"DELETE", target, bearer, "", ""});
    if (success(answer)) return checked(answer, action);

    std::string reason;
    // The reason comes from the other side, so it is made printable before it reaches a terminal.
    // If parsing throws, it stays empty and gets the fixed text below.
    try {
        reason = core::text::printable(parse_json(answer.body).get_string("error", ""));
    } catch (const std::exception&) {
        // A page that is not JSON gives no reason; the status still says what happened.
    }
    if (reason.empty()) reason = "no reason given";
    std::string advice;
    // A 409 is split by the word "depend" in the reason: "zlib depends on it" leads to yanking,
    // "the only version" to deleting the package, and "busy" for a whole package to no advice.
    const bool in_use = reason.find("depend") != std::string::npos;
    switch (answer.status) {
        case 401: advice = ". Run `pelk login` first"; break;
        case 404: advice = ". " + label + " is not on " + shown_address(); break;
        case 405: advice = ". " + shown_address() + " does not delete packages this way"; break;
        case 409:
            if (in_use && !version.empty()) {
                advice = ". Yank it instead: pelk yank " + std::string(name) + "@" + std::string(version);
            } else if (in_use) {
                advice = ". Yank each version in use instead: pelk yank " + std::string(name) + "@<version>";
            } else if (!version.empty()) {
                advice = ". Delete the package instead: pelk unpublish " + std::string(name);
            }
            break;
        default: break;
    }
    throw runtime_exception("Couldn't {}: {} ({} answered {}){}", action, reason, shown_address(),
                            std::to_string(answer.status), advice);
}

// The token is the caller's parameter, which hides the method token(); it is sent as given, even
// when empty. Optional members are left out rather than sent empty, so an unset is_private sends
// no "private", while false is sent.
void client::publish(const index_version& version, const std::string& description, const std::string& token,
                     const std::string& readme, std::optional<bool> is_private) const {
    ordered_json body(ordered_json::object_t{});
    body["description"] = ordered_json(description);
    if (is_private) body["private"] = ordered_json(*is_private);
    if (!readme.empty()) body["readme"] = ordered_json(readme);
    // The source members go out for a version without files, even when empty, and for one with
    // files that also names a repository. A version with files alone carries just "files".
    if (version.files.empty() || !version.repository.empty()) {
        body["repository"] = ordered_json(version.repository);
        body["revision"] = ordered_json(version.revision);
        body["commit"] = ordered_json(version.commit);
    }
    if (!version.files.empty()) {
        ordered_json files(ordered_json::array_t{});
        for (const auto& file : version.files) {
            ordered_json entry(ordered_json::object_t{});
            entry["file"] = ordered_json(file.file);
            entry["sha256"] = ordered_json(file.sha256);
            files.push_back(std::move(entry));
        }
        body["files"] = std::move(files);
    }
    ordered_json dependencies(ordered_json::array_t{});
    for (const auto& dependency : version.dependencies) {
        ordered_json entry(ordered_json::object_t{});
        entry["name"] = ordered_json(dependency.indexed_name());
        entry["constraint"] = ordered_json(dependency.constraint);
        dependencies.push_back(std::move(entry));
    }
    body["dependencies"] = std::move(dependencies);
    const index_response answer =
        send({"PUT", version_path(version.package, version.version), token, body.dump(-1), ""});
    // The returned JSON is dropped; the call is here because checked throws when the index
    // refused.
    checked(answer, "publish " + version.package + " " + version.version);
}

index_file client::upload(std::string_view name, std::string_view version, std::string_view file, std::string bytes,
                          const std::string& token) const {
    // The bytes are moved into the request, not copied, and the content type is named because an
    // empty one would stand for JSON.
    const index_response answer =
        send({"PUT", file_path(name, version, file), token, std::move(bytes), "application/octet-stream"});
    return file_from(checked(answer, "send " + std::string(file)));
}

// Makes a secret verifier and sends just its SHA-256 as the challenge. The verifier stays in the
// returned value, which login_wait needs to prove that the same process started the sign-in.
index_sign_in client::login_start(const std::string& label) const {
    std::string random(32, '\0');
    std::ifstream source("/dev/urandom", std::ios::binary);
    if (!source || !source.read(random.data(), static_cast<std::streamsize>(random.size()))) {
        throw runtime_exception("Couldn't read /dev/urandom to start a sign-in");
    }
    static constexpr char hex[] = "0123456789abcdef";
    index_sign_in pending;
    for (char ch : random) {
        // A plain char may be signed, and a negative one would index before the table. Byte 0xAB
        // becomes "ab", so 32 bytes give 64 digits.
        const auto c = static_cast<unsigned char>(ch);
        pending.verifier.push_back(hex[c >> 4]);
        pending.verifier.push_back(hex[c & 15]);
    }
    ordered_json body(ordered_json::object_t{});
    body["label"] = ordered_json(label);
    // The hash covers the 64 hex digits, not the 32 raw bytes, since the digits are what
    // login_wait sends.
    body["challenge"] = ordered_json(sha256::of(pending.verifier));
    const index_response answer = send({"POST", route("/-/login/start"), "", body.dump(-1), ""});
    // These statuses are taken before checked so that an index without this sign-in leads the user
    // to --token.
    if (answer.status == 404 || answer.status == 405 || answer.status == 400) {
        throw runtime_exception(
            "{} has no sign-in to confirm. Log in with a token of the account: pelk login --token <token>", shown_address());
    }
    const ordered_json value = checked(answer, "log in");
    pending.request = value.get_string("request", "");
    pending.code = value.get_string("code", "");
    pending.url = value.get_string("url", "");
    pending.expires = seconds_from(value.find("expires"));
    pending.interval = seconds_from(value.find("interval"));
    // Without a request or url the sign-in can't go on; a missing code, expires or interval is let
    // through as empty or 0.
    if (pending.request.empty() || pending.url.empty()) {
        throw runtime_exception("Couldn't log in: {} did not say where to confirm the sign-in", shown_address());
    }
    return pending;
}

// Asks once and does not sleep or repeat: an empty result means not confirmed yet, so the caller
// asks again. Refusals, such as an expired sign-in, throw through checked.
std::optional<std::pair<std::string, std::string>> client::login_wait(const index_sign_in& pending) const {
    ordered_json body(ordered_json::object_t{});
    body["request"] = ordered_json(pending.request);
    body["verifier"] = ordered_json(pending.verifier);
    const ordered_json value = checked(send({"POST", route("/-/login/wait"), "", body.dump(-1), ""}), "log in");
    // Any other status, or none, counts as confirmed, and then both account and token must be
    // there.
    if (value.get_string("status", "") == "pending") return std::nullopt;
    std::string account = value.get_string("account", "");
    std::string token = value.get_string("token", "");
    if (account.empty() || token.empty()) {
        throw runtime_exception("Couldn't log in: {} confirmed the sign-in and gave no token", shown_address());
    }
    return std::pair{std::move(account), std::move(token)};
}

}  // namespace ze::pm::index
