/*
 * Turns JSON bytes into a tree of Values and reads typed fields out of its objects. `parse` feeds
 * nlohmann's events to Builder, which keeps the open containers on a stack and hands each finished
 * value to its parent, and reports bad input as a returned ReadError. Record then checks one
 * object's field names and offers accessors that check a field's kind. Record's failures go
 * through `refuse`, which throws, so code that builds or reads a Record must expect a ReadError
 * exception.
 */
#include "contracts/json.hpp"

#include <nlohmann/json.hpp>

namespace orvane::contracts::json {

namespace {

// Builds the document model from nlohmann's SAX events. Containers nested deeper than
// kMaxNestingDepth end the parse before they are built, so no value is deeper than that and the
// value's own (recursive) copy and destruction stay bounded.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::Boolean;
    value.boolean = v;
    return put(std::move(value));
  }
  bool number_integer(number_integer_t) override {
    // Negative numbers (minus zero included) are never an unsigned field.
    Value value;
    value.kind = Value::Kind::OtherNumber;
    return put(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind = Value::Kind::Unsigned;
    value.unsigned_value = v;
    return put(std::move(value));
  }
  bool number_float(number_float_t, const string_t&) override {
    // Fractions, exponents and integers beyond 64 bits.
    Value value;
    value.kind = Value::Kind::OtherNumber;
    return put(std::move(value));
  }
  bool string(string_t& v) override {
    Value value;
    value.kind = Value::Kind::String;
    value.text = std::move(v);
    return put(std::move(value));
  }
  // JSON text has no binary values; returning false would end the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    Value value;
    value.kind = Value::Kind::Object;
    stack_.push_back(std::move(value));
    // `keys_` grows and shrinks with `stack_`, one slot per open container. Arrays leave theirs
    // unused, but it keeps `keys_.back()` matched to `stack_.back()`.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Held until the member's value is complete. In `{"a":{"b":1}}` the inner object has its own
    // slot, so `a` is still there when that object closes.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    Value value;
    value.kind = Value::Kind::Array;
    stack_.push_back(std::move(value));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Kept for `parse` to return, since a SAX parse reports failure only as false.
    error_ = std::string(ex.what()) + " at byte " + std::to_string(position);
    return false;
  }

  std::optional<Value> root;
  std::string error_;

 private:
  bool too_deep() {
    // Counts containers already open, so exactly kMaxNestingDepth levels are accepted and the next
    // opening bracket is refused. Scalars inside the deepest level are still fine.
    if (stack_.size() < kMaxNestingDepth) return false;
    error_ = "values nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return true;
  }
  // Gives a finished value to the innermost open container, or makes it the root when none is
  // open. Repeated keys are all kept here; Record is what refuses them.
  bool put(Value value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Object) {
      parent.members.push_back(Member{std::move(keys_.back()), std::move(value)});
    } else {
      parent.items.push_back(std::move(value));
    }
    return true;
  }
  // Both stacks must shrink before `put`, so that it sees the parent and the parent's key. For
  // `{"a":[1]}`, closing the array exposes the object and its key `a`, and the array becomes that
  // member.
  bool pop() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Unsigned: return "unsigned integer";
    case Value::Kind::OtherNumber: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Object: return "object";
    case Value::Kind::Array: return "array";
  }
  return "value";
}

}  // namespace

// Does not return. Callers depend on that: `required` dereferences its pointer right after the
// check.
void refuse(std::string message) { throw ReadError{std::move(message)}; }

ReadResult<Value> parse(std::string_view bytes) {
  // nlohmann's lexer takes a NUL byte for the end of the input and skips a leading byte order mark;
  // neither is JSON white space, and a raw NUL is never part of a JSON text.
  if (bytes.find('\0') != std::string_view::npos) return ReadError{"NUL byte in the document"};
  if (bytes.starts_with("\xEF\xBB\xBF")) return ReadError{"byte order mark before the value"};
  Builder builder;
  // Strict mode makes anything but white space after the value an error, so `1 2` is refused.
  bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !builder.root) {
    // The fallback text covers a parse that stopped without Builder recording a reason.
    return ReadError{builder.error_.empty() ? std::string("invalid JSON") : builder.error_};
  }
  return std::move(*builder.root);
}

Record::Record(const Value& value, std::initializer_list<std::string_view> keys, std::string_view record_name)
    : Record(value, keys, record_name, false) {}

Record Record::ignoring_unknown_keys(const Value& value, std::initializer_list<std::string_view> keys,
                                     std::string_view record_name) {
  return Record(value, keys, record_name, true);
}

