// A move-only holder that overwrites its bytes with zeros when it is released,
// also while an exception unwinds past it.
//
//   Zeroizing<std::array<std::uint8_t, 32>> seed;      // 32 zero bytes
//   fill(*seed);  use(seed->data());                    // wiped at scope exit
//   Zeroizing<std::vector<std::uint8_t>> pt{opened};    // whole capacity wiped
//
// Moving transfers the secret and wipes the source, so exactly one live copy
// exists. For a vector the wipe covers its whole allocated capacity, not just
// its size, since bytes beyond the size may have held secrets before a shrink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvine_core {

// Writes zeros over [p, p + n) in a way the compiler cannot elide.
void secure_wipe(void* p, std::size_t n) noexcept;

template <typename T>
class Zeroizing {
  static_assert(std::is_trivially_copyable_v<typename T::value_type>,
                "Zeroizing holds byte containers only");

 public:
  Zeroizing() = default;
  explicit Zeroizing(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>)
      : value_(std::move(value)) {
    wipe(value);  // a moved-from array still holds its bytes
  }
  Zeroizing(const Zeroizing&) = delete;
  Zeroizing& operator=(const Zeroizing&) = delete;
  Zeroizing(Zeroizing&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
  Zeroizing& operator=(Zeroizing&& other) noexcept {
    if (this != &other) {
      wipe(value_);
      value_ = std::move(other.value_);
      wipe(other.value_);
    }
    return *this;
  }
  ~Zeroizing() { wipe(value_); }

  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

 private:
  static void wipe(T& bytes) noexcept {
    std::size_t count = bytes.size();
    if constexpr (requires { bytes.capacity(); }) count = bytes.capacity();
    secure_wipe(bytes.data(), count * sizeof(typename T::value_type));
  }

  T value_{};
};

}  // namespace tarvine_core
