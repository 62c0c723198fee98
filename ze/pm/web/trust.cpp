// The TLS settings of https exchanges, and where their certificate authorities come
// from: SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the system's.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/log/journal.hpp"
#include "networking/crypto/x509/trust_store.hpp"
#include "networking/protocol/tls/client.hpp"
#include "networking/protocol/tls/session_cache.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/web/client.hpp"

namespace ze::pm::web {

namespace x509 = networking::crypto::x509;

namespace {

// The store that `trust` hands out read-only; the TLS settings hold it as they are typed.
std::shared_ptr<x509::trust_store> shared_trust() {
    // Loaded once per process; a failed load leaves it empty so the next exchange tries again.
    static std::mutex mutex;
    static std::shared_ptr<x509::trust_store> loaded;
    std::lock_guard lock(mutex);
    if (loaded) return loaded;
    const std::string file = client::environment("SSL_CERT_FILE", "");
    const std::string directories = client::environment("SSL_CERT_DIR", "");
    if (!file.empty() || !directories.empty()) {
        loaded = client::trust_load(file, directories);
        return loaded;
    }
    auto system = x509::trust_store::system();
    if (!system)
        throw runtime_exception(
            "Couldn't load the certificate authorities of the system ({}); point SSL_CERT_FILE at a PEM bundle of them",
            system.error());
    loaded = std::make_shared<x509::trust_store>(std::move(system).value());
    return loaded;
}

}  // namespace

networking::protocol::tls::client_config client::tls_config() {
    // One cache for the process: every exchange resumes what an earlier one left, on
    // whichever thread it runs.
    static const auto sessions = std::make_shared<networking::protocol::tls::session_cache>(256, 4);
    networking::protocol::tls::client_config config;
    config.session_cache = sessions;
    config.min_version = 0x0303;
    config.require_extended_master_secret = false;
    config.allow_cbc = true;
    config.allow_dhe = false;
    config.min_dh_bits = 2048;
    config.allow_rsa_key_exchange = false;
    config.revocation = 0;
    if (environment("PELK_TLS_INSECURE", "") == "1") {
        static std::once_flag warned;
        std::call_once(warned, [] {
            core::log::journal::emit_if(core::log::journal_level::warn,
                                        "PELK_TLS_INSECURE=1: https certificates are not checked, so anyone on the way "
                                        "can read and change what pelk sends and receives");
        });
        config.insecure = true;
        return config;
    }
    config.trust = shared_trust();
    return config;
}

std::shared_ptr<const x509::trust_store> client::trust() { return shared_trust(); }

std::shared_ptr<x509::trust_store> client::trust_load(const std::string& file, const std::string& directories) {
    auto store = std::make_shared<x509::trust_store>();
    if (!file.empty()) {
        const auto added = store->add_pem_file(file);
        if (!added) throw runtime_exception("Couldn't read the certificates in {}: {}", file, added.error());
    }
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t colon = directories.find(':', start);
        if (colon == std::string::npos) colon = directories.size();
        const std::filesystem::path directory(directories.substr(start, colon - start));
        start = colon + 1;
        if (directory.empty()) continue;
        // Directories and files that can't be read, or hold no certificate, are skipped.
        std::error_code error;
        for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
             entry.increment(error)) {
            std::error_code ignored;
            if (std::filesystem::is_regular_file(entry->path(), ignored)) (void)store->add_pem_file(entry->path());
        }
    }
    if (store->anchors.empty()) throw runtime_exception("No certificate authority in {}", file.empty() ? directories : file);
    return store;
}

}  // namespace ze::pm::web
