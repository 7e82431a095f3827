#include "tarvine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "core/src/crypto_internal.hpp"
#include "core/src/os_random.hpp"
#include "tarvine/panic.hpp"

namespace tarvine_core::crypto {

OpenSslErrorMark::OpenSslErrorMark() noexcept {
  // An empty queue takes no mark: popping to a mark that is not there
  // empties the queue, which is how the caller left it.
  if (ERR_set_mark() == 1) {
    code_ = ERR_peek_last_error_all(&file_, &line_, &function_, &data_, nullptr);
  }
}

OpenSslErrorMark::~OpenSslErrorMark() { ERR_pop_to_mark(); }

std::string OpenSslErrorMark::reason() const {
  unsigned long code = 0;
  if (code_ == 0) {
    // Every queued error is the library's: the oldest is the cause.
    code = ERR_peek_error();
  } else {
    // Only the newest can be read without taking the caller's errors.
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    code = ERR_peek_last_error_all(&file, &line, &function, &data, nullptr);
    if (code == code_ && file == file_ && line == line_ && function == function_ && data == data_) {
      code = 0;
    }
  }
  if (code == 0) return "unknown";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool openssl_cleaned_up() noexcept {
  // Fails only once OpenSSL is stopped (or could not start at all).
  return OPENSSL_init_crypto(0, nullptr) != 1;
}

namespace {

// OpenSSL takes int lengths; larger inputs go in pieces of this size (a
// multiple of the ChaCha20 block, so no piece ends mid-block).
constexpr std::size_t kPiece = std::size_t{1} << 30;

struct CipherCtxFree {
  // Freeing the context wipes its copy of the key.
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  // Freeing the context wipes the hash state.
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

[[noreturn]] void aead_refused(
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("ChaCha20-Poly1305 is available: Error", location);
}

[[noreturn]] void encryption_refused(
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("ChaCha20-Poly1305 encryption does not fail for valid inputs: Error", location);
}

// Only a failed tag check makes a blob absent: anything else OpenSSL refuses
// (an exhausted allocator) would report a valid record as tampered.
[[noreturn]] void decryption_refused(
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("ChaCha20-Poly1305 decryption fails only at the tag check: Error", location);
}

[[noreturn]] void digest_refused(
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("SHA-256 is available: Error", location);
}

// The two hashes of an HMAC fail only when OpenSSL does (an exhausted
// allocator); the reason is OpenSSL's own.
[[noreturn]] void hmac_refused(
    const OpenSslErrorMark& errors,
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("HMAC-SHA-256 does not fail for valid inputs: " + errors.reason(), location);
}

// The algorithms, fetched once per process: a fetch by name takes OpenSSL's
// method-store lock, which every thread would otherwise queue on. A handle
// holds no key and never changes. It is never freed: the process's exit
// does not free it under a thread still sealing, and it keeps sealing and
// opening working after OpenSSL's own clean-up at exit (a fetch then would
// crash, so none is tried). A failed fetch throws, and the next call fetches
// again.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    if (openssl_cleaned_up()) digest_refused();
    EVP_MD* fetched = EVP_MD_fetch(nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr);
    if (fetched == nullptr) digest_refused();
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const cipher = [] {
    if (openssl_cleaned_up()) aead_refused();
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (fetched == nullptr) aead_refused();
    return fetched;
  }();
  return cipher;
}

// Each thread's kept hash context (below). The pointer has no destructor, so
// it can be read at every point of the thread's life.
struct ThreadHash {
  EVP_MD_CTX* kept = nullptr;
  bool ended = false;  // the thread's end freed `kept`; no other is kept after
};
thread_local constinit ThreadHash thread_hash;

void free_thread_hash(void* kept) {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(kept));
  thread_hash = {nullptr, true};
}

// The key whose destructor frees a thread's kept context when the thread
// ends; absent when the process has run out of keys.
std::optional<pthread_key_t> thread_end_key() {
  static const std::optional<pthread_key_t> key = []() -> std::optional<pthread_key_t> {
    pthread_key_t made;
    if (pthread_key_create(&made, free_thread_hash) != 0) return std::nullopt;
    return made;
  }();
  return key;
}

// The calling thread's kept context, made on first use; null when the thread
// keeps none (it is ending, or a context or its key could not be had).
EVP_MD_CTX* kept_hash() {
  if (thread_hash.kept != nullptr || thread_hash.ended) return thread_hash.kept;
  const std::optional<pthread_key_t> key = thread_end_key();
  if (!key) return nullptr;
  MdCtx made(EVP_MD_CTX_new());
  if (!made || pthread_setspecific(*key, made.get()) != 0) return nullptr;
  thread_hash.kept = made.release();
  return thread_hash.kept;
}

// A hash context lent to one HMAC computation at a time: the calling thread's
// kept one, which spares every subkey an allocation and two changes of the
// shared SHA-256's reference count (which the threads would contend on).
// Between calls it holds SHA-256's initial state and nothing derived from a
// key: the loan ends by starting the hash afresh, or by freeing the context
// (which wipes it) when OpenSSL cannot. A thread that keeps none, such as one
// whose end has already freed its context while a later destructor of that
// thread still seals, borrows a context of its own that goes with the loan.
// The thread that ends the process runs no key destructor: its context stays
// reachable from its pointer until the process is gone.
class LentHash {
 public:
  explicit LentHash(const OpenSslErrorMark& errors) : ctx_(kept_hash()) {
    if (ctx_ == nullptr) {
      own_.reset(EVP_MD_CTX_new());
      if (!own_) hmac_refused(errors);
      ctx_ = own_.get();
    }
  }
  LentHash(const LentHash&) = delete;
  LentHash& operator=(const LentHash&) = delete;
  ~LentHash() {
    if (own_ || EVP_DigestInit_ex2(ctx_, nullptr, nullptr) == 1) return;
    pthread_setspecific(*thread_end_key(), nullptr);
    EVP_MD_CTX_free(ctx_);
    thread_hash.kept = nullptr;
  }

  EVP_MD_CTX* get() const noexcept { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
  MdCtx own_;
};

// Calls `step(offset, length)` over [0, total) in pieces that fit an int.
template <typename Step>
bool in_pieces(std::size_t total, Step step) {
  for (std::size_t offset = 0; offset < total; offset += kPiece) {
    if (!step(offset, static_cast<int>(std::min(kPiece, total - offset)))) return false;
  }
  return true;
}

CipherCtx new_cipher(const std::array<std::uint8_t, 32>& key,
                     const std::array<std::uint8_t, 12>& nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(),
                                 encrypt ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
  return in_pieces(aad.size(), [&](std::size_t offset, int length) {
    int written = 0;
    return EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + offset, length) == 1;
  });
}

bool feed_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
  return in_pieces(in.size(), [&](std::size_t offset, int length) {
    int written = 0;
    return EVP_CipherUpdate(ctx, out + offset, &written, in.data() + offset, length) == 1 &&
           written == length;
  });
}

// Encrypts `plaintext` (at most AEAD_MAX_PLAINTEXT_LEN bytes) into `out`,
// which holds exactly plaintext.size() + 16 bytes: ciphertext, then tag.
// `plaintext` may be the start of `out` itself (encryption in place). Shared by seal and
// seal_at_rest so that a blob is encrypted where it will stay.
void seal_into(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
               std::span<std::uint8_t> out) {
  CipherCtx ctx = new_cipher(key, nonce, true);
  int final_length = 0;
  std::uint8_t* tag = out.data() + plaintext.size();
  if (!ctx || !feed_aad(ctx.get(), aad) || !feed_data(ctx.get(), plaintext, out.data()) ||
      EVP_EncryptFinal_ex(ctx.get(), tag, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_LEN, tag) != 1) {
    encryption_refused();
  }
}

using Pieces = std::initializer_list<std::span<const std::uint8_t>>;

// SHA-256 of `head` followed by `tail`.
bool sha256_of(EVP_MD_CTX* ctx, std::span<const std::uint8_t> head, Pieces tail,
               std::span<std::uint8_t, 32> out) {
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, head.data(), head.size()) != 1) {
    return false;
  }
  for (std::span<const std::uint8_t> part : tail) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  }
  unsigned int written = 0;
  return EVP_DigestFinal_ex(ctx, out.data(), &written) == 1 && written == out.size();
}

