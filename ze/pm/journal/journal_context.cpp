#include "ze/pm/journal/journal_context.hpp"

namespace ze::pm {

namespace {

std::string& current_project() {
    thread_local std::string instance;
    return instance;
}

}  // namespace

journal_context::state_type& journal_context::state() {
    static state_type instance;
    return instance;
}

std::mutex& journal_context::mutex() {
    static std::mutex instance;
    return instance;
}

journal_context::progress_type& journal_context::progress() {
    thread_local progress_type instance;
    return instance;
}

void journal_context::project_set(std::string_view project) { current_project().assign(project); }

std::string journal_context::stage() {
    std::lock_guard lock(mutex());
    return state().stage;
}

std::string journal_context::project() { return current_project(); }

void journal_context::reset() {
    {
        std::lock_guard lock(mutex());
        state().stage.clear();
    }
    current_project().clear();
    progress() = {};
}

journal_context::stage_scope::stage_scope(std::string_view stage) {
    {
        std::lock_guard lock(mutex());
        previous_ = state().stage;
    }
    std::lock_guard lock(mutex());
    state().stage.assign(stage);
}

journal_context::stage_scope::~stage_scope() {
    std::lock_guard lock(mutex());
    state().stage = std::move(previous_);
}

}  // namespace ze::pm
