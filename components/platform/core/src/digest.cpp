#include "ortavi_platform/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ortavi_platform::digest {
namespace {

// The digest context fails only when memory runs out; there is no sensible
// answer to give then, as with any other allocation.
[[noreturn]] void fail() {
  std::fputs("SHA-256 unavailable\n", stderr);
  std::abort();
}

// Fetched once: given the built-in method, every initialisation would look
// its implementation up among the providers again, which costs far more than
// hashing a configuration file.
const EVP_MD* method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, method(), nullptr) != 1) fail();
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0x0F];
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

Sha256& Sha256::update(const void* data, std::size_t size) {
  if (!state_) state_ = std::make_unique<State>();
  if (size > 0 && EVP_DigestUpdate(state_->ctx, data, size) != 1) fail();
  return *this;
}

Sha256Digest Sha256::finish() {
  if (!state_) state_ = std::make_unique<State>();
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &n) != 1 || n != out.size()) fail();
  if (EVP_DigestInit_ex(state_->ctx, method(), nullptr) != 1) fail();
  return out;
}

}  // namespace ortavi_platform::digest