// HMAC-SHA-256 (RFC 2104) of the concatenated `message` on OpenSSL's SHA-256:
// an EVP_MAC costs a context of its own and more set-up than the two hashes
// it wraps. `ctx` is left holding hash state, which its lender clears.
bool hmac_into(EVP_MD_CTX* ctx, std::span<const std::uint8_t> key, Pieces message,
               std::span<std::uint8_t, 32> out) {
  constexpr std::size_t kBlock = 64;
  Zeroizing<std::array<std::uint8_t, kBlock>> pad;  // the key, then the key xor each pad
  if (key.size() > kBlock) {
    if (!sha256_of(ctx, key, {}, std::span(*pad).first<32>())) return false;
  } else {
    std::copy(key.begin(), key.end(), pad->begin());
  }
  for (std::uint8_t& byte : *pad) byte ^= 0x36;
  Zeroizing<std::array<std::uint8_t, 32>> inner;
  if (!sha256_of(ctx, *pad, message, *inner)) return false;
  for (std::uint8_t& byte : *pad) byte ^= 0x36 ^ 0x5c;
  return sha256_of(ctx, *pad, {*inner}, out);
}

// The 32-byte subkey of one blob (at_rest_subkey); `errors` is the caller's mark.
Zeroizing<std::array<std::uint8_t, 32>> subkey_of(const std::array<std::uint8_t, 32>& master_key,
                                                  std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> domain,
                                                  const OpenSslErrorMark& errors) {
  const LentHash ctx(errors);
  // Extract. The pseudorandom key is as secret as the subkey.
  Zeroizing<std::array<std::uint8_t, 32>> prk;
  if (!hmac_into(ctx.get(), salt, {master_key}, *prk)) hmac_refused(errors);

  // Expand: the first block, T(1) = HMAC(prk, info | 0x01), is all 32 bytes.
  static constexpr std::uint8_t kFirstBlock[1] = {0x01};
  Zeroizing<std::array<std::uint8_t, 32>> k;
  if (!hmac_into(ctx.get(), *prk, {AT_REST_INFO_PREFIX, domain, kFirstBlock}, *k)) {
    hmac_refused(errors);
  }
  return k;
}

