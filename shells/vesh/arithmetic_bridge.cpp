// The arithmetic bridge of the second shell.

#include "shells/vesh/arithmetic_bridge.h"

#include <cerrno>
#include <cstdlib>

#include "lib/messages.h"
#include "shells/vesh/shell_state.h"

namespace {

constexpr int DECIMAL = 10;

std::optional<long long> parse_number(const std::string& text) {
    std::size_t start = text.find_first_not_of(" \t\n");
    std::size_t end = text.find_last_not_of(" \t\n");
    if (start == std::string::npos)
        return 0;
    const std::string trimmed = text.substr(start, end - start + 1);
    errno = 0;
    char* rest = nullptr;
    const long long value = std::strtoll(trimmed.c_str(), &rest, DECIMAL);
    if (errno || *rest || rest == trimmed.c_str())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<long long> evaluate_arithmetic(const std::string& expression) {
    if (auto value = parse_number(expression))
        return value;
    std::size_t start = expression.find_first_not_of(" \t\n");
    std::size_t end = expression.find_last_not_of(" \t\n");
    if (start != std::string::npos) {
        const std::string name = expression.substr(start, end - start + 1);
        if (is_valid_name(name)) {
            const auto value = get_shell_variable(name);
            if (!value)
                return 0;
            if (auto number = parse_number(*value))
                return number;
        }
    }
    report_error("arithmetic syntax error: %s", expression.c_str());
    return std::nullopt;
}
