#pragma once
// The strict JSON document model that the contract readers work on: numbers keep whether they were
// plain decimal digits, and objects keep every member in document order (repeated names included),
// so each reader can decide what to refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/basic_result.hpp"

namespace orvane::contracts {

struct ReadError {
  std::string message;
};

// A value of T, or the reading error that refused it.
template <typename T>
using ReadResult = BasicResult<T, ReadError>;

namespace json {

struct Member;

struct Value {
  enum class Kind { Null, Boolean, Unsigned, OtherNumber, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: written as decimal digits only, within 64 bits
  std::string text;                  // Kind::String
  std::vector<Member> members;       // Kind::Object, document order
  std::vector<Value> items;          // Kind::Array
};

struct Member {
  std::string key;
  Value value;
};

// Objects and arrays nested deeper than this are refused: the records are a few levels deep.
inline constexpr std::size_t kMaxNestingDepth = 32;

// Parses exactly one JSON value; only JSON white space may follow it. Refuses nesting beyond
// kMaxNestingDepth without building the deeper values.
ReadResult<Value> parse(std::string_view bytes);

// Strict access to the members of a record object: refuses keys outside `keys` and repeated keys.
class Record {
 public:
  // Throws ReadError when `value` is not an object or breaks the key rules.
  Record(const Value& value, std::initializer_list<std::string_view> keys, std::string_view record_name);
  // The lenient form: keys outside `keys` are ignored (repeated keys are still refused).
  static Record ignoring_unknown_keys(const Value& value, std::initializer_list<std::string_view> keys,
                                      std::string_view record_name);

  bool boolean(std::string_view key) const;
  // A boolean that may be absent (then `absent`); null is refused.
  bool boolean_or(std::string_view key, bool absent) const;
  std::vector<std::string> string_list(std::string_view key) const;
  // The member's value, or null when it is absent.
  const Value* member(std::string_view key) const { return find(key); }

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::uint8_t u8(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  const Value& object(std::string_view key) const;
  const Value& array(std::string_view key) const;
  // The string value of `key`, which must be one of `values`; its position.
  std::size_t enumeration(std::string_view key, std::initializer_list<std::string_view> values) const;

 private:
  Record(const Value& value, std::initializer_list<std::string_view> keys, std::string_view record_name,
         bool ignore_unknown);
  const Value* find(std::string_view key) const;
  const Value& required(std::string_view key) const;
  std::vector<std::pair<std::string_view, const Value*>> fields_;
  std::string name_;
};

[[noreturn]] void refuse(std::string message);

// Runs a reader that throws ReadError, turning the throw into a ReadResult.
template <typename T, typename F>
ReadResult<T> read_strict(std::string_view bytes, F&& reader) {
  ORVANE_ASSIGN_OR_RETURN(auto document, parse(bytes));
  try {
    return reader(document);
  } catch (const ReadError& error) {
    return error;
  }
}

}  // namespace json
}  // namespace orvane::contracts