// Checks the whole object up front for unknown and duplicate names, but a missing field is noticed
// only when an accessor asks for it. The record stores pointers to the members, so `value` must
// outlive it and its member list must not change meanwhile.
Record::Record(const Value& value, std::initializer_list<std::string_view> keys, std::string_view record_name,
               bool ignore_unknown)
    : name_(record_name) {
  if (value.kind != Value::Kind::Object)
    refuse(name_ + ": expected an object, found " + std::string(kind_name(value.kind)));
  for (const auto& [key, member] : value.members) {
    bool known = false;
    for (std::string_view allowed : keys) known = known || allowed == key;
    if (!known && !ignore_unknown) refuse(name_ + ": unknown field `" + key + "`");
    for (const auto& [seen, ignored] : fields_) {
      if (seen == key) refuse(name_ + ": duplicate field `" + key + "`");
    }
    // Ignored unknown fields are recorded as well, so a repeat of one is still refused as a
    // duplicate.
    fields_.emplace_back(key, &member);
  }
}

const Value* Record::find(std::string_view key) const {
  for (const auto& [name, value] : fields_) {
    if (name == key) return value;
  }
  return nullptr;
}

// The reference points into the document the record was built from, not into a copy.
const Value& Record::required(std::string_view key) const {
  const Value* value = find(key);
  if (value == nullptr) refuse(name_ + ": missing field `" + std::string(key) + "`");
  return *value;
}

bool Record::boolean(std::string_view key) const {
  const Value& value = required(key);
  if (value.kind != Value::Kind::Boolean) refuse(name_ + ": `" + std::string(key) + "` must be a boolean");
  return value.boolean;
}

// The default covers a missing field only; one that is present but null or of another kind is
// refused by `boolean`.
bool Record::boolean_or(std::string_view key, bool absent) const {
  if (find(key) == nullptr) return absent;
  return boolean(key);
}

std::vector<std::string> Record::string_list(std::string_view key) const {
  const Value& value = array(key);
  std::vector<std::string> out;
  // An empty array gives an empty list, while one item of another kind refuses the whole field.
  for (const Value& item : value.items) {
    if (item.kind != Value::Kind::String) refuse(name_ + ": `" + std::string(key) + "` must hold strings");
    out.push_back(item.text);
  }
  return out;
}

std::string Record::text(std::string_view key) const {
  const Value& value = required(key);
  if (value.kind != Value::Kind::String) refuse(name_ + ": `" + std::string(key) + "` must be a string");
  return value.text;
}

std::optional<std::string> Record::optional_text(std::string_view key) const {
  const Value* value = find(key);
  // A missing field and an explicit null give the same result, so the caller cannot tell them
  // apart.
  if (value == nullptr || value->kind == Value::Kind::Null) return std::nullopt;
  if (value->kind != Value::Kind::String) refuse(name_ + ": `" + std::string(key) + "` must be a string or null");
  return value->text;
}

std::uint8_t Record::u8(std::string_view key) const {
  const Value& value = required(key);
  // The range is checked before the cast, which would turn 256 into 0. Negative numbers and forms
  // such as `1.0` arrive as OtherNumber and are refused too.
  if (value.kind != Value::Kind::Unsigned || value.unsigned_value > 255)
    refuse(name_ + ": `" + std::string(key) + "` must be an integer from 0 to 255");
  return static_cast<std::uint8_t>(value.unsigned_value);
}

std::uint64_t Record::u64(std::string_view key) const {
  const Value& value = required(key);
  if (value.kind != Value::Kind::Unsigned) refuse(name_ + ": `" + std::string(key) + "` must be an unsigned integer");
  return value.unsigned_value;
}

const Value& Record::object(std::string_view key) const {
  const Value& value = required(key);
  if (value.kind != Value::Kind::Object) refuse(name_ + ": `" + std::string(key) + "` must be an object");
  return value;
}

const Value& Record::array(std::string_view key) const {
  const Value& value = required(key);
  if (value.kind != Value::Kind::Array) refuse(name_ + ": `" + std::string(key) + "` must be an array");
  return value;
}

// Returns the position of the text in `values`: with the list `a`, `b`, the text `b` gives 1.
// Callers must map the index in the same order, so reordering the list changes its meaning.
// Matching is exact, including case.
std::size_t Record::enumeration(std::string_view key, std::initializer_list<std::string_view> values) const {
  const Value& value = required(key);
  if (value.kind == Value::Kind::String) {
    std::size_t index = 0;
    for (std::string_view candidate : values) {
      if (candidate == value.text) return index;
      ++index;
    }
  }
  // Reached for a value that is not a string as well as for unlisted text; the throw stands in for
  // a return.
  refuse(name_ + ": `" + std::string(key) + "` is not a known value");
}

}  // namespace orvane::contracts::json
