#pragma once
// The stream of an https connection: the one place where the web client meets TLS.
#include <memory>
#include <string>

#include "core/io/event_loop.hpp"
#include "networking/core/byte_stream.hpp"
#include "networking/protocol/tls/client.hpp"

namespace ze::pm::web {

// An unconnected TLS stream on the loop that authenticates host (also its server name).
std::shared_ptr<networking::core::byte_stream> https_stream(const std::shared_ptr<core::io::event_loop>& loop,
                                                            const std::string& host,
                                                            const networking::protocol::tls::client_config& config);

}  // namespace ze::pm::web
