// Icon files decoded by GdkPixbuf into the plain RGBA pixels the window takes.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/glib_ptr.hpp"
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

namespace {

// Packs the image into rows of exactly width × 4 bytes, dropping any row padding: with width 3 and
// a row stride of 16, each row gives 12 bytes and skips 4.
std::optional<IconPixels> to_rgba(GdkPixbuf* decoded) {
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  // Four bytes per pixel hold only at 8 bits per sample; other depths are refused.
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return std::nullopt;
  IconPixels icon;
  icon.width = gdk_pixbuf_get_width(rgba.get());
  icon.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.reserve(static_cast<size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    const guint8* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
  }
  return icon;
}

}  // namespace

// The whole file goes in one write; the loader keeps the decoded pixbuf, so it is converted before
// the loader is released.
Result<IconPixels> GtkPlatform::decode_icon(const std::string& bytes) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  const bool fed = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // Closed in every case: a loader must be closed before it is released.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), fed ? &error : nullptr);
  // A pixbuf is used only when both writing and closing succeeded.
  GdkPixbuf* decoded = fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!decoded) {
    Failure failed{error ? error->message : "Unrecognized image file format"};
    if (error) g_error_free(error);
    return failed;
  }
  if (auto pixels = to_rgba(decoded)) return std::move(*pixels);
  // Reached when adding the alpha channel failed or the samples are not 8 bits.
  return fail(kUnsupportedPixelFormat);
}

}  // namespace pavix::gtk_backend
