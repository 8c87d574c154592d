/*
 * Provides digests, hex encoding, HMAC-SHA256, constant-time comparison, random hex tokens, PBKDF2
 * password hashes and base64 decoding on OpenSSL. Digest holds its EVP context in a private Impl,
 * so callers never handle OpenSSL types. sha1_hex and sha256_hex build a Digest, feed it once and
 * finalize it. hash_password and check_password share the pbkdf2 helper and the
 * "pbkdf2$iter$salt$hash" text layout.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace devcloud {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  // Any kind other than SHA-1 or SHA-256 selects MD5.
  const EVP_MD* md = kind == DigestKind::kSha1     ? EVP_sha1()
                     : kind == DigestKind::kSha256 ? EVP_sha256()
                                                   : EVP_md5();
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) {
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
}

Digest::~Digest() { EVP_MD_CTX_free(impl_->ctx); }

void Digest::update(const void* data, size_t len) {
  // Zero-length updates are skipped, so OpenSSL is never given a length of 0.
  if (len > 0) EVP_DigestUpdate(impl_->ctx, data, len);
}

// Finalizes the context. n is the digest length, for example 20 bytes for SHA-1 and 32 for
// SHA-256.
std::string Digest::raw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Digest::hex() { return to_hex(raw()); }

// Each byte becomes two lower-case digits, high nibble first, so byte 0xA7 becomes "a7".
std::string to_hex(std::string_view raw) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string sha1_hex(std::string_view data) {
  Digest d(DigestKind::kSha1);
  d.update(data);
  return d.hex();
}

std::string sha256_hex(std::string_view data) {
  Digest d(DigestKind::kSha256);
  d.update(data);
  return d.hex();
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The output is twice as long as `bytes`: random_hex(16) gives 32 characters.
std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return to_hex(std::string_view(reinterpret_cast<char*>(buf.data()), bytes));
}

namespace {
constexpr int kPbkdf2Iterations = 10000;

// Derives 32 bytes and returns them as 64 hex digits. The salt is used as its hex text, not as
// decoded bytes.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return to_hex(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}
}  // namespace

std::string hash_password(std::string_view password) {
  // The salt is 16 random bytes written as 32 hex characters. The iteration count is stored in the
  // text, so check_password reads the count from each stored hash.
  std::string salt = random_hex(16);
  return "pbkdf2$" + std::to_string(kPbkdf2Iterations) + "$" + salt + "$" +
         pbkdf2(password, salt, kPbkdf2Iterations);
}

bool check_password(std::string_view password, std::string_view stored) {
  // pbkdf2$<iter>$<salt>$<hash>
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on every '$', so a stored text with one more '$' gives five parts and fails.
  for (;;) {
    size_t p = stored.find('$', start);
    parts.emplace_back(stored.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2") return false;
  int iterations = 0;
  // A count that is not a number, or is not positive, returns false instead of throwing.
  try {
    iterations = std::stoi(parts[1]);
  } catch (...) {
    return false;
  }
  if (iterations <= 0) return false;
  return constant_time_equal(pbkdf2(password, parts[2], iterations), parts[3]);
}

// Input must be a multiple of 4 characters, and empty input gives an empty string.
std::optional<std::string> base64_decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one byte. For
  // example, an 8-character input ending in "==" decodes to 6 bytes and is trimmed to 4.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace devcloud
