// The state of one vi run: the text buffer and its undo record, registers and
// marks, the screen image, the keys being read or replayed, and the files to
// edit. One vi_state is owned by the entry and handed to every module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <termios.h>
#include <vector>

#include "lib/terminal/key_input.h"

// Options of ":set".
enum : unsigned {
    VI_AUTOINDENT = 1 << 0,
    VI_SHOWMATCH = 1 << 1,
    VI_IGNORECASE = 1 << 2,
    VI_FLASH = 1 << 3,
};

// Why the buffer may not be written.
enum : unsigned {
    VI_FILE_NOT_WRITABLE = 1 << 0,
    VI_READONLY_OPTION = 1 << 1,
};

enum class vi_mode : std::uint8_t { command, insert, replace };

// How a change is recorded for undo.
enum class vi_undo : std::uint8_t {
    none,    // not recorded (loading a file)
    record,  // an entry of its own
    chained, // undone together with the entry below it
    queued,  // typed text, grouped in runs
};

inline constexpr int VI_REGISTER_COUNT = 28;
inline constexpr int VI_DEFAULT_REGISTER = 26;
inline constexpr int VI_LINE_REGISTER = 27;
inline constexpr int VI_MARK_COUNT = 28;
inline constexpr int VI_CONTEXT_MARK = 26;
inline constexpr int VI_PREVIOUS_CONTEXT_MARK = 27;
inline constexpr std::size_t VI_UNDO_RUN = 256;
inline constexpr std::size_t VI_RECORD_MAX = 127;
inline constexpr unsigned VI_DEFAULT_TABSTOP = 8;
inline constexpr unsigned VI_MAX_TABSTOP = 32;
inline constexpr unsigned VI_MAX_SCREEN_SIZE = 4096;

// A key read while an interrupt was pending: every reader treats it as a
// cancel, and the key loop starts over.
inline constexpr int VI_KEY_INTERRUPT = -1000;

struct vi_undo_entry {
    std::size_t start;
    std::size_t length;
    bool is_deletion;
    bool chained;         // undo the entry below as well
    std::uint64_t serial; // names the state this entry leads to
    std::string bytes;    // what a deletion removed
};

// Typed characters and backspaces gathered before they become one entry.
struct vi_undo_queue {
    enum kind : std::uint8_t { EMPTY, INSERTIONS, DELETIONS } kind = EMPTY;
    std::size_t start = 0;
    std::size_t count = 0;
    // Deleted characters, stored from the end backwards, so backspacing over
    // text keeps it in its order.
    std::array<char, VI_UNDO_RUN> deleted{};
};

struct vi_state {
    // The buffer; it ends with a newline after every command.
    std::string text;
    std::size_t cursor = 0;

    // Undo and the modified state: every change is an entry with its own
    // serial, and the buffer is unmodified while the top entry's serial (0 for
    // none) is the one in force when the current file was last loaded or
    // wholly written.
    std::vector<vi_undo_entry> undo;
    vi_undo_queue queue;
    std::uint64_t next_serial = 1;
    std::uint64_t saved_serial = 0;
    // Grows on every change; caches that depend on the text compare it.
    std::uint64_t change_tick = 0;

    unsigned options = VI_SHOWMATCH | VI_IGNORECASE;
    unsigned tabstop = VI_DEFAULT_TABSTOP;
    unsigned read_only = 0;
    int editing = 0;
    vi_mode mode = vi_mode::command;
    unsigned count = 0;
    std::optional<std::string> file_name;

    std::array<std::string, VI_REGISTER_COUNT> registers;
    int current_register = VI_DEFAULT_REGISTER;
    std::array<std::optional<std::size_t>, VI_MARK_COUNT> marks;
    std::size_t context_start = 0;
    std::size_t context_end = 0;

    std::string last_search; // with its leading '/' or '?'
    int last_find_char = 0;
    int last_find_key = 0; // 'f' or 't'

    // The last modifying command, for ".", and the keys being replayed.
    std::string record;
    bool recording = false;
    std::string replay;
    std::size_t replay_position = 0;
    bool replaying = false;
    // Keys read while waiting for the size probe's answer, to be read again.
    std::deque<std::int32_t> pushed_keys;
    std::size_t line_register_start = SIZE_MAX;
    // An interrupt was read: the key loop starts over after the command.
    bool interrupted = false;

    // Ex command texts to run after the first file is loaded.
    std::vector<std::string> initial_commands;

    // Files named on the command line and the one being edited.
    char** files = nullptr;
    int file_count = 0;
    int file_index = 0;
    bool quit_all = false;

    // The screen.
    unsigned rows = 24;
    unsigned columns = 80;
    bool size_unknown = false;
    std::string screen;  // (rows - 1) x columns: what the text rows show
    std::size_t top = 0; // the first shown byte, a line start
    unsigned cursor_row = 0;
    unsigned cursor_column = 0;
    std::size_t offset = 0; // the first shown text column
    std::size_t previous_offset = 0;
    std::string status;
    int status_pending = 0;
    unsigned status_sum = 0;
    std::size_t line_total = 0;
    std::uint64_t line_total_tick = UINT64_MAX;

    std::string output; // written at the next flush
    struct termios saved_termios {};
    bool raw = false;
    pending_key_bytes pending{};
};
