#pragma once
// The package index that `pelk serve` runs, as far as this build has it: creating the
// accounts of the index on its own machine.
#include <filesystem>
#include <string>
#include <string_view>

namespace ze::pm::index {

class server {
public:
    // Creates the account in the database, or gives it a new token, and returns the
    // token: "pelk_" and 64 hexadecimal digits of /dev/urandom. The old token stops
    // working at once. Throws runtime_exception for a name that can't be an account's
    // and when no randomness can be read; nothing is written then.
    static std::string account_add(const std::filesystem::path& database, std::string_view name);
};

}  // namespace ze::pm::index
