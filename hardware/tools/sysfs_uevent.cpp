#include "hardware/tools/sysfs_uevent.h"

#include <cstdlib>
#include <string>

#include "lib/base/checked_calls.h"

namespace {

constexpr std::uint32_t PAIR_FLAGS = CONFIG_NORMAL | config_token_counts(1, 2);

unique_stream open_quietly(const char* path) {
    return open_stream_read(path);
}

} // namespace

uevent_file open_uevent(const char* directory, const char* delimiters) {
    const std::string path = std::string(directory) + "/uevent";
    return {config_tokenizer_open_with(path.c_str(), open_quietly), delimiters};
}

bool next_uevent_pair(uevent_file& file, const char*& key, const char*& value) {
    char* tokens[2];
    if (config_tokenizer_read(file.tokenizer.get(), tokens, PAIR_FLAGS, file.delimiters) == 0)
        return false;
    key = tokens[0];
    value = tokens[1] ? tokens[1] : "";
    return true;
}

void hexadecimal_pair(const char* text, char separator, std::uint16_t (&ids)[2]) {
    char* end;
    ids[0] = static_cast<std::uint16_t>(std::strtoul(text, &end, 16));
    ids[1] = *end == separator ? static_cast<std::uint16_t>(std::strtoul(end + 1, nullptr, 16)) : 0;
}
