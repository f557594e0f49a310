// modinfo: show the information entries of kernel modules, named by module
// name (shell patterns allowed, looked up in the kernel build's modules.dep)
// or by file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fnmatch.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "archive/decompressor.h"
#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/config_tokenizer.h"
#include "system/modules/module_file.h"

KORVANE_COMMAND("modinfo", modinfo_entry, sbin, drop,
                "[-adlpn0] [-F FIELD] MODULE...\n"
                "\n"
                "Show the information of kernel modules, named by module name\n"
                "(a shell pattern) or by file\n"
                "\n"
                "\t-a\tShow the author\n"
                "\t-d\tShow the description\n"
                "\t-l\tShow the license\n"
                "\t-p\tShow the parameters\n"
                "\t-n\tShow the file name\n"
                "\t-F FIELD\tShow FIELD\n"
                "\t-0\tEnd each value with a NUL instead of a newline\n"
                "Without field options every field is shown");

namespace {

constexpr const char* MODINFO_OPTIONS = "^0F:nadlp\0-1";
enum : std::uint32_t {
    OPT_NUL = option_bit(MODINFO_OPTIONS, '0'),
    OPT_FIELD = option_bit(MODINFO_OPTIONS, 'F'),
    OPT_FILENAME = option_bit(MODINFO_OPTIONS, 'n'),
    OPT_AUTHOR = option_bit(MODINFO_OPTIONS, 'a'),
    OPT_DESCRIPTION = option_bit(MODINFO_OPTIONS, 'd'),
    OPT_LICENSE = option_bit(MODINFO_OPTIONS, 'l'),
    OPT_PARAMETERS = option_bit(MODINFO_OPTIONS, 'p'),
    FIELD_OPTIONS =
        OPT_FIELD | OPT_FILENAME | OPT_AUTHOR | OPT_DESCRIPTION | OPT_LICENSE | OPT_PARAMETERS,
};

constexpr const char* MODULES_ROOT = "/lib/modules";
constexpr const char* FILENAME_FIELD = "filename";
constexpr int NAME_COLUMN_WIDTH = 16;

struct field_entry {
    std::uint32_t option; // 0: shown only when every field is
    const char* name;
};

// In output order; the first is the name that -F gives.
constexpr field_entry FIELDS[] = {
    {OPT_FIELD, nullptr},     {OPT_FILENAME, FILENAME_FIELD},
    {OPT_AUTHOR, "author"},   {OPT_DESCRIPTION, "description"},
    {OPT_LICENSE, "license"}, {OPT_PARAMETERS, "parm"},
    {0, "version"},           {0, "alias"},
    {0, "srcversion"},        {0, "depends"},
    {0, "uts_release"},       {0, "intree"},
    {0, "vermagic"},          {0, "firmware"},
};

struct modinfo_state {
    std::vector<const char*> fields;
    bool nul_ends = false;
    std::string release_directory;
    bool all_found = true;
};

void print_value(const modinfo_state& state, const char* field, std::string_view value) {
    if (state.fields.size() > 1) {
        const std::string label = std::string(field) + ":";
        std::printf("%-*s", NAME_COLUMN_WIDTH, label.c_str());
    }
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::putchar(state.nul_ends ? '\0' : '\n');
}

// The file read as given or below the release's module directory.
std::optional<std::string> read_module_file(const modinfo_state& state, std::string& path) {
    if (access(path.c_str(), R_OK) != 0) {
        std::string below = state.release_directory + "/" + path;
        if (access(below.c_str(), R_OK) != 0)
            return std::nullopt;
        path = std::move(below);
    }
    return read_whole_file_decompressed(path.c_str(), nullptr);
}

void show_module(modinfo_state& state, const char* given) {
    std::string path = given;
    const auto image = read_module_file(state, path);
    if (!image) {
        report_error("module '%s' not found", given);
        state.all_found = false;
        return;
    }
    for (const char* field : state.fields) {
        if (field == std::string_view(FILENAME_FIELD)) {
            print_value(state, field, path);
            continue;
        }
        for (const std::string_view value : module_field_values(*image, field))
            print_value(state, field, value);
    }
}

// Shows the modules of modules.dep whose names match an operand, each
// operand taken once; returns the operands left.
std::vector<const char*> show_listed_modules(modinfo_state& state, char** operands) {
    std::vector<const char*> left(
        operands, operands + [&] {
            int count = 0;
            while (operands[count])
                ++count;
            return count;
        }());
    const std::string list = state.release_directory + "/modules.dep";
    auto tokenizer = config_tokenizer_open(list.c_str());
    if (!tokenizer)
        fatal_exit();
    char* tokens[2];
    constexpr std::uint32_t flags = CONFIG_NORMAL | config_token_counts(1, 2);
    while (!left.empty() && config_tokenizer_read(tokenizer.get(), tokens, flags, "# \t") > 0) {
        std::string_view first = tokens[0];
        if (!first.ends_with(':'))
            continue;
        first.remove_suffix(1);
        const std::string name = module_name_of(first, MODINFO_NAME_MAX);
        for (auto it = left.begin(); it != left.end();) {
            if (fnmatch(*it, name.c_str(), 0) == 0) {
                show_module(state, std::string(first).c_str());
                it = left.erase(it);
            } else {
                ++it;
            }
        }
    }
    return left;
}

} // namespace

int modinfo_entry(int, char** argv) {
    const char* wanted_field = nullptr;
    const std::uint32_t options = parse_options(argv, MODINFO_OPTIONS, &wanted_field);
    modinfo_state state;
    state.nul_ends = options & OPT_NUL;
    const bool show_all = !(options & FIELD_OPTIONS);
    for (const field_entry& field : FIELDS) {
        if (show_all ? field.name != nullptr : (options & field.option) != 0)
            state.fields.push_back(field.name ? field.name : wanted_field);
    }
    utsname system{};
    uname(&system);
    state.release_directory = std::string(MODULES_ROOT) + "/" + system.release;
    for (const char* operand : show_listed_modules(state, argv + optind))
        show_module(state, operand);
    return state.all_found ? EXIT_SUCCESS : EXIT_FAILURE;
}
