#pragma once
// Digests, HMAC and random tokens over OpenSSL EVP. Streaming digests take bytes in
// pieces so upload bodies can be hashed while they are written to disk.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace devcloud {

enum class DigestKind { kSha1, kSha256, kMd5 };

// Incremental digest; hex() may be called once, after the last update().
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hex();  // lower-case hex
  std::string raw();  // raw digest bytes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string to_hex(std::string_view raw);

// Raw HMAC-SHA256 of `data` keyed with `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Compares without an early exit so timing does not reveal the matching prefix.
bool constant_time_equal(std::string_view a, std::string_view b);

// `bytes` random bytes from the OS generator, as lower-case hex.
std::string random_hex(size_t bytes);

// Standard base64 with padding; nullopt for anything else.
std::optional<std::string> base64_decode(const std::string& in);

// Salted PBKDF2-SHA256 password hash "pbkdf2$<iter>$<salt hex>$<hash hex>", and its check.
std::string hash_password(std::string_view password);
bool check_password(std::string_view password, std::string_view stored);

}  // namespace devcloud
