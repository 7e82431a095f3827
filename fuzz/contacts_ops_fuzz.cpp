// The in-memory contact book driven by a script of operations decoded from
// the input, each answer checked against a shadow book kept in
// contacts_model. What a caller relies on: the first key presented for a
// name stays pinned (New, then Known for it and Changed carrying it for any
// other key), a root is recorded at most once and never changes, a name that
// is not UTF-8 is refused with runtime::Panic and leaves the book as it was,
// and every book that seals writes the model's plaintext and reads back equal.
//
// Input, one step after another until it runs out:
//   step      op byte: op % 4 is 0 verify_or_pin(name, key), 1 establish_root(name, key),
//             2 root(name), 3 seal and read back (bit 0x04: go on with the book read back)
//   name      byte n: n & 0x80 repeats an earlier name, number (n & 0x7f) modulo their count;
//             0x7f is a name of 65533 + (l & 3) copies of byte c, from the next two bytes
//             l and c (once per script: such names are slow); else the next n & 0x3f bytes
//   key       byte k: 0xff takes the next 32 bytes; else 31 bytes of 0x4b, then k
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/contacts_model.hpp"
#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/panic.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::CONTACTS_AT_REST_LABEL;
using tarvine_core::contacts::PinCheck;
using Bytes32 = contacts_model::Bytes32;

constexpr std::array<std::uint8_t, 32> storage_key = {
    0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e,
    0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e, 0x5e};

constexpr std::size_t longest_name = 0xffff;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contacts_ops: %s\n", what);
  std::abort();
}

[[noreturn]] void fail_answer(const char* what, const PinCheck& got, const PinCheck& want) {
  std::fprintf(stderr, "contacts_ops: %s: got %s, expected %s\n", what,
               tarvine_core::contacts::debug_string(got, false).c_str(),
               tarvine_core::contacts::debug_string(want, false).c_str());
  std::abort();
}

class Script {
 public:
  explicit Script(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }

  std::string name(const std::vector<std::string>& earlier) {
    const std::uint8_t n = byte();
    if (n & 0x80) return earlier.empty() ? std::string() : earlier[(n & 0x7fu) % earlier.size()];
    if (n == 0x7f && !long_name_taken_) {
      long_name_taken_ = true;
      const std::size_t len = longest_name - 2 + (byte() & 3u);
      return std::string(len, static_cast<char>(byte()));
    }
    const std::size_t len = std::min<std::size_t>(n & 0x3fu, rest_.size());
    std::string text(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(len));
    rest_ = rest_.subspan(len);
    return text;
  }

  Bytes32 key() {
    Bytes32 out;
    const std::uint8_t k = byte();
    if (k == 0xff) {
      for (auto& b : out) b = byte();
    } else {
      out.fill(0x4b);
      out[31] = k;
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
  bool long_name_taken_ = false;
};

class Run {
 public:
  void verify_or_pin(const std::string& name, const Bytes32& key) {
    if (!contacts_model::well_formed_utf8(name)) {
      refused_pin(name, key);
      return;
    }
    const PinCheck got = book_.verify_or_pin(name, key);
    const auto it = model_.find(name);
    if (it == model_.end()) {
      model_.emplace(name, contacts_model::Entry{key, false, std::nullopt});
      if (!(got == PinCheck::New{})) fail_answer("first pin", got, PinCheck::New{});
    } else if (it->second.pubkey == key) {
      if (!(got == PinCheck::Known{})) fail_answer("pinned key again", got, PinCheck::Known{});
    } else if (!(got == PinCheck::Changed{it->second.pubkey})) {
      fail_answer("another key", got, PinCheck::Changed{it->second.pubkey});
    }
  }

  void establish_root(const std::string& name, const Bytes32& root) {
    const bool got = book_.establish_root(name, root);
    const auto it = model_.find(name);
    const bool want = it != model_.end() && !it->second.root;
    if (got != want) fail(want ? "a first root is refused" : "a root is recorded twice or unpinned");
    if (want) it->second.root = root;
  }

  void root(const std::string& name) const {
    const auto it = model_.find(name);
    const std::optional<Bytes32> want = it == model_.end() ? std::nullopt : it->second.root;
    if (book_.root(name) != want) fail("root answers other than the one recorded first");
  }

  // The sealed book must open to the model's plaintext and read back equal.
  void seal_and_read(bool go_on_with_read) {
    if (holds_too_long_name()) {
      try {
        (void)book_.to_encrypted(storage_key);
      } catch (const runtime::Panic&) {
        return;
      }
      fail("a name too long for a record is sealed");
    }
    const std::vector<std::uint8_t> blob = book_.to_encrypted(storage_key);
    const auto plain =
        tarvine_core::crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL, blob);
    if (!plain) fail("a sealed book does not open");
    if (*plain != contacts_model::write(model_)) fail("the plaintext is not the book's");
    std::optional<Contacts> back = Contacts::from_encrypted(storage_key, blob);
    if (!back) fail("a sealed book does not read back");
    if (!(*back == book_)) fail("a sealed book reads back different");
    if (go_on_with_read) book_ = std::move(*back);
  }

 private:
  // Expected of the library: refused loudly, before anything is stored.
  void refused_pin(const std::string& name, const Bytes32& key) {
    const Contacts before = book_;
    try {
      (void)book_.verify_or_pin(name, key);
    } catch (const runtime::Panic& panic) {
      if (!(book_ == before)) fail("a refused name changes the book");
      // The message gives no name bytes; a short name could match by chance.
      if (name.size() >= 4 && panic.message().find(name) != std::string::npos) {
        fail("the refusal quotes the name");
      }
      return;
    }
    fail("verify_or_pin takes a name that is not UTF-8");
  }

  bool holds_too_long_name() const {
    return std::any_of(model_.begin(), model_.end(),
                       [](const auto& entry) { return entry.first.size() > longest_name; });
  }

  Contacts book_;
  contacts_model::Book model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(std::span(data, size));
  Run run;
  std::vector<std::string> names;
  while (!script.done()) {
    const std::uint8_t op = script.byte();
    if (op % 4 == 3) {
      run.seal_and_read((op & 0x04) != 0);
      continue;
    }
    names.push_back(script.name(names));
    const std::string& name = names.back();
    if (op % 4 == 0) {
      run.verify_or_pin(name, script.key());
    } else if (op % 4 == 1) {
      run.establish_root(name, script.key());
    } else {
      run.root(name);
    }
  }
  run.seal_and_read(false);
  return 0;
}
