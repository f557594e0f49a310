// dc: the reverse-Polish desk calculator.

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "editors/calc/program.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"

// Runs dc by feeding one calculator with program text from up to three places in turn: the -e and
// -f options as getopt meets them, then the file operands, then standard input when none of those
// was given. A single calc_program carries the stack, registers and settings through all of them,
// so a value left by one script is there for the next.
KORVANE_COMMAND("dc", dc_entry, usr_bin, drop,
                "[-x] [-e EXPR] [-f FILE] [FILE]...\n"
                "\n"
                "Reverse-Polish arbitrary precision calculator\n"
                "\n"
                "\t-e EXPR\tRun the commands EXPR\n"
                "\t-f FILE\tRun the commands in FILE\n"
                "\t-x\tRegister names may be words after a blank\n"
                "\n"
                "Standard input is read only when neither EXPR, FILE nor an operand is\n"
                "given. DC_LINE_LENGTH sets the width of the output lines.\n"
                "\n"
                "Commands: + - * / % ^ | ~ v arithmetic; p n print and keep, P stream,\n"
                "f print the stack, c clear, d duplicate, r swap, R drop, z depth,\n"
                "Z length, X scale of, a to a character; sR lR SR LR registers,\n"
                ":R ;R arrays; i o k set and I O K push the bases and scale;\n"
                "[text] a string, x run it, =R <R >R !=R !<R !>R run R on a comparison\n"
                "(eR after it runs R otherwise), G ( { compare; ? read a line;\n"
                "q quit two levels, Q quit N levels; # comment.");

int dc_entry(int argc, char** argv) {
    auto program = std::make_unique<calc_program>();
    stack_guard guard(CALC_STACK_ROOM);
    // The program holds only a pointer to this local, so nothing may run on the program once
    // dc_entry returns.
    program->guard = &guard;
    calc_start(*program, true, "DC_LINE_LENGTH");
    bool scripts = false;
    opterr = 0;
    int letter;
    // Scripts run while the options are still being read, so -x affects only the scripts that come
    // after it, and a script that returns a nonzero status ends the command before later options
    // are looked at.
    while ((letter = getopt(argc, argv, "e:f:x")) != -1) {
        int status = 0;
        switch (letter) {
        case 'e':
            scripts = true;
            status = calc_process_text(*program, optarg);
            break;
        case 'f': {
            scripts = true;
            unique_stream stream = open_stream_read_or_die(optarg);
            status = calc_execute_file(*program, stream.get(), optarg);
            break;
        }
        case 'x': program->options |= CALC_EXTENDED_REGISTERS; break;
        default: show_usage_and_exit();
        }
        if (status)
            return status;
    }
    std::vector<const char*> files(argv + optind, argv + argc);
    return calc_run(*program, files, !scripts && files.empty(), "");
}
