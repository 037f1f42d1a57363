#include "app/commands/command_args.h"

#include "core/records/chain_records.h"
#include "core/records/policy_records.h"
#include "runtime/operations/operation_codec.h"

namespace lanternwick {
namespace {

// A required value read by one of the operation format's value codecs, whose messages are the
// reasons the argument error carries.
template <class Codec>
Result<typename Codec::type> read_value(const CommandArgs& args, const json::Value& value, std::string_view key) {
  typename Codec::type out{};
  if (auto read = Codec::read(value, out); !read.ok()) return args.invalid(key, read.message());
  return out;
}

// A policy's provider as the window sends every provider: its word as a string.
Result<Provider> window_provider(const json::Value& v) {
  if (!v.is_string()) return opjson::type_error(v, "a string");
  Provider provider{};
  LW_RETURN_IF_ERROR(opjson::Word<Provider>::read(v, provider));
  return provider;
}

// One of `words`, sent as a string.
Result<std::string> text_word(const CommandArgs& args, std::string_view key, std::span<const std::string_view> words) {
  LW_ASSIGN_OR_RETURN(std::string name, args.text(key));
  for (std::string_view w : words) {
    if (w == name) return name;
  }
  return args.invalid(key, opjson::unknown_variant(name, words).message);
}

// A rotation policy as the store's reader reads it, its provider a word of the window.
struct WindowPolicy {
  using type = RotationPolicy;
  static Status read(const json::Value& v, RotationPolicy& out) {
    LW_ASSIGN_OR_RETURN(out, read_rotation_policy_with(v, window_provider));
    return {};
  }
};

}  // namespace

const json::Value* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  return args_.find(key);
}

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  std::string message = "invalid args `";
  message.append(key).append("` for command `").append(command_).append("`: ").append(reason);
  return Error{std::move(message), kInvalidArgsCode};
}

Error CommandArgs::missing(std::string_view key) const {
  std::string reason = "command ";
  reason.append(command_).append(" missing required key ").append(key);
  return invalid(key, reason);
}

#define LW_REQUIRED_(Codec)                                        \
  const json::Value* value = find(key);                            \
  if (value == nullptr) return missing(key);                       \
  return read_value<Codec>(*this, *value, key)

#define LW_OPTIONAL_(Codec)                                        \
  const json::Value* value = find(key);                            \
  if (value == nullptr || value->is_null()) return std::optional<typename Codec::type>(); \
  auto read = read_value<Codec>(*this, *value, key); \
  if (!read.ok()) return read.error();                             \
  return std::optional(std::move(*read))

Result<std::string> CommandArgs::text(std::string_view key) const { LW_REQUIRED_(opjson::Text); }
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  LW_OPTIONAL_(opjson::Text);
}
Result<bool> CommandArgs::flag(std::string_view key) const { LW_REQUIRED_(opjson::Bool); }
Result<std::optional<bool>> CommandArgs::optional_flag(std::string_view key) const { LW_OPTIONAL_(opjson::Bool); }
Result<std::optional<uint32_t>> CommandArgs::optional_count(std::string_view key) const {
  LW_OPTIONAL_(opjson::U32);
}
Result<int64_t> CommandArgs::whole(std::string_view key) const { LW_REQUIRED_(opjson::I64); }
Result<std::optional<int64_t>> CommandArgs::optional_whole(std::string_view key) const { LW_OPTIONAL_(opjson::I64); }
Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const { LW_REQUIRED_(opjson::TextList); }
Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(std::string_view key) const {
  LW_OPTIONAL_(opjson::TextList);
}
// The page names a scope and each executor by their members: the sequence forms and kind indexes
// that the operation format also reads are no window argument, so the scope goes to the store's
// reader as an object and each executor must be one.
Result<ChainScope> CommandArgs::scope(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return missing(key);
  if (!value->is_object()) return invalid(key, opjson::type_error(*value, "a scope object").message);
  auto scope = read_chain_scope(*value);
  if (!scope.ok()) return invalid(key, scope.message());
  return std::move(*scope);
}
Result<std::vector<Executor>> CommandArgs::executors(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return missing(key);
  if (value->is_array()) {
    for (const json::Value& item : value->items()) {
      if (!item.is_object()) return invalid(key, opjson::type_error(item, "an executor object").message);
    }
  }
  return read_value<opjson::ExecutorList>(*this, *value, key);
}
// The window sends a provider and an account kind as the word's string only, unlike the words it
// may also send as an object (`word`).
Result<Provider> CommandArgs::provider(std::string_view key) const {
  static constexpr std::string_view kProviders[] = {"claude", "codex"};
  LW_ASSIGN_OR_RETURN(std::string name, text_word(*this, key, kProviders));
  return name == kProviders[1] ? Provider::codex : Provider::claude;
}
Result<AccountKind> CommandArgs::account_kind(std::string_view key) const {
  static constexpr std::string_view kKinds[] = {"api_key", "setup_token", "oauth"};
  LW_ASSIGN_OR_RETURN(std::string name, text_word(*this, key, kKinds));
  if (name == kKinds[0]) return AccountKind::api_key;
  return name == kKinds[1] ? AccountKind::setup_token : AccountKind::oauth;
}
// The page names a policy's fields: the store's sequence form is no window argument.
Result<RotationPolicy> CommandArgs::policy(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return missing(key);
  if (!value->is_object()) return invalid(key, opjson::type_error(*value, "struct RotationPolicy").message);
  return read_value<WindowPolicy>(*this, *value, key);
}

Result<json::Value> CommandArgs::value(std::string_view key) const {
  const json::Value* value = find(key);
  if (value == nullptr) return missing(key);
  return *value;
}

#undef LW_REQUIRED_
#undef LW_OPTIONAL_

Result<std::string> CommandArgs::word(std::string_view key, std::span<const std::string_view> words) const {
  const json::Value* value = find(key);
  if (value == nullptr) return missing(key);
  auto known = [&](std::string_view word) -> Result<std::string> {
    for (std::string_view w : words) {
      if (w == word) return std::string(w);
    }
    return invalid(key, opjson::unknown_variant(word, words).message);
  };
  if (value->is_string()) return known(value->as_string());
  if (value->is_object()) {
    if (value->members().size() != 1) return invalid(key, "invalid value: map, expected map with a single key");
    const json::Member& member = value->members()[0];
    auto word = known(member.key);
    if (!word.ok()) return word;
    if (!member.value.is_null()) return invalid(key, opjson::type_error(member.value, "unit").message);
    return word;
  }
  return invalid(key, opjson::type_error(*value, "string or map").message);
}

Result<std::optional<std::string>> CommandArgs::optional_word(std::string_view key,
                                                              std::span<const std::string_view> words) const {
  const json::Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  LW_ASSIGN_OR_RETURN(std::string chosen, word(key, words));
  return std::optional(std::move(chosen));
}

}  // namespace lanternwick
