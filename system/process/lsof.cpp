// lsof: the files that processes hold open.

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/io/unique_fd.h"
#include "lib/process/process_scan.h"

KORVANE_COMMAND("lsof", lsof_entry, usr_bin, drop,
                "\n"
                "\n"
                "Show all open files");

int lsof_entry(int, char**) {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, PSCAN_PID | PSCAN_EXE))) {
        if (process->pid == self)
            continue;
        const std::string directory = "/proc/" + std::to_string(process->pid) + "/fd";
        const unique_dir fds(opendir(directory.c_str()));
        if (!fds)
            continue;
        const char* executable = process->executable ? process->executable->c_str() : "";
        while (const dirent* entry = readdir(fds.get())) {
            if (entry->d_name[0] == '.')
                continue;
            char target[4096];
            const ssize_t length =
                readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            if (length < 0)
                continue;
            target[length] = '\0';
            std::printf("%u\t%s\t%s\n", process->pid, executable, target);
        }
    }
    return 0;
}
