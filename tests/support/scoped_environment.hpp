#pragma once
// Environment variables set (or unset) for one test, the old values put back afterwards.
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace ze::test {

class scoped_environment {
public:
    scoped_environment() = default;
    // One variable set to value, or unset for nullptr (or nullopt).
    scoped_environment(const char* name, const char* value) { set(name, value); }
    scoped_environment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~scoped_environment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

    // Sets the variable, or unsets it for nullptr or nullopt; the value before the first
    // set is the one put back.
    void set(const std::string& name, const char* value) {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = ::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace ze::test
