#pragma once
// A vector of buckets that many tasks append to at once. Each bucket has its
// own one-byte spin lock, held only around a single append: appends to
// different buckets run in parallel, appends to one bucket are serialised in
// the order the tasks took its lock (callers that need an order sort each
// bucket afterwards). Reading, rewriting and moving the buckets out happen on
// one thread once no task appends any more.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Solver/Core/errors.h"
#include "tavra/fiber/byte_spin_lock.h"

namespace qlt {

template <typename T>
class ConcurrentNestedVector {
public:
    explicit ConcurrentNestedVector(size_t bucket_count)
        : buckets_(bucket_count),
          locks_(bucket_count ? std::make_unique<uint8_t[]>(bucket_count) : nullptr),
          bucket_count_(bucket_count) {}

    size_t size() const { return bucket_count_; }

    void push_back(size_t bucket, const T& value) {
        _check_outer_index(bucket);
        tavra::fiber::ByteSpinLock lock(locks_[bucket]);
        std::lock_guard guard(lock);
        buckets_[bucket].push_back(value);
    }

    void _check_outer_index(size_t index) const {
        if (index >= bucket_count_)
            tavra::fatal("ConcurrentNestedVector index {} out of range {}.", index, bucket_count_);
    }

    std::vector<T>& operator[](size_t bucket) {
        _check_outer_index(bucket);
        return buckets_[bucket];
    }
    const std::vector<T>& operator[](size_t bucket) const {
        _check_outer_index(bucket);
        return buckets_[bucket];
    }

    // Hands the buckets to the caller and frees the locks; the object is left
    // with no buckets, so a later append is refused by the index check.
    std::vector<std::vector<T>> take_buckets() {
        locks_.reset();
        bucket_count_ = 0;
        return std::exchange(buckets_, {});
    }

private:
    std::vector<std::vector<T>> buckets_;
    std::unique_ptr<uint8_t[]> locks_;  // per bucket: 0 free, 1 held
    size_t bucket_count_;
};

}  // namespace qlt
