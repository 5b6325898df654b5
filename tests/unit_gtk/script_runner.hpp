#pragma once
// A bare JavaScript engine for tests of the scripts and literals pavix writes:
// what a page would make of them, without a page.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace pavix::testing {

class ScriptRunner {
 public:
  // `prelude` runs first: stand-ins for what the scripts expect to find.
  explicit ScriptRunner(const std::string& prelude = {}) : context_(jsc_context_new()) {
    if (!prelude.empty()) run(prelude);
  }

  // The value of `code` as a string; a thrown error fails the test.
  std::string run(const std::string& code) {
    Ref<JSCValue> value(jsc_context_evaluate(context_.get(), code.c_str(),
                                             static_cast<gssize>(code.size())));
    Ref<JSCException> error(jsc_context_get_exception(context_.get()));
    if (error) {
      ADD_FAILURE() << jsc_exception_get_message(error.get()) << " in " << code;
      jsc_context_clear_exception(context_.get());
      return {};
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value.get()), g_free);
    return text ? text.get() : "";
  }

 private:
  struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
  };
  template <typename T>
  using Ref = std::unique_ptr<T, Unref>;

  Ref<JSCContext> context_;
};

}  // namespace pavix::testing
