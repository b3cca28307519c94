// The client's throw and catch entries find the runtime's own, never themselves, and a missing
// one ends the program with a reason instead of a jump through a null pointer.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmetry::detail {
void* next_runtime_entry(const char* name, const void* self) noexcept;
[[noreturn]] void missing_runtime_entry(const char* name) noexcept;
}  // namespace quillmetry::detail

namespace {

using quillmetry::detail::next_runtime_entry;

TEST(ThrowEntry, FindsTheRuntimesEntriesAndNeverItsOwn) {
  struct Case {
    const char* name;
    const void* ours;
  };
  const Case cases[] = {
      {"__cxa_throw", reinterpret_cast<const void*>(&__cxxabiv1::__cxa_throw)},
      {"__cxa_begin_catch", reinterpret_cast<const void*>(&__cxxabiv1::__cxa_begin_catch)},
  };
  for (const auto& c : cases) {
    const void* found = next_runtime_entry(c.name, c.ours);
    EXPECT_NE(found, nullptr) << c.name;
    EXPECT_NE(found, c.ours) << c.name;
    // Even when the next definition in the lookup order is refused, what comes back is another.
    void* next = dlsym(RTLD_NEXT, c.name);
    EXPECT_NE(next_runtime_entry(c.name, next), next) << c.name;
  }
  EXPECT_EQ(next_runtime_entry("quillmetry_no_such_runtime_entry", nullptr), nullptr);
  // The entries in use still throw and catch through the runtime.
  EXPECT_THROW(throw std::runtime_error("through the entries"), std::runtime_error);
}

TEST(ThrowEntryDeathTest, AMissingEntryEndsTheProgramWithItsName) {
  EXPECT_DEATH(quillmetry::detail::missing_runtime_entry("__cxa_throw"),
               "the C\\+\\+ runtime's __cxa_throw was not found");
}

}  // namespace
