// The commands with which the owner and the maintainers of a package look at it and
// change it on an index. Texts from the index are printed through core::text::printable;
// `view --json` prints the record as the index sent it.
#include <algorithm>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/authoring/dependency_editor.hpp"
#include "ze/pm/index/package_index.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/journal/outside_text.hpp"
#include "ze/pm/journal/terminal_rows.hpp"
#include "ze/pm/model/version_constraint.hpp"

namespace ze::pm::handlers {

using core::serialization::ordered_json;
using core::text::printable;

namespace {

// The version texts of the records, newest first.
std::vector<std::string> newest_first(const std::vector<index::index_version>& versions) {
    std::vector<std::string> texts;
    for (const auto& version : versions) texts.push_back(version.version);
    // The comparison must be strict, as std::sort requires: equal versions give false both ways
    // round. Versions are compared as versions and not as plain text.
    std::sort(texts.begin(), texts.end(),
              [](const std::string& a, const std::string& b) { return version_constraint::compare(a, b) == 1; });
    return texts;
}

// An empty value prints nothing, so callers pass optional fields without testing them first.
void label_line(std::ostream& out, const char* label, const std::string& value) {
    if (!value.empty()) out << label << ": " << outside_for(out, core::text::printable(value)) << "\n";
}

// Prints one version: a heading, the labels that have a value, then the dependencies and files if
// there are any. The name comes from the caller because the heading needs it beside the version.
void version_show(std::ostream& out, const std::string& name, const index::index_version& version) {
    out << outside_row(out, printable(name) + " " + printable(version.version) + (version.yanked ? " (yanked)" : "")) << "\n";
    label_line(out, "deprecated", version.deprecated);
    label_line(out, "repository", version.repository);
    label_line(out, "revision", version.revision);
    label_line(out, "commit", version.commit);
    label_line(out, "published", version.published);
    if (!version.dependencies.empty()) {
        out << "dependencies:\n";
        for (const auto& dependency : version.dependencies) {
            out << "  " << outside_for(out, core::text::printable(dependency.specification())) << "\n";
        }
    }
    if (!version.files.empty()) {
        out << "files:\n";
        for (const auto& file : version.files) {
            out << "  "
                << outside_for(out, core::text::printable(file.file) + "  " + core::text::printable(file.format) + " " +
                                        core::text::printable(file.arch) + ", " + std::to_string(file.size) +
                                        " bytes, sha256 " + core::text::printable(file.sha256))
                << "\n";
        }
    }
}

// Takes the parsed package and the raw record together, because the pending offer is read from the
// record.
void package_show(std::ostream& out, const index::index_package& package, const ordered_json& record) {
    const std::vector<std::string> versions = newest_first(package.versions);
    std::string first = printable(package.name);
    // The heading shows the newest entry of package.versions. The yanked versions are held in a
    // list of their own and don't count here.
    if (!versions.empty()) first += " " + printable(versions.front());
    out << outside_row(out, first + (package.is_private ? " (private)" : "")) << "\n";
    // The index's words, set apart from the lines of the labels and from pelk's own.
    if (!package.description.empty()) out << outside_line(out, package.description) << "\n";
    label_line(out, "deprecated", package.deprecated);
    label_line(out, "owner", package.owner);
    label_line(out, "maintainers", index::package_index::joined(package.maintainers));
    label_line(out, "offered to", record.get_string("offered", ""));
    std::vector<std::string> tags;
    // Each tag becomes one text, such as "stable 10.2", before the texts are joined into one line.
    for (const auto& [tag, version] : package.tags) tags.push_back(tag + " " + version);
    label_line(out, "tags", index::package_index::joined(tags));
    std::vector<std::string> listed;
    for (const auto& text : versions) {
        // The search can't come back empty, as each text was copied from this same list; that is
        // why the result is used without comparing it with end(). Filling versions from another
        // source would break this.
        const auto record_of = std::find_if(package.versions.begin(), package.versions.end(),
                                            [&](const index::index_version& v) { return v.version == text; });
        listed.push_back(text + (record_of->deprecated.empty() ? "" : " (deprecated)"));
    }
    // Written without label_line, which would drop the line when there are no versions instead of
    // saying "none".
    out << "versions: " << (listed.empty() ? std::string("none") : core::text::printable(index::package_index::joined(listed))) << "\n";
    label_line(out, "yanked", index::package_index::joined(newest_first(package.yanked)));
}

// Sends one change and prints its line.
struct change_request {
    // PUT sets something on the index and DELETE takes it back. The handlers fill this struct by
    // position, and method and name are both strings, so swapping them would still compile.
    std::string method;
    std::string name;
    // The parts that say what is changed below the package, for example "versions", "10.2",
    // "yanked" for one version or just "private" for the whole package.
    std::vector<std::string> segments;
    // Starts as an empty object, not as null; changes that need no data send it like that.
    ordered_json body = ordered_json(ordered_json::object_t{});
    // The change in words, such as "yank fmt 10.2", handed to the client along with the request.
    std::string action;
};

// Every command here that changes something, apart from unpublish, sends it through this call. The
// answer of the index is returned, but only owner_change reads it, to name the new owner.
ordered_json change_send(const index::client& index, const change_request& change) {
    return index.change(change.method, change.name, change.segments, change.body, change.action);
}

}  // namespace

// The argument may be a package or a package@version. An empty version asks for the record of the
// whole package, and the same emptiness later picks package_show over version_show.
int view(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const auto [name, version] = application_view::package_split(ctx.get<std::string>("package"));
    const std::optional<ordered_json> record = index.record(name, version);
    if (!record) {
        // Two messages, so that the user can tell which lookup failed, that of a version or that
        // of the package.
        if (!version.empty()) throw runtime_exception("{} has no {} {}", index.shown_address(), name, version);
        throw runtime_exception("{} has no package named {}", index.shown_address(), name);
    }
    std::ostream& out = *ctx.io.out;
    if (ctx.get<bool>("json")) {
        // Valid JSON in UTF-8, its control characters escaped: shown at a terminal or piped,
        // and there as it is, to be copied whole.
        const terminal_rows::as_written whole;
        // The flush happens while whole is still alive, so the output leaves the stream before
        // that scope ends.
        out << record->dump(2, ordered_json::invalid_utf8::replaced) << "\n" << std::flush;
    } else if (!version.empty()) {
        version_show(out, name, index::client::version_from(name, *record));
    } else {
        package_show(out, index::client::package_from(name, *record), *record);
    }
    return 0;
}

// Lists the dependencies of the project that are behind, as a table. Finding some is not a
// failure: the exit code is 0 with or without rows.
int outdated(context& ctx) {
    const std::string index_text = ctx.get<std::string>("index");
    const std::vector<dependency_outdated> rows =
        dependency_editor::outdated(application_view::project_directory(ctx), index_text);
    if (rows.empty()) {
        // Goes to the journal and not to the output stream, which stays empty when there is
        // nothing to list.
        core::log::journal::emit_if(core::log::journal_level::info,
                                    "Every dependency of the index is locked at its newest version");
        return 0;
    }
    // A dash keeps the column visibly filled when a version is not known.
    const auto or_dash = [](const std::string& text) { return text.empty() ? std::string("-") : printable(text); };
    // The heading row goes through the same width and padding code as the data. The fifth column
    // holds the notes and has no title.
    std::vector<std::vector<std::string>> table{{"package", "locked", "wanted", "latest", ""}};
    for (const dependency_outdated& row : rows) {
        // Gone hides yanked when both are set. A deprecation is added to either one, giving for
        // example "yanked; deprecated: use other".
        std::string notes = row.gone ? "gone: unpublished or removed" : row.yanked ? "yanked" : "";
        if (!row.deprecated.empty()) notes += (notes.empty() ? "" : "; ") + std::string("deprecated: ") + printable(row.deprecated);
        table.push_back({row.package, or_dash(row.locked), or_dash(row.wanted), or_dash(row.latest), notes});
    }
    // Only the first four columns are measured. The notes come last and need no padding, so a long
    // note doesn't widen the table.
    std::vector<std::size_t> widths(4, 0);
    for (const auto& cells : table) {
        for (std::size_t column = 0; column < widths.size(); ++column) {
            widths[column] = std::max(widths[column], cells[column].size());
        }
    }
    std::ostream& out = *ctx.io.out;
    for (const auto& cells : table) {
        std::string line;
        for (std::size_t column = 0; column < widths.size(); ++column) {
            // The subtraction can't go below zero, since the width is the largest size in that
            // column, heading included. The 2 is the gap between columns: in a column of width 7,
            // "fmt" gets 6 spaces.
            line += cells[column] + std::string(widths[column] - cells[column].size() + 2, ' ');
        }
        line += cells[4];
        // Rows without notes would otherwise end in the padding of the fourth column.
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << "\n";
    }
    return 0;
}

// Works on a whole package or on one version, depending on whether the argument has an @ part.
// With undo the message is not needed, and one that is given is not sent.
int deprecate(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    const auto [name, version] = application_view::package_split(package);
    const std::string message = ctx.get<std::string>("message");
    const bool undo = ctx.get<bool>("undo");
    if (!undo && message.empty()) {
        throw runtime_exception("deprecate: say what to use instead: pelk deprecate {} \"<message>\"", package);
    }
    const std::string target = version.empty() ? name : name + " " + version;
    change_request change{undo ? "DELETE" : "PUT", name, {"deprecated"}, ordered_json(ordered_json::object_t{}),
                          (undo ? "undeprecate " : "deprecate ") + target};
    if (!version.empty()) change.segments = {"versions", version, "deprecated"};
    if (!undo) change.body["message"] = ordered_json(message);
    change_send(index, change);
    *ctx.io.out << (undo ? "Undeprecated " : "Deprecated ") << target << " on " << index.shown_address() << "\n";
    return 0;
}

int yank(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    const auto [name, version] = application_view::package_split(package);
    // Only single versions can be yanked, so a bare package name is refused before anything is
    // sent.
    if (version.empty()) throw runtime_exception("{}: name the version, as {}@<version>", "yank", package);
    const bool undo = ctx.get<bool>("undo");
    // The mark sits on the version: PUT sets it, and with undo DELETE removes it. The version
    // itself is named in the segments, so the body stays empty.
    change_send(index, {undo ? "DELETE" : "PUT", name, {"versions", version, "yanked"},
                        ordered_json(ordered_json::object_t{}), (undo ? "put back " : "yank ") + name + " " + version});
    *ctx.io.out << (undo ? "Put back " : "Yanked ") << name << " " << version << " on " << index.shown_address() << "\n";
    return 0;
}

int access(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    const std::string access = ctx.get<std::string>("access");
    // The check must come before the request, because the choice below treats everything except
    // "private" as public.
    if (access != "private" && access != "public") {
        throw runtime_exception("access: a package is private or public, not '{}'", access);
    }
    // There is one mark, "private", and being public means not having it. Making a package public
    // is therefore a DELETE of that mark.
    change_send(index, {access == "private" ? "PUT" : "DELETE", package, {"private"},
                        ordered_json(ordered_json::object_t{}), "make " + package + " " + access});
    *ctx.io.out << package << " is " << access << " on " << index.shown_address() << "\n";
    return 0;
}

int tag_add(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    const auto [name, version] = application_view::package_split(package);
    // A tag has to point at a version, so the package alone is not enough.
    if (version.empty()) throw runtime_exception("{}: name the version, as {}@<version>", "tag add", package);
    const std::string tag = ctx.get<std::string>("tag");
    change_request change{"PUT", name, {"tags", tag}, ordered_json(ordered_json::object_t{}),
                          "tag " + name + " " + version + " " + tag};
    change.body["version"] = ordered_json(version);
    change_send(index, change);
    *ctx.io.out << name << " " << tag << " is " << version << "\n";
    return 0;
}

int tag_remove(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    const std::string tag = ctx.get<std::string>("tag");
    // Removing needs only the tag, so the package argument is used whole and not split at an @.
    change_send(index, {"DELETE", package, {"tags", tag}, ordered_json(ordered_json::object_t{}),
                        "remove the tag " + tag + " of " + package});
    *ctx.io.out << "Removed the tag " << tag << " of " << package << "\n";
    return 0;
}

int tag_list(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string name = ctx.get<std::string>("package");
    const std::optional<index::index_package> package = index.package(name);
    if (!package) throw runtime_exception("{} has no package named {}", index.shown_address(), name);
    std::ostream& out = *ctx.io.out;
    // This line is worked out from the newest entry of versions and is not read from the tags. The
    // test for an empty list guards front().
    if (!package->versions.empty()) out << "latest " << outside_for(out, core::text::printable(newest_first(package->versions).front())) << "\n";
    for (const auto& [tag, version] : package->tags) out << outside_row(out, printable(tag) + " " + printable(version)) << "\n";
    return 0;
}

namespace {

int owner_list(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    const std::string name = ctx.get<std::string>("package");
    // Fetches the record instead of the parsed package, since the pending offer printed at the end
    // is read from it.
    const std::optional<ordered_json> record = index.record(name, "");
    if (!record) throw runtime_exception("{} has no package named {}", index.shown_address(), name);
    const index::index_package package = index::client::package_from(name, *record);
    std::ostream& out = *ctx.io.out;
    out << outside_row(out, printable(package.owner) + " (owner)") << "\n";
    for (const auto& maintainer : package.maintainers) out << outside_row(out, printable(maintainer)) << "\n";
    // An offer still open is listed after the people who already have a role, and skipped when
    // there is none.
    if (const std::string offered = record->get_string("offered", ""); !offered.empty()) {
        out << outside_row(out, printable(offered) + " (offered)") << "\n";
    }
    return 0;
}

// Serves all subcommands of owner that change something. The pair of method and field decides what
// is sent and which line is printed: "maintainers" adds or removes an account, "offer" makes or
// withdraws an offer, and any other field is handled as taking the package over.
int owner_change(context& ctx, const std::string& method, const std::string& field) {
    const index::client index = application_view::index_client(ctx);
    const std::string package = ctx.get<std::string>("package");
    // The account is asked for only if the context has it; the branches for withdrawing an offer
    // and for taking a package don't use it.
    const std::string account = ctx.has("account") ? ctx.get<std::string>("account") : std::string();
    const std::string on = index.shown_address();
    change_request change{method, package, {field}, ordered_json(ordered_json::object_t{}), ""};
    std::string line;
    if (field == "maintainers") {
        // A maintainer is named in the segments, as "maintainers" and then the account, so that
        // the body can stay empty for both methods.
        change.segments.push_back(account);
        if (method == "PUT") {
            change.action = "add " + account + " to " + package;
            line = account + " publishes " + package + " on " + on;
        } else {
            change.action = "remove " + account + " from " + package;
            line = account + " no longer publishes " + package + " on " + on;
        }
    } else if (field == "offer" && method == "PUT") {
        // The account an offer goes to is sent in the body, not in the segments.
        change.body["to"] = ordered_json(account);
        change.action = "offer " + package + " to " + account;
        line = "Offered " + package + " to " + account + ": `pelk owner take " + package + "` takes it on " + on;
    } else if (field == "offer") {
        change.action = "withdraw the offer of " + package;
        line = package + " is offered to nobody on " + on;
    } else {
        // No line is set here, because who the owner is comes from the answer of the index.
        change.action = "take " + package;
    }
    // Sent before anything is printed, so a change that throws leaves no line claiming success.
    const ordered_json answer = change_send(index, change);
    // This must follow the request, as it shows the owner the index reports and not a name known
    // beforehand.
    if (field == "owner") line = printable(answer.get_string("owner", "")) + " owns " + package + " on " + on;
    *ctx.io.out << outside_row(*ctx.io.out, line) << "\n";
    return 0;
}

}  // namespace

// Maps each subcommand to the method and field that owner_change works with. Offer and decline
// share the field "offer" and differ in the method, as add and remove do for "maintainers".
int owner(context& ctx, const char* subcommand) {
    const std::string which = subcommand;
    if (which == "list") return owner_list(ctx);
    if (which == "add") return owner_change(ctx, "PUT", "maintainers");
    if (which == "remove") return owner_change(ctx, "DELETE", "maintainers");
    if (which == "offer") return owner_change(ctx, "PUT", "offer");
    if (which == "take") return owner_change(ctx, "PUT", "owner");
    if (which == "decline") return owner_change(ctx, "DELETE", "offer");
    throw runtime_exception("'{}' is not a subcommand of `pelk owner`", which);
}

// Deletes one version or a whole package. It settles the target, checks for a login, says what
// will be lost, asks for the name unless yes is set, and only then sends the request.
int unpublish(context& ctx) {
    const index::client index = application_view::index_client(ctx);
    auto [name, version] = application_view::package_split(ctx.get<std::string>("package"));
    if (const std::string argument = ctx.get<std::string>("version"); !argument.empty()) {
        if (!version.empty() && version != argument) {
            throw runtime_exception("unpublish: {}@{} and {} name two versions", name, version, argument);
        }
        version = argument;
    }
    const std::string on = index.shown_address();
    // Checked before the warning and the question, so nobody types a confirmation for a request
    // that has no token to go with it.
    if (index.token().empty()) {
        throw runtime_exception("Couldn't unpublish {}: not logged in to {}. Run `pelk login` first",
                                version.empty() ? name : name + " " + version, on);
    }
    std::ostream& out = *ctx.io.out;
    // Filled only for a whole package, where both the warning and the final line use it.
    std::size_t count = 0;
    if (!version.empty()) {
        out << name << " " << version << " will be deleted from " << on << ".\n"
            << "That number can never be published again, and a project locked to it fails its next `pelk fetch`. "
               "`pelk yank "
            << name << "@" << version << "` would take it back without breaking anybody.\n";
    } else {
        // The package is looked up here to list what goes away. In the branch for one version
        // there is no lookup, so whether that version exists is not checked before the question.
        const std::optional<index::index_package> package = index.package(name);
        if (!package) throw runtime_exception("Couldn't unpublish {}: {} has no package named {}", name, on, name);
        std::vector<index::index_version> all = package->versions;
        // Yanked versions are kept apart from the others but are deleted with the package, so both
        // lists go into the count and the warning.
        all.insert(all.end(), package->yanked.begin(), package->yanked.end());
        const std::vector<std::string> versions = newest_first(all);
        count = versions.size();
        out << name << " will be deleted from " << on << " with "
            << (count == 1 ? std::string("its 1 version") : "its " + std::to_string(count) + " versions");
        if (!versions.empty()) out << ": " << core::text::printable(index::package_index::joined(versions));
        out << ".\nNone of those numbers can ever be published again; the name stays yours, for a higher version. A "
               "project locked to any of them fails its next `pelk fetch`.\n";
    }
    if (!ctx.get<bool>("yes")) {
        // The prompt has no line end, so it is flushed to be visible before the read blocks.
        out << "Type the name of the package to go on: " << std::flush;
        std::string line;
        // At the end of input nothing was typed. The line is then empty and doesn't match the
        // name, so a closed stdin cancels instead of confirming.
        if (std::getline(std::cin, line)) terminal_rows::line_read();
        else line.clear();
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line != name) {
            out << "Cancelled: nothing was sent to " << on << "\n";
            // Cancelling gives 1, so a script can tell it from a deletion that went through.
            return 1;
        }
    }
    // An empty version stands for the whole package, the same reading as in the branches above and
    // below.
    index.unpublish(name, version);
    if (!version.empty()) {
        out << name << " " << version << " unpublished from " << on << "\n";
    } else {
        // The count was taken before the request, from the list shown in the warning, and not from
        // the answer of the index.
        out << name << " unpublished from " << on << ": " << count << (count == 1 ? " version" : " versions") << "\n";
    }
    return 0;
}

}  // namespace ze::pm::handlers
