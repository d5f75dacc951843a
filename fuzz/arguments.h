#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivra_fuzz {

// An argument vector from fuzz input: the arguments are its NUL-separated pieces.
class Arguments {
 public:
  Arguments(const char* program, const std::uint8_t* data, std::size_t size) {
    words_.emplace_back(program);
    words_.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        words_.emplace_back();
      } else {
        words_.back() += static_cast<char>(data[i]);
      }
    }
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace kivra_fuzz
