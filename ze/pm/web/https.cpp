#include "ze/pm/web/https.hpp"

namespace ze::pm::web {

std::shared_ptr<networking::core::byte_stream> https_stream(const std::shared_ptr<core::io::event_loop>& loop,
                                                            const std::string& host,
                                                            const networking::protocol::tls::client_config& config) {
    return std::make_shared<networking::protocol::tls::client>(host, config, loop);
}

}  // namespace ze::pm::web
