// The web interface's files, carried inside the program brotli-compressed and served
// decompressed. Any path that is not one of them answers index.html, so that the interface
// handles its own addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lr::shell {

struct Asset {
  const char* path;  // "/index.html", "/assets/index-….js", …
  const char* mime;
  const unsigned char* data;  // brotli
  size_t packed_size;
  size_t size;
};

namespace embedded {
extern const Asset kAssets[];
extern const size_t kAssetCount;
}  // namespace embedded

struct ServedFile {
  std::string path;  // the file actually served
  std::string mime;
  std::string body;  // decompressed
};

class AssetStore {
 public:
  AssetStore(const Asset* assets, size_t count) : assets_(assets), count_(count) {}
  // The built-in files.
  static const AssetStore& embedded();

  const Asset* find(std::string_view path) const;
  // The file for a request path (query and fragment already removed); index.html for any
  // path that is not one of the files. Empty only when the data is damaged.
  std::optional<ServedFile> serve(std::string_view path) const;

  size_t count() const { return count_; }
  const Asset& at(size_t i) const { return assets_[i]; }
  size_t packed_total() const;

 private:
  const Asset* assets_;
  size_t count_;
};

// Decompresses a brotli stream of known size; empty on damaged data.
std::optional<std::string> brotli_decompress(const unsigned char* data, size_t packed_size,
                                             size_t size);

}  // namespace lr::shell
