/*
 * Serves embedded web files: find() scans the asset table in order for an exact path match,
 * serve() falls back to "/index.html", and the file found is brotli-decompressed into a buffer of
 * its recorded size.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace lr::shell {

std::optional<std::string> brotli_decompress(const unsigned char* data, size_t packed_size,
                                             size_t size) {
  std::string out(size, '\0');
  size_t out_size = size;
  auto rc =
      BrotliDecoderDecompress(packed_size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // A stream that decodes to any length other than the recorded size counts as damaged, so a size
  // mismatch also answers empty.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
  return out;
}

const AssetStore& AssetStore::embedded() {
  // Built once, on first use, from the table linked into the program.
  static const AssetStore store(embedded::kAssets, embedded::kAssetCount);
  return store;
}

const Asset* AssetStore::find(std::string_view path) const {
  for (size_t i = 0; i < count_; ++i) {
    if (path == assets_[i].path) return &assets_[i];
  }
  return nullptr;
}

std::optional<ServedFile> AssetStore::serve(std::string_view path) const {
  const Asset* a = find(path);
  if (!a) a = find("/index.html");
  if (!a) return std::nullopt;
  auto body = brotli_decompress(a->data, a->packed_size, a->size);
  if (!body) return std::nullopt;
  return ServedFile{a->path, a->mime, std::move(*body)};
}

size_t AssetStore::packed_total() const {
  size_t total = 0;
  for (size_t i = 0; i < count_; ++i) total += assets_[i].packed_size;
  return total;
}

}  // namespace lr::shell
