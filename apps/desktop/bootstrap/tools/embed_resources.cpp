// Build-time tool: turns the placeholder page and the logo into what the program embeds.
//   embed_resources <page.html> <logo.png> <output directory>
// writes page.html.br (brotli, best compression), logo.rgba (512 x 512 raw RGBA rows, top row
// first) and resources.S, which includes both into the read-only data of the program.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace {

// Fills out only on success; on a failed read it stays as it was.
bool read_whole(const std::string& path, std::string& out) {
  auto bytes = orvane::fs::read_file(path);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// atomic_replace_file gives back something that tests true on failure, hence the negation: true
// here means the file was written.
bool write_whole(const std::string& path, const std::string& bytes) {
  return !orvane::fs::atomic_replace_file(path, bytes, 0644);
}

// Returns the exit status, so that main can report and leave in a single statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "embed_resources: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: embed_resources <page.html> <logo.png> <output directory>");
  const std::string page_path = argv[1];
  const std::string logo_path = argv[2];
  const std::string out_dir = argv[3];

  std::string page;
  if (!read_whole(page_path, page)) return fail("cannot read " + page_path);
  // The encoder cannot grow its output buffer, so it starts at brotli's worst-case bound plus a
  // small margin.
  std::vector<uint8_t> compressed(BrotliEncoderMaxCompressedSize(page.size()) + 64);
  // Capacity going into the encoder, actual length coming out.
  size_t compressed_size = compressed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                             reinterpret_cast<const uint8_t*>(page.data()), &compressed_size, compressed.data())) {
    return fail("brotli compression failed");
  }
  std::string page_br(reinterpret_cast<const char*>(compressed.data()), compressed_size);

  GError* failure = nullptr;
  GdkPixbuf* logo = gdk_pixbuf_new_from_file(logo_path.c_str(), &failure);
  if (logo == nullptr) return fail("cannot decode " + logo_path + ": " + failure->message);
  const int width = gdk_pixbuf_get_width(logo);
  const int height = gdk_pixbuf_get_height(logo);
  // The rows are copied below as raw bytes without conversion, so any other size, channel count or
  // depth would produce a file of the wrong layout.
  if (width != 512 || height != 512 || !gdk_pixbuf_get_has_alpha(logo) || gdk_pixbuf_get_n_channels(logo) != 4 ||
      gdk_pixbuf_get_bits_per_sample(logo) != 8) {
    return fail(logo_path + " must be a 512 x 512 8-bit RGBA image");
  }
  const int stride = gdk_pixbuf_get_rowstride(logo);
  const guchar* pixels = gdk_pixbuf_read_pixels(logo);
  std::string rgba;
  rgba.reserve(static_cast<size_t>(width) * height * 4);
  // Rows in a pixbuf can be padded to the stride. Copying 512 * 4 = 2048 bytes from each row start
  // leaves the padding out, giving 1,048,576 bytes in all.
  for (int row = 0; row < height; ++row) {
    rgba.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(row) * stride),
                static_cast<size_t>(width) * 4);
  }
  // The pixel pointer belongs to the image, so it is released only after the last row has been
  // copied.
  g_object_unref(logo);

  const std::string page_out = out_dir + "/page.html.br";
  const std::string logo_out = out_dir + "/logo.rgba";
  if (!write_whole(page_out, page_br)) return fail("cannot write " + page_out);
  if (!write_whole(logo_out, rgba)) return fail("cannot write " + logo_out);

  std::string assembly;
  // Each blob gets a start label and an _end label, and its length is the difference between the
  // two. The path goes into .incbin as given, so a relative output directory must also resolve
  // where the assembler runs.
  auto blob = [&](const std::string& name, const std::string& file) {
    assembly += "  .global " + name + "\n  .global " + name + "_end\n  .balign 16\n" + name + ":\n  .incbin \"" + file +
                "\"\n" + name + "_end:\n";
  };
  assembly += "  .section .rodata\n";
  blob("orvane_placeholder_page_br", page_out);
  blob("orvane_logo_rgba", logo_out);
  // Tells the linker that this object needs no executable stack. Hand-written assembly without the
  // note can make it mark the whole program's stack executable.
  assembly += "  .section .note.GNU-stack,\"\",@progbits\n";
  if (!write_whole(out_dir + "/resources.S", assembly)) return fail("cannot write resources.S");
  return 0;
}
