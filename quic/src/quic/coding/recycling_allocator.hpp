// An allocator for node-based containers (maps, sets, hash tables) on hot
// paths: a freed node goes onto a free list of its thread and the next node
// of the same type is taken from there, so a container whose size stays
// about the same allocates nothing once it has reached that size; a record
// owned alone can come from the same lists (`make_recycled`).
//
// Nodes may be freed on another thread than the one that made them, and on
// a runtime with several workers that is the rule: a task's node taken on
// one worker is often let go on the other, which would leave the first
// thread's list always empty (a heap allocation each time) and the
// second's always growing. So a thread keeps at most kThreadNodes nodes of
// a type: past that it hands kBatch of them to a depot all threads share,
// and a thread whose list is empty takes up to kBatch from there before it
// asks the heap. The depot holds at most kDepotNodes nodes of a type; the
// rest go back to the heap. Its lock is held once per batch, not per node.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace korvane::quic {

template <class T>
class RecyclingAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kBatch = 64;
    static constexpr std::size_t kThreadNodes = 2 * kBatch;
    static constexpr std::size_t kDepotNodes = 16384;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n == 1) {
            FreeList& list = free_list();
            if (list.head == nullptr) depot().refill(list);
            if (list.head != nullptr) return reinterpret_cast<T*>(list.pop());
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) {
            ::operator delete(p);
            return;
        }
        FreeList& list = free_list();
        if (list.count >= kThreadNodes) depot().spill(list);
        list.push(p);
    }

    friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) noexcept { return true; }

private:
    struct FreeNode {
        FreeNode* next;
    };
    static_assert(sizeof(T) >= sizeof(FreeNode));

    struct FreeList {
        FreeNode* head = nullptr;
        std::size_t count = 0;
        FreeList() = default;
        FreeList(const FreeList&) = delete;
        FreeList& operator=(const FreeList&) = delete;
        ~FreeList() {
            while (head != nullptr)
                ::operator delete(static_cast<void*>(pop()));
        }
        void push(void* p) noexcept {
            head = ::new (p) FreeNode{head};
            ++count;
        }
        FreeNode* pop() noexcept {
            FreeNode* node = head;
            head = node->next;
            --count;
            return node;
        }
    };

    // The nodes of a type that no thread keeps, shared by all.
    class Depot {
    public:
        // Moves up to kBatch nodes from the depot to `list`; an empty depot
        // is seen without its lock.
        void refill(FreeList& list) {
            if (available_.load(std::memory_order_relaxed) == 0) return;
            std::lock_guard lock(mutex_);
            for (std::size_t moved = 0; moved < kBatch && nodes_.head != nullptr; ++moved)
                list.push(nodes_.pop());
            available_.store(nodes_.count, std::memory_order_relaxed);
        }
        // Moves kBatch nodes from `list` to the depot, or to the heap when
        // the depot is full.
        void spill(FreeList& list) noexcept {
            std::lock_guard lock(mutex_);
            for (std::size_t moved = 0; moved < kBatch && list.head != nullptr; ++moved) {
                FreeNode* node = list.pop();
                if (nodes_.count < kDepotNodes)
                    nodes_.push(node);
                else
                    ::operator delete(static_cast<void*>(node));
            }
            available_.store(nodes_.count, std::memory_order_relaxed);
        }

    private:
        std::mutex mutex_;
        FreeList nodes_;
        // `nodes_.count` as of the last change, for the look without the lock.
        std::atomic<std::size_t> available_{0};
    };

    static FreeList& free_list() {
        static thread_local FreeList list;
        return list;
    }
    // Never destroyed: a thread still running at exit, after the static
    // destructors, gives its nodes back to a depot that is there.
    static Depot& depot() {
        static Depot* const shared = new Depot;
        return *shared;
    }
};

// Frees a record made by `make_recycled`.
struct RecycledDelete {
    template <class T>
    void operator()(T* item) const noexcept {
        item->~T();
        RecyclingAllocator<T>().deallocate(item, 1);
    }
};

// A record that is made and freed often (one per stream, say), owned alone.
template <class T>
using RecycledPtr = std::unique_ptr<T, RecycledDelete>;

// One record of `T` from its thread's recycled nodes, made from `args`.
template <class T, class... Args>
RecycledPtr<T> make_recycled(Args&&... args) {
    RecyclingAllocator<T> allocator;
    T* item = allocator.allocate(1);
    try {
        ::new (static_cast<void*>(item)) T(std::forward<Args>(args)...);
    } catch (...) {
        allocator.deallocate(item, 1);
        throw;
    }
    return RecycledPtr<T>(item);
}

// A hash map whose entries come and go (one per stream, say) without an
// allocation each once it has held that many.
template <class Key, class Value>
using RecyclingHashMap =
    std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>, RecyclingAllocator<std::pair<const Key, Value>>>;

}  // namespace korvane::quic
