// Verification of minisign signatures (Ed25519 over OpenSSL).
//
//   auto key = minisign::PublicKey::read(text_of_the_public_key_file);
//   auto sig = minisign::Signature::read(text_of_the_sig_file);
//   minisign::Verifier v(*key, *sig);      // refuses another key's signature
//   v.update(piece) ...;                   // the signed file, streamed
//   if (v.finish()) ...                    // signature and trusted comment hold
//
// Only the prehashed form ("ED": the signature covers the BLAKE2b-512 of
// the file) is accepted; the legacy form would need the whole file at once.
// The trusted comment is covered by the global signature, so it can be
// believed once `trusted_comment_valid` holds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ortavi_desktop::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file (an "untrusted comment:" line, then the
  // base64 key line), or the bare key line. nullopt when it does not read.
  static std::optional<PublicKey> read(std::string_view text);
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a ".minisig" file. nullopt when it does not read or is not
  // the prehashed form.
  static std::optional<Signature> read(std::string_view text);

  // The value of the "name:value" field of the trusted comment ("version"),
  // fields separated by blanks or tabs.
  std::optional<std::string> comment_field(std::string_view name) const;
};

// The global signature over signature and trusted comment holds for `key`
// (which must be the key the signature names).
bool trusted_comment_valid(const PublicKey& key, const Signature& sig);

// Checks one file against one signature, the file fed in pieces.
class Verifier {
 public:
  Verifier(const PublicKey& key, const Signature& sig);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  void update(std::string_view piece);
  // True when the key ids match, the file's signature holds and the trusted
  // comment is signed. Call once.
  bool finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard base64 with padding; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ortavi_desktop::minisign
