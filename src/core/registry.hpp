#pragma once
// The registration table: each command module attaches its bodies to rows of the command
// table. A row whose module has not attached a body stays empty and its name is not found.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/answer.hpp"
#include "core/args.hpp"
#include "core/command_table.hpp"

namespace orbin {

// Reads the arguments, runs the body and answers; exceptions are the caller's to catch.
using CommandEntry = std::function<void(CommandCall&, AppHandle&)>;

// Makes one state object (its type is the maker's); the error is the cause.
using StateFactory = std::function<Result<std::shared_ptr<void>>()>;

// `make` as a maker of an untyped state object.
template <class T>
StateFactory state_factory(std::function<Result<std::shared_ptr<T>>()> make) {
  return [make = std::move(make)]() -> Result<std::shared_ptr<void>> {
    auto made = make();
    if (!made) return fail(made.error());
    return std::shared_ptr<void>(std::move(*made));
  };
}

// A state object that a module's commands use, made once for each application at start-up.
struct StateMaker {
  std::type_index type;
  StateFactory make;
  // What start-up says before the cause when `make` fails.
  std::string_view failure;
};

namespace detail {

template <class T>
struct result_value;
template <class T>
struct result_value<Result<T>> {
  using type = T;
};

template <class Body, class... P, std::size_t... I>
void run_entry(std::string_view name, const Body& body, const std::tuple<P...>& params, CommandCall& call,
               AppHandle& app, std::index_sequence<I...>) {
  [[maybe_unused]] ArgSource src{name, call.body, app, call.repeated_keys};
  std::tuple<std::optional<typename P::value_type>...> values;
  std::string error;
  // A left fold over && reads the parameters strictly in order and stops at the first failure.
  bool ok = ([&] {
    auto r = std::get<I>(params).read(src);
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*r));
    return true;
  }() && ...);
  if (!ok) {
    call.reply.err(std::move(error));
    return;
  }
  auto outcome = std::invoke(body, std::move(*std::get<I>(values))...);
  if (!outcome) {
    call.reply.err(std::move(outcome.error()));
    return;
  }
  using Value = typename result_value<decltype(outcome)>::type;
  if constexpr (std::is_void_v<Value>) {
    call.reply.ok_text("null");
  } else {
    call.reply.ok_text(answer_text(std::move(*outcome)));
  }
}

}  // namespace detail

class CommandRegistry {
 public:
  struct Entry {
    std::string_view name;
    CommandKind kind;
    CommandEntry run;
  };

  // Attaches `body` to the command's row; the row says whether it runs at once (plain) or on
  // the task pool (async). `body` returns Result<T>: a callable, or a member function whose
  // object comes first. `params` are arg<T>(key), state<T>() and app() in its parameter order.
  template <class Body, class... P>
  void command(std::string_view name, Body body, P... params) {
    add(name, make_entry(name, std::move(body), std::move(params)...));
  }

  // Declares a state object of the module, made by `make` (by default T's default constructor);
  // start-up makes them in the order they are declared, before the first command runs.
  template <class T>
  void manage(
      std::function<Result<std::shared_ptr<T>>()> make = [] { return std::make_shared<T>(); },
      std::string_view failure = {}) {
    state_makers_.push_back({std::type_index(typeid(T)), state_factory<T>(std::move(make)), failure});
  }
  const std::vector<StateMaker>& state_makers() const { return state_makers_; }

  const Entry* find(std::string_view name) const;
  // The registered entries in table order.
  std::vector<const Entry*> registered() const;

 private:
  template <class Body, class... P>
  static CommandEntry make_entry(std::string_view name, Body body, P... params) {
    return [name, body = std::move(body), params = std::make_tuple(std::move(params)...)](CommandCall& call,
                                                                                          AppHandle& app) {
      detail::run_entry(name, body, params, call, app, std::index_sequence_for<P...>{});
    };
  }

  // Throws std::logic_error for a name outside the table or a row registered twice:
  // programming errors that the registration test catches.
  void add(std::string_view name, CommandEntry run);

  std::vector<std::optional<Entry>> rows_ = std::vector<std::optional<Entry>>(kCommandTable.size());
  std::vector<StateMaker> state_makers_;
};

// Attaches every command module's bodies; the one place that lists the modules.
void register_all_commands(CommandRegistry& registry);

}  // namespace orbin
