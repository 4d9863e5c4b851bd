// The 16-entry FIFOs of the UARTs.
#pragma once

#include <stddef.h>

#include <array>

namespace sim::periph {

template <typename T, size_t N = 16>
class Fifo {
public:
    static constexpr size_t kDepth = N;

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    // `limit` is the depth in use (1 while a UART's FIFOs are off).
    bool full(size_t limit = N) const { return count_ >= limit; }

    // False when full: the entry is not stored.
    bool push(const T& value, size_t limit = N)
    {
        if (full(limit))
            return false;
        slots_[(head_ + count_) % N] = value;
        ++count_;
        return true;
    }

    T pop()
    {
        T value = slots_[head_];
        head_ = (head_ + 1) % N;
        --count_;
        return value;
    }

    T& front() { return slots_[head_]; }
    const T& at(size_t i) const { return slots_[(head_ + i) % N]; }
    void clear() { head_ = count_ = 0; }

private:
    std::array<T, N> slots_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace sim::periph