// open, for the callers that hold a mark already.
std::optional<std::vector<std::uint8_t>> aead_open(const std::array<std::uint8_t, 32>& key,
                                                   const std::array<std::uint8_t, 12>& nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < AEAD_TAG_LEN) return std::nullopt;
  const std::size_t length = ciphertext.size() - AEAD_TAG_LEN;
  if (length > AEAD_MAX_PLAINTEXT_LEN) return std::nullopt;

  CipherCtx ctx = new_cipher(key, nonce, false);
  std::uint8_t tag[AEAD_TAG_LEN];
  std::copy_n(ciphertext.data() + length, AEAD_TAG_LEN, tag);
  if (!ctx || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_LEN, tag) != 1) {
    decryption_refused();
  }
  // OpenSSL decrypts before it checks the tag: until the tag holds, the
  // plaintext is unverified and is wiped however this function is left.
  Zeroizing<std::vector<std::uint8_t>> unverified{std::vector<std::uint8_t>(length)};
  int final_length = 0;
  if (!feed_aad(ctx.get(), aad) ||
      !feed_data(ctx.get(), ciphertext.first(length), unverified->data())) {
    decryption_refused();
  }
  if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_length) != 1) return std::nullopt;
  return std::move(*unverified);
}

}  // namespace

Zeroizing<std::array<std::uint8_t, 32>> at_rest_subkey(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> domain) {
  const OpenSslErrorMark errors;
  return subkey_of(master_key, salt, domain, errors);
}

