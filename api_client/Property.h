#pragma once

#include <utility>

// A field F<Name> read through Name() and written through Set<Name>(); the
// writer only stores the value. Leaves the class in its public section.
#define KIVRA_PROPERTY(Type, Name)                           \
 public:                                                     \
  const Type& Name() const { return F##Name; }               \
  void Set##Name(Type value) { F##Name = std::move(value); } \
                                                             \
 private:                                                    \
  Type F##Name{};                                            \
                                                             \
 public:
