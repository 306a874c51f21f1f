#pragma once
// One small move-only owner for each kind of Windows handle the runtime opens: the handle is
// released when the function that opened it returns, on every path. Module-level state that
// lives until the process ends keeps plain handles; nothing is released on the way out.
#include <objidl.h>
#include <windows.h>

namespace base {

template <class Traits> class Owner {
  public:
    using Value = typename Traits::Value;

    Owner() = default;
    explicit Owner(Value value) : value_(value) {}
    Owner(Owner&& other) noexcept : value_(other.release()) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        reset();
    }

    Value get() const {
        return value_;
    }
    // For COM interfaces.
    Value operator->() const {
        return value_;
    }
    explicit operator bool() const {
        return value_ != Traits::invalid();
    }
    // Gives the value up without releasing it.
    Value release() {
        Value value = value_;
        value_ = Traits::invalid();
        return value;
    }
    void reset(Value value = Traits::invalid()) {
        if (value_ != Traits::invalid()) {
            Traits::close(value_);
        }
        value_ = value;
    }
    // For functions that return the value through a pointer: releases what is held first.
    Value* receive() {
        reset();
        return &value_;
    }

  private:
    Value value_ = Traits::invalid();
};

// CreateFileW reports failure as INVALID_HANDLE_VALUE, every other kernel call as null.
struct FileTraits {
    using Value = HANDLE;
    static Value invalid() {
        return INVALID_HANDLE_VALUE;
    }
    static void close(Value handle) {
        CloseHandle(handle);
    }
};

struct KernelTraits {
    using Value = HANDLE;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value handle) {
        CloseHandle(handle);
    }
};

struct ViewTraits {
    using Value = const void*;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value view) {
        UnmapViewOfFile(view);
    }
};

template <class Interface> struct ComTraits {
    using Value = Interface*;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value object) {
        object->Release();
    }
};

// A value that is null when there is none, released by a function of this code's own (for
// instance one that calls through a function pointer loaded at run time).
template <class Object, auto Close> struct NullTraits {
    using Value = Object;
    static Value invalid() {
        return nullptr;
    }
    static void close(Value value) {
        Close(value);
    }
};

using FileHandle = Owner<FileTraits>;
using KernelHandle = Owner<KernelTraits>;
using MappedView = Owner<ViewTraits>;
template <class Interface> using ComPtr = Owner<ComTraits<Interface>>;

// A thread's handle; join() waits for the thread to end before the handle goes.
class Thread : public Owner<KernelTraits> {
  public:
    using Owner::Owner;
    void join() {
        if (*this) {
            WaitForSingleObject(get(), INFINITE);
            reset();
        }
    }
};

} // namespace base
