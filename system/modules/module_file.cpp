// What the module tools read from a module file.

#include "system/modules/module_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char ENTRY_MARK_ALTERNATE = '\x80';

} // namespace

std::string module_name_of(std::string_view path, std::size_t limit) {
    const std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    base = base.substr(0, std::min(base.find('.'), limit));
    std::string name(base);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::size_t find_in_image(std::string_view image, std::string_view key, std::size_t from) {
    if (from > image.size())
        return std::string_view::npos;
    const void* found = memmem(image.data() + from, image.size() - from, key.data(), key.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - image.data())
                 : std::string_view::npos;
}

std::vector<std::string_view> module_field_values(std::string_view image, std::string_view key) {
    std::vector<std::string_view> values;
    const std::size_t key_length = key.size();
    for (std::size_t at = find_in_image(image, key, 1); at != std::string_view::npos;
         at = find_in_image(image, key, at + 1)) {
        const char before = image[at - 1];
        if ((before != '\0' && before != ENTRY_MARK_ALTERNATE) || at + key_length >= image.size() ||
            image[at + key_length] != '=')
            continue;
        const std::size_t start = at + key_length + 1;
        const std::size_t end = image.find('\0', start);
        values.push_back(
            image.substr(start, (end == std::string_view::npos ? image.size() : end) - start));
    }
    return values;
}

std::string dashes_to_underscores(std::string_view text) {
    std::string out(text);
    bool in_brackets = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (in_brackets) {
            // A "]" right after the opening (or its "!") is a member.
            const bool first = out[i - 1] == '[' || (out[i - 1] == '!' && out[i - 2] == '[');
            if (c == ']' && !first)
                in_brackets = false;
        } else if (c == '[') {
            in_brackets = true;
        } else if (c == '-') {
            out[i] = '_';
        }
    }
    return out;
}
