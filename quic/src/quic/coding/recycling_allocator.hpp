// An allocator for node-based containers (maps, sets, hash tables) on hot
// paths: a freed node goes onto a free list of its thread and the next node
// of the same type is taken from there, so a container whose size stays
// about the same allocates nothing once it has reached that size; a record
// owned alone can come from the same lists (`make_recycled`). Each
// thread keeps at most kKeptNodes nodes of a type; the rest go back to the
// heap. Nodes may be freed on another thread than the one that made them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

namespace korvane::quic {

template <class T>
class RecyclingAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kKeptNodes = 16384;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        if (n == 1) {
            FreeList& list = free_list();
            if (list.head != nullptr) {
                FreeNode* node = list.head;
                list.head = node->next;
                --list.count;
                return reinterpret_cast<T*>(node);
            }
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1) {
            FreeList& list = free_list();
            if (list.count < kKeptNodes) {
                list.head = ::new (static_cast<void*>(p)) FreeNode{list.head};
                ++list.count;
                return;
            }
        }
        ::operator delete(p);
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
            while (head != nullptr) {
                FreeNode* next = head->next;
                ::operator delete(static_cast<void*>(head));
                head = next;
            }
        }
    };

    static FreeList& free_list() {
        static thread_local FreeList list;
        return list;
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
