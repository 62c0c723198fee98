#pragma once
// The stream of an https connection: the one place where the web client meets TLS.
#include <memory>
#include <string>

#include "core/io/event_loop.hpp"
#include "networking/core/byte_stream.hpp"
#include "ze/pm/web/client.hpp"

namespace ze::pm::web {

// An unconnected TLS stream on the loop, checking the certificate against host. Throws a
// standard exception when it can't be made.
std::shared_ptr<networking::core::byte_stream> https_stream(const std::shared_ptr<core::io::event_loop>& loop,
                                                            const std::string& host, const fetch_options& options);

}  // namespace ze::pm::web
