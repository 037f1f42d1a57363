// The per-operation context. Asio tasks have no task-local storage, so whoever starts an
// operation builds a `TaskContext`, fills it with the values the operation's code may look up
// (its request context, its measurements...) and passes it along explicitly. The blocking bridge
// installs it for the step it runs (`ScopedTaskContext`), so synchronous code deep inside a step
// can reach it through `TaskContext::current()` without a parameter.
// Thread-safety: a `TaskContext` is a value; copies share the objects it holds, whose own
// thread-safety is theirs. `current()` is per thread.
#pragma once

#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

namespace lanternwick {

class TaskContext {
 public:
  // Holds `value` as the context's one object of type T, replacing an earlier one.
  template <class T>
  void put(std::shared_ptr<T> value) {
    put_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The object of type T, or null when the context holds none.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(std::type_index(typeid(T))));
  }

  // The context installed on the calling thread, or null.
  static const TaskContext* current();

 private:
  void put_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_erased(std::type_index type) const;

  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> slots_;
  friend class ScopedTaskContext;
};

// Installs a context on the calling thread for the life of the scope; restores the previous one.
class ScopedTaskContext {
 public:
  explicit ScopedTaskContext(const TaskContext& context);
  ~ScopedTaskContext();
  ScopedTaskContext(const ScopedTaskContext&) = delete;
  ScopedTaskContext& operator=(const ScopedTaskContext&) = delete;

 private:
  const TaskContext* previous_;
};

}  // namespace lanternwick
