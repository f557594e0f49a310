// A test program for the line editor and the key decoder; not a command.
//
//   line_editor_driver [-f FLAGS] [-s SIZE] [-t MS] [-H FILE] [-l LIMIT]
//                      [-p PROMPT] [-P PATH] [-b NAME,...] [-o LOG] [-i PIDFILE]
//                      [-L] [-k]
//
// Reads lines until end of input and shows each result on the terminal as
// "got RESULT errno ERRNO [LINE]"; with -o it also appends
// "RESULT ERRNO HEX-OF-BUFFER" lines to LOG. -L prints the history after each
// line. -i writes the driver's process id to PIDFILE first. -k reads key
// codes instead, until "q", showing "key CODE".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/base/messages.h"
#include "lib/terminal/key_input.h"
#include "lib/terminal/line_editor.h"
#include "lib/terminal/terminal.h"

namespace {

std::vector<std::string> builtin_names;

const char* builtin_name(int index) {
    return index < static_cast<int>(builtin_names.size()) ? builtin_names[index].c_str() : nullptr;
}

void append_log(const char* log, const std::string& line) {
    if (!log)
        return;
    std::FILE* out = std::fopen(log, "a");
    if (!out)
        return;
    std::fputs(line.c_str(), out);
    std::fclose(out);
}

std::string hex_of(const char* text) {
    std::string hex;
    for (const char* at = text; *at; ++at) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(*at));
        hex += pair;
    }
    return hex.empty() ? "-" : hex;
}

int read_keys(int timeout, const char* log) {
    termios raw{}, saved{};
    prepare_raw_termios(STDIN_FILENO, raw, saved, RAW_NO_SIGNALS);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    pending_key_bytes pending;
    std::printf("keys\n");
    for (;;) {
        std::fflush(stdout);
        const std::int64_t code = read_key_code(STDIN_FILENO, pending, timeout);
        const int error = errno;
        std::printf("key %lld errno %d\r\n", static_cast<long long>(code), error);
        append_log(log, std::to_string(code) + " " + std::to_string(error) + "\n");
        if (code == 'q' || (code == EDIT_KEY_NONE && error != EAGAIN))
            break;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    init_process_globals("line_editor_driver");
    unsigned flags = 0;
    std::size_t size = 1024;
    int timeout = -1;
    int limit = -1;
    const char* history_file = nullptr;
    const char* prompt = "> ";
    const char* path = nullptr;
    const char* log = nullptr;
    const char* pid_file = nullptr;
    bool list_history = false;
    bool keys = false;
    for (int option; (option = getopt(argc, argv, "f:s:t:H:l:p:P:b:o:i:Lk")) != -1;) {
        switch (option) {
        case 'f': flags = std::strtoul(optarg, nullptr, 0); break;
        case 's': size = std::strtoul(optarg, nullptr, 0); break;
        case 't': timeout = std::atoi(optarg); break;
        case 'H': history_file = optarg; break;
        case 'l': limit = history_limit_from_text(optarg); break;
        case 'p': prompt = optarg; break;
        case 'P': path = optarg; break;
        case 'b':
            for (char* name = std::strtok(optarg, ","); name; name = std::strtok(nullptr, ","))
                builtin_names.emplace_back(name);
            break;
        case 'o': log = optarg; break;
        case 'i': pid_file = optarg; break;
        case 'L': list_history = true; break;
        case 'k': keys = true; break;
        default: return 2;
        }
    }
    if (pid_file)
        append_log(pid_file, std::to_string(getpid()) + "\n");
    if (keys)
        return read_keys(timeout, log);

    auto context = new_line_editor_context(flags);
    context->timeout_ms = timeout;
    context->history_file = history_file;
    context->path_text = path;
    context->name_enumerator = builtin_names.empty() ? nullptr : builtin_name;
    if (limit > 0)
        context->history_limit = limit;
    std::vector<char> buffer(size);
    for (;;) {
        const int result = read_line_with_editor(context.get(), prompt, buffer);
        const int error = errno;
        std::string line = buffer.data();
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::printf("got %d errno %d [%s]\n", result, error, line.c_str());
        append_log(log, std::to_string(result) + " " + std::to_string(error) + " " +
                            hex_of(buffer.data()) + "\n");
        if (list_history)
            print_line_editor_history(context.get());
        std::fflush(stdout);
        if (result < 0)
            break;
    }
    return 0;
}
