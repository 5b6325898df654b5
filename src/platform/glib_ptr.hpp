#pragma once
// Owning handles for GLib objects.
#include <glib-object.h>

#include <memory>
#include <string>

namespace pavix {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// GBytes viewing the string's buffer without a copy; the string lives until
// the last reference to the bytes is dropped.
inline GBytesPtr bytes_taking(std::string&& text) {
  auto owner = std::make_unique<std::string>(std::move(text));
  const char* data = owner->data();
  const gsize size = owner->size();
  return GBytesPtr(g_bytes_new_with_free_func(
      data, size, [](gpointer p) { std::unique_ptr<std::string>(static_cast<std::string*>(p)); },
      owner.release()));
}

}  // namespace pavix
