/*
 * Reads minisign public keys and signatures and verifies them with OpenSSL's Ed25519. A caller
 * reads a PublicKey and a Signature from text, may check the trusted comment straight away, then
 * feeds the file to a Verifier piece by piece and asks finish for the verdict. The file signature
 * covers a BLAKE2b-512 digest, so the file need not be held in memory. A second signature covers
 * the first one together with the trusted comment, which ties the comment to that file.
 */
#include "ortavi_desktop/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace ortavi_desktop::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split on LF with a CR before it dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; a final LF
  // adds no empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL answers 0 or a negative number on failure, so only exactly 1 counts as verified.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock skips blanks and keeps padding bytes; refuse the first.
  for (char c : text) {
    bool b64 =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!b64) return std::nullopt;
  }
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // Padding may stand only at the end: "AB=C" counts one pad, but the '=' is still found in the
  // first three characters and the text is refused.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3 and pad = 2, which leaves one
  // byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::optional<PublicKey> PublicKey::read(std::string_view text) {
  auto ls = lines(text);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.empty() || ls.size() > 2) return std::nullopt;
  // The comment line may be missing, but when there are two lines the first must be one.
  if (ls.size() == 2 && ls[0].substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  auto raw = base64_decode(ls.back());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The copies below rely on this size
  // check.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

std::optional<Signature> Signature::read(std::string_view text) {
  auto ls = lines(text);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 4) return std::nullopt;
  if (ls[0].substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  if (ls[2].substr(0, kTrusted.size()) != kTrusted) return std::nullopt;
  auto raw = base64_decode(ls[1]);
  auto global = base64_decode(ls[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
  // "ED" marks the prehashed form, the one Verifier computes. A signature marked "Ed", over the
  // file itself, is refused.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D') return std::nullopt;
  Signature s;
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// Fields are split at blanks and tabs and the first match wins. In "timestamp:5 version:1.2.0" the
// name "version" gives "1.2.0". The answer can be relied on only after trusted_comment_valid has
// held.
std::optional<std::string> Signature::comment_field(std::string_view name) const {
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    auto end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool trusted_comment_valid(const PublicKey& key, const Signature& sig) {
  if (key.id != sig.key_id) return false;
  // The signed message is the 64 raw signature bytes followed directly by the comment text,
  // without its prefix.
  std::string msg(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  msg += sig.trusted_comment;
  return ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const std::uint8_t*>(msg.data()),
                        msg.size());
}

struct Verifier::Impl {
  PublicKey key;
  Signature sig;
  EVP_MD_CTX* hash = nullptr;
  // Sticky: after one failed step update does nothing and finish answers false, so a digest with a
  // gap can't pass.
  bool failed = false;
};

Verifier::Verifier(const PublicKey& key, const Signature& sig) : impl_(std::make_unique<Impl>()) {
  impl_->key = key;
  impl_->sig = sig;
  impl_->hash = EVP_MD_CTX_new();
  impl_->failed = impl_->hash == nullptr || EVP_DigestInit_ex(impl_->hash, EVP_blake2b512(), nullptr) != 1;
}

Verifier::~Verifier() { EVP_MD_CTX_free(impl_->hash); }

void Verifier::update(std::string_view piece) {
  if (impl_->failed || piece.empty()) return;
  impl_->failed = EVP_DigestUpdate(impl_->hash, piece.data(), piece.size()) != 1;
}

bool Verifier::finish() {
  if (impl_->failed) return false;
  // The digest can be finalized only once, so a second call answers false.
  impl_->failed = true;  // once
  std::uint8_t digest[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->hash, digest, &len) != 1 || len != sizeof digest) return false;
  if (impl_->key.id != impl_->sig.key_id) return false;
  // Both signatures must hold: the first for the file's digest, the second for the comment.
  return ed25519_verify(impl_->key.key, impl_->sig.signature.data(), digest, len) &&
         trusted_comment_valid(impl_->key, impl_->sig);
}

}  // namespace ortavi_desktop::minisign
