// A stand-in program for the tests of commands that run others: called as
// "echo" it prints its arguments like echo; "exit-with N" exits with N;
// "kill-self N" dies of signal N; "show-args" prints each argument in
// brackets on a line of its own.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const char* name = std::strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    if (std::strcmp(name, "exit-with") == 0)
        return argc > 1 ? std::atoi(argv[1]) : 0;
    if (std::strcmp(name, "kill-self") == 0) {
        std::raise(argc > 1 ? std::atoi(argv[1]) : SIGTERM);
        return 0;
    }
    const bool brackets = std::strcmp(name, "show-args") == 0;
    for (int i = 1; i < argc; ++i) {
        if (brackets)
            std::printf("[%s]\n", argv[i]);
        else
            std::printf(i > 1 ? " %s" : "%s", argv[i]);
    }
    if (!brackets)
        std::putchar('\n');
    return std::fflush(stdout) == 0 ? 0 : 1;
}
