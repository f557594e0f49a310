// The directories from the top of a tree down to the one being worked on,
// for the tree engines (copy, remove, walk). Every entry is reached by its
// name relative to the descriptor of its directory, so trees deeper than
// PATH_MAX work, and only a bounded number of those descriptors is kept open:
// a directory whose descriptor was given up is opened again through ".." of
// its child (checked to be the same directory) when the walk returns to it.
// The full path of each entry is still built for messages and callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "lib/io/unique_fd.h"

class directory_chain {
  public:
    // At the top the current directory is the caller's, and entry names are
    // the paths the caller gave.
    directory_chain() = default;

    // The descriptor of the current directory for the *at calls: AT_FDCWD at
    // the top, -1 when the directory could not be reached again.
    int fd() const;
    std::size_t depth() const { return levels_.size(); }
    // The full path of an entry of the current directory.
    std::string entry_path(const char* name) const;

    // Opens the entry as the new current directory (refusing a symbolic link
    // unless follow_links); false with errno set when it cannot be opened,
    // ELOOP when a followed link leads to a directory already on the chain.
    bool enter(const char* name, bool follow_links);
    // Returns to the parent directory.
    void leave();

    enum read_result { NAMES_READ, NAMES_UNREADABLE, NAMES_NOT_CLOSED };
    // The names in the current directory but "." and "..", read at once so
    // that no directory stream stays open while the entries are worked on;
    // errno is set when they could not all be read or the stream not closed.
    // With types, also the type of each entry as the directory gives it
    // (a DT_ value, DT_UNKNOWN where it gives none).
    read_result read_entry_names(std::vector<std::string>& names,
                                 std::vector<unsigned char>* types = nullptr) const;

  private:
    struct level {
        unique_fd fd;
        dev_t device;
        ino_t inode;
        std::size_t path_length;
    };
    void reopen_top(int child_fd);
    bool is_on_chain(const struct stat& status) const;

    std::vector<level> levels_;
    std::string path_;
    std::size_t open_count_ = 0;
};

// "." and ".." are the entries a tree engine never descends into.
bool is_dot_entry(const char* name);
