// Changing a package after the fact: its deprecation, privacy, hands, tags and maintainers,
// and per version a deprecation and the yanked state. The owner alone decides who may act
// for the package and who sees it; the owner and the maintainers do the everyday changes.
#include <algorithm>
#include <string>
#include <utility>

#include "ze/pm/index/package_index.hpp"
#include "ze/pm/model/parse_json.hpp"

namespace ze::pm::index {

namespace {

using json = package_index::json;

// Everything one change needs to know about the request and the package.
struct change_request {
    // True for PUT, which sets something, and false for DELETE, which undoes it; change() turns
    // other methods away first.
    bool put;
    // The references point at locals of change(), so a change_request must not outlive that call.
    const std::string& name;
    const std::string& account;
    const json& body;
    // The copy in memory that the handlers edit. It is written only when no handler refuses, so a
    // refusal may come after a partial edit: the edit is dropped with the copy.
    json& record;

    const json& stored() const { return record; }  // reading must not add keys
    const std::string& owner() const { return stored()["owner"].as_string(); }
    bool by_owner() const { return owner() == account; }
    bool by_publisher() const { return package_index::publishes(record, account); }
    index_response refused() const {
        return package_index::failure(403, name + " belongs to " + owner() + ", not to " + account);
    }
    // A missing key reads as an empty string, which is what the handlers test for. With DELETE the
    // body is an empty object, so this gives "" for every key.
    std::string given(std::string_view key) const { return body[key].as_string(); }
};

using outcome = std::optional<index_response>;

constexpr const char* no_message = "deprecating needs a message: what to use instead";

// Like the other handlers, returns nothing once the record is edited, and otherwise the refusal to
// send. DELETE doesn't check that a deprecation was set, so repeating it succeeds too.
outcome deprecate(change_request& change) {
    if (!change.by_publisher()) return change.refused();
    const std::string message = change.given("message");
    if (change.put && message.empty()) return package_index::failure(400, no_message);
    // Removed and set again: the latest deprecation is the record's last key.
    change.record.erase("deprecated");
    if (change.put) change.record["deprecated"] = json(package_index::message_cut(message));
    return std::nullopt;
}

// DELETE stores false and leaves the key in the record.
outcome make_private(change_request& change) {
    if (!change.by_owner()) return change.refused();
    change.record["private"] = json(change.put);
    return std::nullopt;
}

// PUT opens an offer or replaces the one before it; the owner stays the same until the other
// account calls take().
outcome offer(change_request& change, const package_index& store) {
    const std::string& offered = change.stored()["offered"].as_string();
    if (change.put) {
        if (!change.by_owner()) return change.refused();
        const std::string to = change.given("to");
        if (to.empty()) return package_index::failure(400, "an offer names who it is for: {to}");
        if (to == change.owner()) return package_index::failure(409, to + " owns " + change.name + " already");
        // account_exists takes no lock of its own; change() already holds one here.
        if (!store.account_exists(to)) return package_index::failure(404, "no account named " + to);
        change.record["offered"] = json(to);
        return std::nullopt;
    }
    // The account an offer is for may decline it. When alice has offered the package to bob, a
    // DELETE from alice or bob passes and one from carol gets 403. With no offer open, only the
    // owner gets past this line, to the 404 below.
    if (!change.by_owner() && (offered.empty() || offered != change.account)) return change.refused();
    if (offered.empty()) return package_index::failure(404, change.name + " is offered to nobody");
    change.record.erase("offered");
    return std::nullopt;
}

outcome take(change_request& change) {
    if (!change.put) return package_index::failure(405, "a package offered is taken with PUT");
    if (change.stored()["offered"].as_string() != change.account) {
        return package_index::failure(403, change.name + " is not offered to " + change.account);
    }
    // The offer is used up with the change of owner. The former owner isn't added to the
    // maintainers, so staying on takes a separate change by the new owner.
    change.record["owner"] = json(change.account);
    change.record.erase("offered");
    json::array_t& maintainers = change.record["maintainers"].as_array();
    // The owner is not listed as a maintainer as well: maintainer() refuses to add the owner, and
    // this drops a maintainer who becomes one.
    std::erase_if(maintainers, [&](const json& m) { return m.is_string() && m.as_string() == change.account; });
    return std::nullopt;
}

outcome tag(change_request& change, const std::string& tag_name) {
    if (!change.by_publisher()) return change.refused();
    if (tag_name == "latest") {
        return package_index::failure(400, "latest is not a tag: it is always the newest version that is not yanked");
    }
    if (!package_name::plain_valid(tag_name) || tag_name.size() > 32) {
        return package_index::failure(400, "'" + tag_name +
                                               "' is not a tag: 1 to 32 of a-z 0-9 . - _ +, starting with a letter "
                                               "or a digit");
    }
    json::object_t& tags = change.record["tags"].as_object();
    // The iterator is used again after the version checks, so nothing in between may add or erase
    // tags.
    const auto existing = std::find_if(tags.begin(), tags.end(), [&](const auto& m) { return m.first == tag_name; });
    if (!change.put) {
        if (existing == tags.end()) return package_index::failure(404, change.name + " has no tag " + tag_name);
        tags.erase(existing);
        return std::nullopt;
    }
    const std::string version = change.given("version");
    if (version.empty()) return package_index::failure(400, "a tag points at a version: {version}");
    if (package_index::version_entry(change.record, version, "versions") == nullptr) {
        // Looked up only to tell a yanked version, 409, from an unknown one, 404.
        if (package_index::version_entry(change.record, version, "yanked") != nullptr) {
            return package_index::failure(409, change.name + " " + version +
                                                   " is yanked: a tag points at a version that resolves");
        }
        return package_index::failure(404, change.name + " has no version " + version);
    }
    // An existing tag is pointed at the new version where it stands; a new one goes to the end.
    if (existing != tags.end()) {
        existing->second = json(version);
    } else {
        tags.emplace_back(tag_name, json(version));
    }
    return std::nullopt;
}

// The account here is the one named in the path, while change.account is the caller. As only the
// owner passes, maintainers can't remove themselves.
outcome maintainer(change_request& change, const std::string& account, const package_index& store) {
    if (!change.by_owner()) return change.refused();
    json::array_t& maintainers = change.record["maintainers"].as_array();
    const auto is_account = [&](const json& m) { return m.is_string() && m.as_string() == account; };
    const bool listed = std::any_of(maintainers.begin(), maintainers.end(), is_account);
    if (change.put) {
        if (account == change.owner()) return package_index::failure(409, account + " owns " + change.name);
        if (!store.account_exists(account)) return package_index::failure(404, "no account named " + account);
        // Adding someone already listed changes nothing and still succeeds.
        if (!listed) maintainers.emplace_back(account);
        return std::nullopt;
    }
    // Removal doesn't ask whether the account exists, so a name no longer in the account list can
    // still be taken off.
    if (!listed) return package_index::failure(404, account + " is not a maintainer of " + change.name);
    std::erase_if(maintainers, is_account);
    return std::nullopt;
}

outcome deprecate_version(change_request& change, const std::string& version) {
    if (!change.by_publisher()) return change.refused();
    const std::string message = change.given("message");
    if (change.put && message.empty()) return package_index::failure(400, no_message);
    // Only "versions" is searched, so a yanked version gets the 404 below.
    for (json& entry : change.record["versions"].as_array()) {
        if (std::as_const(entry)["version"].as_string() != version) continue;
        entry.erase("deprecated");
        if (change.put) entry["deprecated"] = json(package_index::message_cut(message));
        return std::nullopt;
    }
    return package_index::failure(404, change.name + " has no version " + version);
}

// Moves the whole entry between two lists, so undoing a yank brings back the same entry, though at
// the end. With versions 1.0 and 1.1, yanking 1.0 leaves 1.1 in "versions" and 1.0 in "yanked";
// undoing it gives 1.1, 1.0 and no "yanked" key.
outcome yank(change_request& change, const std::string& version) {
    if (!change.by_publisher()) return change.refused();
    // Both keys first: adding one may move the other.
    change.record["versions"].as_array();
    change.record["yanked"].as_array();
    json::array_t& versions = change.record["versions"].as_array();
    json::array_t& yanked = change.record["yanked"].as_array();
    json::array_t& source = change.put ? versions : yanked;
    json::array_t& destination = change.put ? yanked : versions;
    const auto entry = std::find_if(source.begin(), source.end(), [&](const json& e) {
        return e["version"].as_string() == version;
    });
    if (entry == source.end()) {
        return package_index::failure(404, change.name + " has no " + (change.put ? "" : "yanked ") + "version " +
                                               version);
    }
    // Source and destination are different arrays, so the push_back leaves entry valid for the
    // erase.
    destination.push_back(std::move(*entry));
    source.erase(entry);
    // Erasing the key ends the life of the yanked array, so the references taken above must not be
    // used after this line.
    if (yanked.empty()) change.record.erase("yanked");
    if (change.put) {
        // A tag never points at a yanked version.
        if (const json* tags = change.stored().find("tags"); tags != nullptr && tags->is_object()) {
            // Reached only when the record has tags, so indexing adds no key. Undoing the yank
            // doesn't bring these tags back.
            std::erase_if(change.record["tags"].as_object(),
                          [&](const json::member_t& m) { return m.second.as_string() == version; });
        }
    }
    return std::nullopt;
}

}  // namespace

std::string package_index::message_cut(std::string_view message) {
    // Past this line the message is longer than the limit, so message[message_limit] below is
    // within it.
    if (message.size() <= message_limit) return std::string(message);
    // Cut before the character that would cross the limit, never inside it: a broken
    // UTF-8 sequence would make the record unreadable to strict JSON readers.
    std::size_t end = message_limit;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    // With a limit of 10 and a two-byte character at bytes 9 and 10, byte 10 is a continuation
    // byte, so end steps back to 9 and the whole character is left out.
    return std::string(message.substr(0, end));
}

// Checks method, token, name and body first, then takes the lock, reads the record, lets one
// handler edit the copy and writes it back. A refusal at any step returns before the write.
index_response package_index::change(std::string_view method, std::string_view path,
                                     const std::vector<std::string>& segments, std::string_view token,
                                     std::string_view body) {
    if (method != "PUT" && method != "DELETE") {
        return failure(405, "a package is changed with PUT and changed back with DELETE");
    }
    // account_of takes a reading lock itself, so it is called before changing() below.
    const std::optional<std::string> account = account_of(token);
    if (!account) return failure(401, "changing a package needs a token: run `pelk login`");
    const std::string name = segments.empty() ? std::string() : segments.front();
    if (!package_name::valid(name)) return failure(400, "'" + name + "' is not a package name");
    const bool put = method == "PUT";
    // Stays an empty object for DELETE, whose body is ignored, and for a PUT without a body, which
    // is enough for "private", "owner" and "yanked".
    json request(json::object_t{});
    if (put && !body.empty()) {
        try {
            request = parse_json(body);
        } catch (const std::exception& e) {
            return failure(400, "the request is not JSON: " + std::string(e.what()));
        }
    }

    // Held from the read to the write, so that two changes can't start from the same record and
    // lose one of them.
    const auto lock = changing();
    std::optional<json> record = package_read(name);
    // The account a private package is offered to must see it to take it.
    const bool offered = record && std::as_const(*record)["offered"].as_string() == *account;
    // A package the caller may not see gets the same answer as one that doesn't exist, so the 404
    // doesn't give a private name away.
    if (!record || (!visible(*record, account) && !offered)) return failure(404, "no package named " + name);

    change_request change{put, name, *account, request, *record};
    const index_response nothing_at = failure(404, "nothing at " + std::string(path));
    // Counts the segments after the name: tags/beta is 2, versions/1.2.0/yanked is 3. With no
    // segments the subtraction would wrap around, so this relies on the name check above refusing
    // an empty name.
    const std::size_t depth = segments.size() - 1;
    // Starts as the 404, so a path that matches no branch is refused; a handler that succeeds
    // clears it.
    outcome refusal = nothing_at;
    if (depth == 1) {
        const std::string& field = segments[1];
        if (field == "deprecated") refusal = deprecate(change);
        else if (field == "private") refusal = make_private(change);
        else if (field == "offer") refusal = offer(change, *this);
        else if (field == "owner") refusal = take(change);
    } else if (depth == 2) {
        if (segments[1] == "tags") refusal = tag(change, segments[2]);
        else if (segments[1] == "maintainers") refusal = maintainer(change, segments[2], *this);
    } else if (depth == 3 && segments[1] == "versions") {
        if (segments[3] == "deprecated") refusal = deprecate_version(change, segments[2]);
        else if (segments[3] == "yanked") refusal = yank(change, segments[2]);
    }
    if (refusal) return *refusal;

    record_write(lock, name, *record);
    return {200, record->dump(-1), "application/json", {}};
}

}  // namespace ze::pm::index
