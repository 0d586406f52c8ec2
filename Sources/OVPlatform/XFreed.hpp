#pragma once

// Memory that Xlib hands out (names, lists, images, regions), held until its holder goes and then
// given back with XFree.

#include <memory>

#include <X11/Xlib.h>

namespace ov {

struct XFreeDeleter {
    void operator()(void* p) const { XFree(p); }
};

template <typename T>
using XFreed = std::unique_ptr<T, XFreeDeleter>;

} // namespace ov