Zeroizing<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> message) {
  const OpenSslErrorMark errors;
  const LentHash ctx(errors);
  Zeroizing<std::array<std::uint8_t, 32>> tag;
  if (!hmac_into(ctx.get(), key, {message}, *tag)) hmac_refused(errors);
  return tag;
}

std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& key,
                               const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext) {
  const OpenSslErrorMark errors;
  if (plaintext.size() > AEAD_MAX_PLAINTEXT_LEN) encryption_refused();
  std::vector<std::uint8_t> out(runtime::checked_add(plaintext.size(), AEAD_TAG_LEN));
  seal_into(key, nonce, aad, plaintext, out);
  return out;
}

std::optional<std::vector<std::uint8_t>> open(const std::array<std::uint8_t, 32>& key,
                                              const std::array<std::uint8_t, 12>& nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> ciphertext) {
  const OpenSslErrorMark errors;
  return aead_open(key, nonce, aad, ciphertext);
}

std::vector<std::uint8_t> seal_at_rest(const std::array<std::uint8_t, 32>& master_key,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, AT_REST_SALT_LEN> salt{};
  fill_os_random(salt);
  const OpenSslErrorMark errors;
  Zeroizing<std::array<std::uint8_t, 32>> subkey = subkey_of(master_key, salt, aad, errors);
  if (plaintext.size() > AEAD_MAX_PLAINTEXT_LEN) encryption_refused();

  // Allocated once at its final size and encrypted in place behind the salt.
  std::vector<std::uint8_t> out(
      runtime::checked_add(runtime::checked_add(plaintext.size(), AEAD_TAG_LEN), AT_REST_SALT_LEN));
  std::copy(salt.begin(), salt.end(), out.begin());
  seal_into(*subkey, AT_REST_NONCE, aad, plaintext, std::span(out).subspan(AT_REST_SALT_LEN));
  return out;
}

std::vector<std::uint8_t> seal_at_rest_in_place(const std::array<std::uint8_t, 32>& master_key,
                                                std::span<const std::uint8_t> aad,
                                                std::vector<std::uint8_t> blob) {
  if (blob.size() < AT_REST_SALT_LEN + AEAD_TAG_LEN) {
    runtime::panic("an in-place blob has room for the salt and the tag");
  }
  std::array<std::uint8_t, AT_REST_SALT_LEN> salt{};
  fill_os_random(salt);
  const OpenSslErrorMark errors;
  Zeroizing<std::array<std::uint8_t, 32>> subkey = subkey_of(master_key, salt, aad, errors);
  const std::size_t length = blob.size() - AT_REST_SALT_LEN - AEAD_TAG_LEN;
  if (length > AEAD_MAX_PLAINTEXT_LEN) encryption_refused();

  std::copy(salt.begin(), salt.end(), blob.begin());
  const std::span<std::uint8_t> body = std::span(blob).subspan(AT_REST_SALT_LEN);
  seal_into(*subkey, AT_REST_NONCE, aad, body.first(length), body);
  return blob;
}

std::optional<std::vector<std::uint8_t>> open_at_rest(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> blob) {
  if (blob.size() < AT_REST_SALT_LEN) return std::nullopt;
  const OpenSslErrorMark errors;
  Zeroizing<std::array<std::uint8_t, 32>> subkey =
      subkey_of(master_key, blob.first(AT_REST_SALT_LEN), aad, errors);
  return aead_open(*subkey, AT_REST_NONCE, aad, blob.subspan(AT_REST_SALT_LEN));
}

}  // namespace tarvine_core::crypto
