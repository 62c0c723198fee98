#pragma once
// For the index client's tests: a configuration directory of its own (XDG_CONFIG_HOME),
// no PELK_INDEX or PELK_TOKEN from outside, and a transport that records each request
// and answers from a function the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/message_of.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::test {

// The message of the runtime_exception an action throws; another exception fails the test.
constexpr auto runtime_message_of = &message_of<ze::pm::runtime_exception>;

class index_client_fixture : public ::testing::Test {
protected:
    using client = ze::pm::index::client;
    using index_response = ze::pm::index::index_response;

    void SetUp() override {
        std::filesystem::create_directories(home_ / "pelk");
        env_.set("XDG_CONFIG_HOME", home_.string());
        env_.set("PELK_INDEX", std::nullopt);
        env_.set("PELK_TOKEN", std::nullopt);
    }
    void TearDown() override { client::replaced() = nullptr; }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(home_ / "pelk" / name, std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(home_ / "pelk" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every request is kept in `sent`; the answer comes from `answer`.
    void answer_with(std::function<index_response(const client::request&)> answer) {
        client::replaced() = [this, answer = std::move(answer)](const client::request& r) {
            sent.push_back(r);
            return answer(r);
        };
    }
    void answer_with(int status, std::string body) {
        answer_with([=](const client::request&) { return index_response{status, body, "", {}}; });
    }

    scratch_directory scratch_{"pelk-index-client"};
    const std::filesystem::path home_ = scratch_.path();
    scoped_environment env_;
    std::vector<client::request> sent;
};

}  // namespace ze::test
