// The shell's stack allocator.

#include "shells/ash/arena.h"

#include <cstdlib>
#include <new>

namespace ash {

namespace {
constexpr std::size_t MIN_BLOCK = 4096 - 64;
constexpr std::size_t ALIGN = 8;
} // namespace

struct arena::block {
    block* previous;
    std::size_t size;
    std::size_t saved_used; // the used count of the previous block when this one was made
};

arena::~arena() {
    while (head_) {
        block* previous = head_->previous;
        std::free(head_);
        head_ = previous;
    }
}

void* arena::alloc(std::size_t n) {
    n = (n + ALIGN - 1) & ~(ALIGN - 1);
    if (!head_ || head_size_ - head_used_ < n) {
        std::size_t size = n > MIN_BLOCK ? n : MIN_BLOCK;
        auto* b = static_cast<block*>(std::malloc(sizeof(block) + size));
        if (!b)
            throw std::bad_alloc();
        b->previous = head_;
        b->size = size;
        b->saved_used = head_used_;
        head_ = b;
        head_used_ = 0;
        head_size_ = size;
    }
    char* p = reinterpret_cast<char*>(head_ + 1) + head_used_;
    head_used_ += n;
    return p;
}

const char* arena::copy(std::string_view text) {
    char* p = static_cast<char*>(alloc(text.size() + 1));
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    return p;
}

void arena::release(mark m) {
    while (head_ && head_ != m.block) {
        block* previous = head_->previous;
        head_used_ = head_->saved_used;
        std::free(head_);
        head_ = previous;
        head_size_ = head_ ? head_->size : 0;
    }
    if (head_)
        head_used_ = m.used;
}

} // namespace ash
