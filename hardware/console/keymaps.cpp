// loadkmap and dumpkmap: the console's keyboard translation tables in the
// binary keymap format: "bkeymap", a flag byte for each of the 256 tables,
// then 128 native-order u16 key values for each flagged table.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"

KORVANE_COMMAND("loadkmap", loadkmap_entry, sbin, drop,
                "< keymap\n"
                "\n"
                "Load a binary keyboard translation table from stdin");

KORVANE_COMMAND("dumpkmap", dumpkmap_entry, bin, drop,
                "> keymap\n"
                "\n"
                "Print a binary keyboard translation table to stdout");

namespace {

constexpr char KEYMAP_MAGIC[] = "bkeymap";
constexpr std::size_t KEYMAP_MAGIC_SIZE = sizeof KEYMAP_MAGIC - 1;
constexpr std::size_t KEYMAP_TABLES = 256;
constexpr std::size_t KEYS_PER_TABLE = 128;

// The tables a dump holds: plain, shift, altgr, control and their usual
// combinations with alt.
constexpr std::uint8_t DUMPED_TABLES[] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12};

} // namespace

// The whole keymap is read and checked before the console is opened and the
// first key set, so that a keymap cut short is refused with the keyboard as
// it was.
int loadkmap_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    char magic[KEYMAP_MAGIC_SIZE];
    read_exact_or_die(STDIN_FILENO, magic, sizeof magic);
    if (std::memcmp(magic, KEYMAP_MAGIC, KEYMAP_MAGIC_SIZE) != 0)
        fatal_error_text("not a valid binary keymap");
    std::uint8_t flags[KEYMAP_TABLES];
    read_exact_or_die(STDIN_FILENO, flags, sizeof flags);
    std::vector<std::uint16_t> values;
    for (const std::uint8_t flag : flags) {
        if (flag != 1)
            continue;
        values.resize(values.size() + KEYS_PER_TABLE);
        read_exact_or_die(STDIN_FILENO, values.data() + values.size() - KEYS_PER_TABLE,
                          KEYS_PER_TABLE * sizeof values[0]);
    }
    const int console = open_console_or_die();
    const std::uint16_t* value = values.data();
    for (std::size_t table = 0; table < KEYMAP_TABLES; ++table) {
        if (flags[table] != 1)
            continue;
        for (std::size_t key = 0; key < KEYS_PER_TABLE; ++key) {
            kbentry entry{static_cast<unsigned char>(table), static_cast<unsigned char>(key),
                          *value++};
            ioctl(console, KDSKBENT, &entry);
        }
    }
    return EXIT_SUCCESS;
}

// An entry that cannot be read is reported and left out, and the dump,
// which is then not a whole keymap, ends with status 1.
int dumpkmap_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    const int console = open_console_or_die();
    std::uint8_t flags[KEYMAP_TABLES] = {};
    for (const std::uint8_t table : DUMPED_TABLES)
        flags[table] = 1;
    std::fwrite(KEYMAP_MAGIC, 1, KEYMAP_MAGIC_SIZE, stdout);
    std::fwrite(flags, 1, sizeof flags, stdout);
    int status = EXIT_SUCCESS;
    for (const std::uint8_t table : DUMPED_TABLES) {
        for (unsigned key = 0; key < KEYS_PER_TABLE; ++key) {
            kbentry entry{table, static_cast<unsigned char>(key), 0};
            if (ioctl(console, KDGKBENT, &entry) != 0) {
                report_errno("ioctl(KDGKBENT{%u,%u}) failed", key, unsigned{table});
                status = EXIT_FAILURE;
                continue;
            }
            std::fwrite(&entry.kb_value, sizeof entry.kb_value, 1, stdout);
        }
    }
    check_stdout_error_or_die();
    return status;
}
