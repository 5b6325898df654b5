#pragma once
// The coroutine type of the JSON record readers (json_reader.hpp). A task
// starts when awaited and, once done, resumes the task awaiting it directly,
// or returns to the driver when it is the outermost one.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace pavix {

namespace json_task_detail {

struct PromiseBase {
  std::coroutine_handle<> awaiting = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct ResumeAwaiting {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) noexcept {
      return done.promise().awaiting;
    }
    void await_resume() noexcept {}
  };
  ResumeAwaiting final_suspend() noexcept { return {}; }

  void unhandled_exception() { error = std::current_exception(); }
  void rethrow_error() const {
    if (error) std::rethrow_exception(error);
  }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  void return_value(T result) { value.emplace(std::move(result)); }
  T take() {
    rethrow_error();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() {}
  void take() const { rethrow_error(); }
};

}  // namespace json_task_detail

template <typename T>
class [[nodiscard]] JsonTask {
 public:
  using value_type = T;
  struct promise_type : json_task_detail::Promise<T> {
    JsonTask get_return_object() {
      return JsonTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  JsonTask(JsonTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  JsonTask& operator=(JsonTask&&) = delete;
  ~JsonTask() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().awaiting = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

  // For the driver, which starts the outermost task itself.
  std::coroutine_handle<> handle() const { return handle_; }
  bool done() const { return handle_.done(); }
  T result() { return handle_.promise().take(); }

 private:
  explicit JsonTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace pavix
