// Arithmetic expansion and substring bounds of the second shell, on the
// evaluator both shells share.

#include "shells/vesh/arithmetic.h"

#include <deque>

#include "lib/base/messages.h"
#include "shells/common/arithmetic.h"
#include "shells/vesh/shell_state.h"

namespace {

// The evaluator keeps the value texts it is handed while it evaluates them
// as expressions, so each one lives until the evaluation ends.
struct lookup_store {
    std::deque<std::string> values;
    // An assignment to a read-only variable was refused (and reported).
    bool refused = false;
};

const char* lookup(void* data, const char* name) {
    auto value = get_shell_variable(name);
    if (!value)
        return nullptr;
    auto& store = *static_cast<lookup_store*>(data);
    store.values.push_back(std::move(*value));
    return store.values.back().c_str();
}

void assign(void* data, const char* name, const char* value) {
    if (!set_shell_variable(name, value))
        static_cast<lookup_store*>(data)->refused = true;
}

} // namespace

std::optional<long long> evaluate_shell_arithmetic(const std::string& expression) {
    lookup_store store;
    arith_context context{nullptr, lookup, assign, &store, nullptr};
    const long long value = evaluate_arithmetic(context, expression.c_str());
    if (context.error) {
        report_error_text(context.error);
        return std::nullopt;
    }
    if (store.refused)
        return std::nullopt;
    return value;
}
