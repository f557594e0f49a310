// The shell's stack allocator: per-command memory (parse trees, word texts)
// taken from a chain of blocks and released wholesale back to a mark.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ash {

class arena {
  public:
    struct mark {
        void* block;
        std::size_t used;
    };

    arena() = default;
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;
    ~arena();

    // n bytes aligned to 8, valid until release() passes a mark set before.
    void* alloc(std::size_t n);
    // A NUL-terminated copy of text.
    const char* copy(std::string_view text);
    template <class T>
    T* make() {
        void* p = alloc(sizeof(T));
        std::memset(p, 0, sizeof(T));
        return static_cast<T*>(p);
    }

    mark get_mark() const { return {head_, head_used_}; }
    // Frees every block newer than the mark's and rewinds the newest.
    void release(mark m);

  private:
    struct block;
    block* head_ = nullptr;
    std::size_t head_used_ = 0;
    std::size_t head_size_ = 0;
};

} // namespace ash
