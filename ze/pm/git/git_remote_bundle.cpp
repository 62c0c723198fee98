// The pack fetch: the want/have request, and the answer's pkt-lines and side bands
// streamed into a bundle file, so the pack is never held in memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/io/descriptor.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/git/git_remote.hpp"
#include "ze/pm/git/pkt_reader.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace {

// Buffered writes to the bundle that remember the first failure and its reason.
class bundle_file {
public:
    explicit bundle_file(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (!fd_.valid()) error_ = errno;
    }

    bool write(std::string_view bytes) {
        if (error_ != 0) return false;
        pending_.append(bytes);
        return pending_.size() < flush_size || flush();
    }

    bool flush() {
        std::size_t done = 0;
        while (error_ == 0 && done < pending_.size()) {
            const auto written = ::write(fd_.get(), pending_.data() + done, pending_.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        pending_.clear();
        return error_ == 0;
    }

    bool opened() const { return fd_.valid(); }
    bool failed() const { return error_ != 0; }
    std::string reason() const { return std::strerror(error_); }

private:
    static constexpr std::size_t flush_size = 1 << 20;
    ze::core::io::descriptor fd_;
    std::string pending_;
    int error_ = 0;
};

}  // namespace

void git_remote::bundle(const std::filesystem::path& path, const std::vector<git_ref>& wanted,
                        const std::vector<std::string>& haves) {
    for (const auto& ref : wanted) {
        if (!well_formed(ref)) {
            throw runtime_exception("{} advertised a malformed ref: {}", url,
                                    core::text::printable(ref.oid + " " + ref.name));
        }
    }
    for (const auto& have : haves) {
        if (!is_object_id(have)) {
            throw runtime_exception("not an object id: {}", core::text::printable(have));
        }
    }

    const std::set<std::string> wants = [&] {
        std::set<std::string> ids;
        for (const auto& ref : wanted) ids.insert(ref.oid);
        return ids;
    }();
    std::string body;
    if (protocol == 2) {
        body = pkt_reader::line("command=fetch\n") + "0001";
        if (!haves.empty()) body += pkt_reader::line("thin-pack\n");
        body += pkt_reader::line("ofs-delta\n");
        for (const auto& id : wants) body += pkt_reader::line("want " + id + "\n");
        for (const auto& id : haves) body += pkt_reader::line("have " + id + "\n");
        body += pkt_reader::line("done\n") + "0000";
    } else {
        std::string suffix;
        for (const char* name : {"side-band-64k", "ofs-delta"}) {
            if (capabilities.contains(name)) suffix += std::string(" ") + name;
        }
        if (!haves.empty() && capabilities.contains("thin-pack")) suffix += " thin-pack";
        if (!capabilities.contains("side-band-64k")) {
            throw runtime_exception("{} can't send a pack in side bands, which pelk needs", url);
        }
        bool first = true;
        for (const auto& id : wants) {
            body += pkt_reader::line("want " + id + (first ? suffix : "") + "\n");
            first = false;
        }
        body += "0000";
        for (const auto& id : haves) body += pkt_reader::line("have " + id + "\n");
        body += pkt_reader::line("done\n");
    }

    bundle_file file(path);
    if (!file.opened()) throw runtime_exception("Couldn't write {}: {}", path.string(), file.reason());
    std::string header = "# v2 git bundle\n";
    for (const auto& id : haves) header += "-" + id + "\n";
    for (const auto& ref : wanted) header += ref.oid + " " + ref.name + "\n";
    header += "\n";
    if (!file.write(header) || !file.flush()) {
        throw runtime_exception("Couldn't write {}: {}", path.string(), file.reason());
    }

    // Touched on the web client's thread during the exchange, and here only after it.
    bool started = false;
    bool ended = false;
    std::string refusal;
    const auto band = [&](std::string_view payload) {
        if (payload.empty()) return;
        const char channel = payload.front();
        payload.remove_prefix(1);
        if (channel == 1) {
            file.write(payload);
        } else if (channel == 3) {
            refusal = trimmed(std::string(payload));
            if (refusal.empty()) refusal = "(no reason given)";
        }
    };
    pkt_reader reader([&](std::int32_t kind, std::string_view payload) {
        if (ended || !refusal.empty() || file.failed()) return;
        if (kind == pkt_reader::data && payload.starts_with("ERR ")) {
            refusal = trimmed(std::string(payload.substr(4)));
            if (refusal.empty()) refusal = "(no reason given)";
            return;
        }
        if (!started) {
            if (kind != pkt_reader::data) return;
            if (protocol == 2) {
                started = trimmed(std::string(payload)) == "packfile";
                return;
            }
            if (payload.starts_with("NAK") || payload.starts_with("ACK ") || payload.starts_with("shallow ") ||
                payload.starts_with("unshallow ")) {
                return;
            }
            started = true;
        }
        if (kind == pkt_reader::data) {
            band(payload);
        } else if (kind == pkt_reader::flush) {
            ended = true;
        }
    });

    request fetch;
    fetch.method = "POST";
    fetch.url = service_url + "/git-upload-pack";
    fetch.headers = {{"content-type", "application/x-git-upload-pack-request"},
                     {"accept", "application/x-git-upload-pack-result"}};
    fetch.body = std::move(body);
    std::string malformed;
    fetch.sink = [&](std::span<const std::byte> piece) {
        try {
            reader.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        } catch (const runtime_exception& e) {
            malformed = e.what();
            return false;
        }
        return refusal.empty() && !file.failed();
    };

    std::optional<response> answer;
    try {
        answer = send(std::move(fetch), protocol == 2);
    } catch (const runtime_exception&) {
        // The abandoned transfer's own failure is not what the user needs to see.
        if (!malformed.empty()) throw runtime_exception("{}", malformed);
        if (!refusal.empty()) {
            throw runtime_exception("{} refused to send its objects: {}", url, core::text::printable(refusal));
        }
        if (file.failed()) throw runtime_exception("Couldn't write {}: {}", path.string(), file.reason());
        throw;
    }
    if (!refusal.empty()) {
        throw runtime_exception("{} refused to send its objects: {}", url, core::text::printable(refusal));
    }
    failed(*answer);
    if (!file.flush()) throw runtime_exception("Couldn't write {}: {}", path.string(), file.reason());
    if (!started || !ended) throw runtime_exception("{} sent no complete pack", url);
}

}  // namespace ze::pm::web
