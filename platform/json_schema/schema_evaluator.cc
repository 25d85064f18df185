/*
 * Validates one JSON instance against a compiled SchemaProgram, starting at node 0, and appends
 * what fails to the caller's error list. Each schema application, and each group of array, object
 * or combinator keywords, is an Application coroutine; an application that needs a subschema
 * awaits it, and the awaited one is pushed onto running_ and resumed by drive's loop. Scalar
 * checks (type, const, enum, numbers, strings) run as plain calls inside eval. The evaluator's
 * state is shared by every frame: probe switches quiet_ off error recording, the first abort_with
 * sets aborted_ and makes every later eval return false at once, and applications_ counts against
 * the budget for the whole run.
 */
#include "platform/json_schema/schema_evaluator.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/json_schema/json_pointer.h"
#include "platform/json_schema/json_values.h"
#include "platform/json_schema/schema_messages.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

using namespace korvane::text;

namespace {

// The place of the current instance value: a chain of frames on the evaluator's call stack,
// turned into a JSON pointer only when an error needs it.
struct InstancePath {
  // Each frame is a local of the application that descends into the value, and that application
  // stays suspended while its children run, so the chain up to the root stays valid; null marks
  // the root.
  const InstancePath* parent = nullptr;
  const std::string* key = nullptr;  // object member, or
  size_t index = 0;                  // array element when key is null
};

// Frames are collected innermost first and then appended from the root outward: root, then member
// "a", then element 2 appends "a" and then "2". A null path renders as the empty pointer.
std::string render(const InstancePath* path) {
  std::vector<const InstancePath*> frames;
  for (; path != nullptr; path = path->parent) frames.push_back(path);
  std::string pointer;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    pointer = append_pointer(pointer, (*it)->key != nullptr ? *(*it)->key : std::to_string((*it)->index));
  }
  return pointer;
}

std::string number_text(const nlohmann::json& number) { return number.dump(); }

// Names how the value is stored, not what it equals: an integer of either sign is "integer", any
// float is "number", so 1.0 is reported as "number".
std::string_view type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    default: return "unknown";
  }
}

// Names come out in table order, not schema order: the string and null bits give "null, string".
// No bits give an empty string.
std::string type_list(uint8_t types) {
  static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
      {kTypeNull, "null"},     {kTypeBoolean, "boolean"}, {kTypeObject, "object"}, {kTypeArray, "array"},
      {kTypeNumber, "number"}, {kTypeString, "string"},   {kTypeInteger, "integer"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((types & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// One schema application, or a part of one, as a coroutine: its frame lives on the heap, and
// while it waits (co_await) for an application it makes, that one runs from the evaluator's
// loop (Evaluator::drive), not from inside it. So the call stack stays a few frames deep
// however deep the applications nest: a schema nested 500 levels deep validates on a thread
// with a small stack.
class Application {
 public:
  // Declared first because Handle, which promise_type itself uses, names it.
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct promise_type {
    bool result = false;
    std::exception_ptr exception;
    // The evaluator's stack of applications under way; the innermost is on top.
    std::vector<Handle>* running = nullptr;

    Application get_return_object() noexcept { return Application(Handle::from_promise(*this)); }
    // The body does not start when eval or probe is called; it first runs when drive resumes it,
    // after await_suspend or drive has pushed it.
    std::suspend_always initial_suspend() noexcept { return {}; }
    // The frame stays alive after the body ends so that drive and the awaiting application can
    // still read result or exception; ~Application destroys it.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(bool value) noexcept { result = value; }
    // The exception is kept, not thrown through drive's loop; verdict rethrows it in the awaiting
    // application, which stores it in turn, up to the root.
    void unhandled_exception() noexcept { exception = std::current_exception(); }
  };

  // The moved-from object is left with an empty handle, so the frame is destroyed by exactly one
  // owner.
  Application(Application&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  Application& operator=(Application&&) = delete;
  ~Application() {
    if (handle_) handle_.destroy();
  }

  // Awaited, it is put on top of the evaluator's stack; the loop runs it to its end and then
  // resumes the application that awaits it, which reads its verdict here.
  bool await_ready() const noexcept { return false; }
  // Returning void suspends the awaiting application and control goes back to drive's resume call.
  // The child copies the stack pointer from its parent and goes on top, so the next loop turn
  // resumes the child.
  void await_suspend(Handle awaiting) {
    handle_.promise().running = awaiting.promise().running;
    handle_.promise().running->push_back(handle_);
  }
  bool await_resume() const { return verdict(); }

  Handle handle() const { return handle_; }
  // The verdict of a finished application; rethrows what ended it instead (memory).
  bool verdict() const {
    // A rethrow here lands in the awaiting coroutine's unhandled_exception, so it climbs one level
    // per application; at the root, drive rethrows it to evaluate's caller.
    if (handle_.promise().exception) std::rethrow_exception(handle_.promise().exception);
    return handle_.promise().result;
  }

 private:
  explicit Application(Handle handle) : handle_(handle) {}
  Handle handle_;
};

class Evaluator {
 public:
  Evaluator(const SchemaProgram& program, bool collect, const StopCheck& stop, std::vector<ValidationError>& errors)
      : program_(program), quiet_(!collect), stop_(stop), errors_(errors) {}

  // Node 0 is the root schema. Without collection report records nothing, so a failure gets the
  // generic error added here, but only if the caller's vector is still empty. An abort has already
  // recorded its reason.
  bool run(const nlohmann::json& instance) {
    const bool valid = drive(eval(0, instance, nullptr, 0));
    if (aborted_) return false;
    if (!valid && errors_.empty()) errors_.push_back({"", "", "the instance does not match the schema"});
    return valid;
  }

 private:
  // Runs `root` and every application it makes, always resuming the innermost one.
  bool drive(Application root) {
    // Starts from an empty stack of applications.
    running_.clear();
    // The root is awaited by nobody, so it gets the stack pointer here; every child copies it in
    // await_suspend.
    root.handle().promise().running = &running_;
    running_.push_back(root.handle());
    while (!running_.empty()) {
      const Application::Handle top = running_.back();
      // Runs the top application until it either awaits a child, which then sits above it, or
      // finishes.
      top.resume();
      // A finished application is popped, so the one awaiting it is on top and is resumed next to
      // read its verdict. One that suspended on a child stays below that child.
      if (top.done()) running_.pop_back();
    }
    // The root's frame is destroyed when root goes out of scope at the end of this call.
    return root.verdict();
  }

  const SchemaNode& node(NodeIndex index) const { return program_.nodes[static_cast<size_t>(index)]; }

  // Whether to go on after a failure: only when collecting and below the error cap.
  bool keep_going() const { return !quiet_ && !aborted_ && errors_.size() < kMaxReportedErrors; }

  // Always returns false, so callers can write valid = report(...) or passed || report(...).
  // Nothing is recorded while quiet, after an abort, or once kMaxReportedErrors errors are stored.
  // The location is the node's location with the keyword appended.
  bool report(const SchemaNode& at, std::string_view keyword, const InstancePath* path, std::string message) {
    if (!quiet_ && !aborted_ && errors_.size() < kMaxReportedErrors) {
      errors_.push_back({render(path), keyword.empty() ? at.location : append_pointer(at.location, keyword),
                         std::move(message)});
    }
    return false;
  }

  // Unlike report, records even when quiet or over the cap, so the reason for an abort is always
  // kept. Only the first abort is recorded; later ones just return false.
  bool abort_with(const SchemaNode& at, std::string_view keyword, const InstancePath* path, std::string message) {
    if (!aborted_) {
      aborted_ = true;
      errors_.push_back({render(path), keyword.empty() ? at.location : append_pointer(at.location, keyword),
                         std::move(message)});
    }
    return false;
  }

  // A verdict without errors: stops at the first failure.
  Application probe(NodeIndex index, const nlohmann::json& instance, const InstancePath* path, size_t depth) {
    const bool saved = quiet_;
    quiet_ = true;
    const bool valid = co_await eval(index, instance, path, depth);
    quiet_ = saved;
    co_return valid;
  }

  // Counts one application against the budget and asks the stop check now and then; false
  // (and the validation aborted) when either says to end.
  bool may_apply(const SchemaNode& n, const InstancePath* path) {
    ++applications_;
    if (applications_ > kMaxSchemaApplications) {
      return abort_with(n, "", path,
                        "validation gave up after " + std::to_string(kMaxSchemaApplications) +
                            " schema applications, the most one validation may make (a schema that applies its "
                            "subschemas to the same values over and over, through \"allOf\" or \"anyOf\" lists "
                            "that each refer to the next, or an instance of millions of values)");
    }
    // The stop check is asked on every kStopCheckInterval-th application, not on each one.
    if (applications_ % kStopCheckInterval == 0) return !stopped(n, path);
    return true;
  }

  // Asks the stop check (after every search of a regular expression too, which can take a
  // good part of a second); true, and the validation aborted, once it says to stop.
  bool stopped(const SchemaNode& n, const InstancePath* path) {
    // With an empty stop check, nothing stops the validation here.
    if (!stop_ || !stop_()) return false;
    abort_with(n, "", path, "validation was stopped by its caller");
    return true;
  }

  // The order of checks matters: an abort ends everything, then the depth limit and the budget
  // come before any keyword. A "$ref" node applies only its target, so its other keywords are not
  // evaluated. Its depth + 1 makes a reference that loops back on the same value hit
  // kMaxEvaluationDepth.
  Application eval(NodeIndex index, const nlohmann::json& instance, const InstancePath* path, size_t depth) {
    if (aborted_) co_return false;
    const SchemaNode& n = node(index);
    if (depth >= kMaxEvaluationDepth) {
      co_return abort_with(n, "", path,
                           "schema applications nested deeper than " + std::to_string(kMaxEvaluationDepth) +
                               " levels (instance too deep or schema recursing without end)");
    }
    if (!may_apply(n, path)) co_return false;
    if (n.is_boolean) co_return n.boolean_value || report(n, "", path, "the schema false allows no value");
    if (n.ref != kNoNode) co_return co_await eval(n.ref, instance, path, depth + 1);

    bool valid = true;
    // Records a failure and says whether to go on. In quiet mode the first failure ends this
    // application.
    auto check = [&](bool passed) {
      if (!passed) valid = false;
      return passed || keep_going();
    };
    // These checks apply no subschemas, so they are plain calls with no coroutine frame of their
    // own.
    if (!check(eval_generic(n, instance, path))) co_return false;
    if (instance.is_number() && !check(eval_number(n, instance, path))) co_return false;
    if (instance.is_string() && !check(eval_string(n, instance, path))) co_return false;
    // Only the keywords that are there cost a coroutine.
    if (instance.is_array() && has_array_keywords(n)) {
      const bool passed = co_await eval_array(n, instance, path, depth);
      if (!check(passed)) co_return false;
    }
    if (instance.is_object() && has_object_keywords(n)) {
      const bool passed = co_await eval_object(n, instance, path, depth);
      if (!check(passed)) co_return false;
    }
    if (has_combinators(n)) {
      const bool combined = co_await eval_combinators(n, instance, path, depth);
      if (!check(combined)) co_return false;
    }
    // An abort anywhere below makes this false even if every check here passed.
    co_return valid && !aborted_;
  }

  // The optional bounds count as present by being set, whatever their value.
  static bool has_array_keywords(const SchemaNode& n) {
    return n.items != kNoNode || n.has_tuple_items || n.contains != kNoNode || n.max_items || n.min_items ||
           n.unique_items;
  }
  static bool has_object_keywords(const SchemaNode& n) {
    return !n.properties.empty() || !n.pattern_properties.empty() || n.additional_properties != kNoNode ||
           n.property_names != kNoNode || !n.required.empty() || !n.dependencies.empty() || n.max_properties ||
           n.min_properties;
  }
  static bool has_combinators(const SchemaNode& n) {
    return !n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_schema != kNoNode ||
           n.if_schema != kNoNode;
  }

  // The number bit accepts every number; the integer bit accepts only numbers that is_integer
  // accepts.
  bool has_type(const nlohmann::json& instance, uint8_t types) const {
    switch (instance.type()) {
      case nlohmann::json::value_t::null: return (types & kTypeNull) != 0;
      case nlohmann::json::value_t::boolean: return (types & kTypeBoolean) != 0;
      case nlohmann::json::value_t::object: return (types & kTypeObject) != 0;
      case nlohmann::json::value_t::array: return (types & kTypeArray) != 0;
      case nlohmann::json::value_t::string: return (types & kTypeString) != 0;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        if ((types & kTypeNumber) != 0) return true;
        return (types & kTypeInteger) != 0 && is_integer(instance);
      default: return false;
    }
  }

  // is_number_integer is true for signed and unsigned integers alike. In later drafts a float
  // whose value is whole, such as 1.0, counts as an integer.
  bool is_integer(const nlohmann::json& number) const {
    if (number.is_number_integer()) return true;
    // Draft 4 tells integers by how they are written, so 1.0 is not one; a whole value beyond
    // 64 bits can only come from an integer literal too large to store as an integer.
    if (program_.draft == Draft::Draft4) return is_beyond_64_bit_integers(number);
    return has_integral_value(number);
  }

  // A null const_value or enum_values means the keyword is absent. An enum that is not an array is
  // skipped.
  bool eval_generic(const SchemaNode& n, const nlohmann::json& instance, const InstancePath* path) {
    bool valid = true;
    if (n.types != 0 && !has_type(instance, n.types)) {
      valid = report(n, "type", path, "expected " + type_list(n.types) + ", found " + std::string(type_name(instance)));
      if (!keep_going()) return false;
    }
    if (n.const_value != nullptr && !json_equal(instance, *n.const_value)) {
      valid = report(n, "const", path, "value differs from the \"const\" value");
      if (!keep_going()) return false;
    }
    if (n.enum_values != nullptr && n.enum_values->is_array()) {
      const bool found = std::ranges::any_of(*n.enum_values, [&](const nlohmann::json& v) { return json_equal(instance, v); });
      if (!found) valid = report(n, "enum", path, "value is not one of the \"enum\" values");
    }
    return valid;
  }

  // Covers both forms of exclusive bounds: the boolean flag on maximum and minimum, and the
  // numeric exclusiveMaximum and exclusiveMinimum. Any unordered comparison fails every bound. For
  // x = 5 and an exclusive maximum of 5 the result is equivalent, not less, so the message is "5
  // is not less than 5".
  bool eval_number(const SchemaNode& n, const nlohmann::json& x, const InstancePath* path) {
    bool valid = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = report(n, keyword, path, std::move(message));
      return keep_going();
    };
    if (n.multiple_of != nullptr && !is_multiple_of(x, *n.multiple_of)) {
      if (!fail("multipleOf", number_text(x) + " is not a multiple of " + number_text(*n.multiple_of))) return false;
    }
    if (n.maximum != nullptr) {
      const auto order = compare_numbers(x, *n.maximum);
      const bool ok = n.maximum_is_exclusive ? order == std::partial_ordering::less
                                             : (order == std::partial_ordering::less || order == std::partial_ordering::equivalent);
      if (!ok && !fail("maximum", number_text(x) + (n.maximum_is_exclusive ? " is not less than " : " is greater than ") +
                                      number_text(*n.maximum))) {
        return false;
      }
    }
    if (n.minimum != nullptr) {
      const auto order = compare_numbers(x, *n.minimum);
      const bool ok = n.minimum_is_exclusive ? order == std::partial_ordering::greater
                                             : (order == std::partial_ordering::greater || order == std::partial_ordering::equivalent);
      if (!ok && !fail("minimum", number_text(x) + (n.minimum_is_exclusive ? " is not greater than " : " is less than ") +
                                      number_text(*n.minimum))) {
        return false;
      }
    }
    if (n.exclusive_maximum != nullptr && compare_numbers(x, *n.exclusive_maximum) != std::partial_ordering::less) {
      if (!fail("exclusiveMaximum", number_text(x) + " is not less than " + number_text(*n.exclusive_maximum))) return false;
    }
    if (n.exclusive_minimum != nullptr && compare_numbers(x, *n.exclusive_minimum) != std::partial_ordering::greater) {
      if (!fail("exclusiveMinimum", number_text(x) + " is not greater than " + number_text(*n.exclusive_minimum))) {
        return false;
      }
    }
    return valid;
  }

  bool eval_string(const SchemaNode& n, const nlohmann::json& instance, const InstancePath* path) {
    // A string checked by no text keyword is not decoded at all. A format-only schema still
    // triggers the UTF-8 check below.
    const bool reads_text = n.max_length || n.min_length || n.pattern >= 0 || n.format != Format::Unknown;
    if (!reads_text) return true;
    const auto& text = instance.get_ref<const std::string&>();
    const auto length = count_code_points(text);
    // count_code_points returns nothing for text that is not valid UTF-8. The run is then aborted
    // instead of failing a keyword, and no length, pattern or format check is made.
    if (!length) return abort_with(n, "", path, "string is not valid UTF-8");
    bool valid = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = report(n, keyword, path, std::move(message));
      return keep_going();
    };
    if (n.max_length && *length > *n.max_length) {
      if (!fail("maxLength", "string of " + std::to_string(*length) + " characters is longer than " +
                                 std::to_string(*n.max_length))) {
        return false;
      }
    }
    if (n.min_length && *length < *n.min_length) {
      if (!fail("minLength", "string of " + std::to_string(*length) + " characters is shorter than " +
                                 std::to_string(*n.min_length))) {
        return false;
      }
    }
    if (n.pattern >= 0) {
      const EcmaRegex& regex = program_.regexes[static_cast<size_t>(n.pattern)];
      const auto matched = regex.search(text);
      // The search returns either a match flag or an error message. An error aborts the whole
      // validation with that message.
      if (!matched) return abort_with(n, "pattern", path, matched.error());
      if (stopped(n, path)) return false;
      if (!*matched && !fail("pattern", "string does not match the pattern " + quoted_excerpt(regex.source()))) {
        return false;
      }
    }
    if (n.format != Format::Unknown && !conforms_to_format(n.format, text)) {
      if (!fail("format", "string is not a valid " + quoted_excerpt(n.format_name))) return false;
    }
    return valid;
  }

  // Checks the size bounds and uniqueness first, then applies the item schemas in index order,
  // then contains. In quiet mode the first failure returns at once.
  Application eval_array(const SchemaNode& n, const nlohmann::json& array, const InstancePath* path, size_t depth) {
    bool valid = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = report(n, keyword, path, std::move(message));
      return keep_going();
    };
    const size_t size = array.size();
    if (n.max_items && size > *n.max_items) {
      if (!fail("maxItems", "array of " + std::to_string(size) + " items has more than " + std::to_string(*n.max_items))) {
        co_return false;
      }
    }
    if (n.min_items && size < *n.min_items) {
      if (!fail("minItems", "array of " + std::to_string(size) + " items has fewer than " + std::to_string(*n.min_items))) {
        co_return false;
      }
    }
    if (n.unique_items) {
      if (const auto duplicate = find_duplicate(array)) {
        if (!fail("uniqueItems", "items " + std::to_string(duplicate->first) + " and " +
                                     std::to_string(duplicate->second) + " are equal")) {
          co_return false;
        }
      }
    }
    for (size_t i = 0; i < size; ++i) {
      NodeIndex schema = kNoNode;
      if (n.has_tuple_items) {
        // In tuple form, positions past the list use additional_items. With two tuple schemas and
        // four items, items 0 and 1 get their own schemas, and items 2 and 3 get additional_items
        // or no check if it is absent.
        schema = i < n.tuple_items.size() ? n.tuple_items[i] : n.additional_items;
      } else {
        schema = n.items;
      }
      if (schema == kNoNode) continue;
      const InstancePath item{path, nullptr, i};
      // A false additionalItems is reported once under that keyword, rather than once per extra
      // item. Every later index is past the tuple too, so the loop stops.
      if (n.has_tuple_items && i >= n.tuple_items.size() && node(schema).is_boolean && !node(schema).boolean_value) {
        if (!fail("additionalItems", "no items are allowed beyond the first " + std::to_string(n.tuple_items.size()))) {
          co_return false;
        }
        break;
      }
      const bool passed = co_await eval(schema, array[i], &item, depth + 1);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    if (n.contains != kNoNode) {
      bool found = false;
      // Stops at the first matching item. Items that do not match are probed quietly, so their
      // failures are not errors.
      for (size_t i = 0; i < size && !found; ++i) {
        const InstancePath item{path, nullptr, i};
        found = co_await probe(n.contains, array[i], &item, depth + 1);
        // probe also returns false on an abort, so aborted_ tells an abort apart from "no match".
        if (aborted_) co_return false;
      }
      if (!found && !fail("contains", "no item matches the \"contains\" schema")) co_return false;
    }
    co_return valid;
  }

  // The first pair of equal items, found through hashing so large arrays stay cheap.
  static std::optional<std::pair<size_t, size_t>> find_duplicate(const nlohmann::json& array) {
    // Items with the same hash are compared with json_equal, so a hash collision costs a
    // comparison, not a false duplicate. This is correct only if every pair json_equal treats as
    // equal also gets the same json_hash. The earlier index comes first: [1, 2, 1] gives (0, 2).
    std::unordered_multimap<size_t, size_t> seen;
    seen.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      const size_t hash = json_hash(array[i]);
      const auto [begin, end] = seen.equal_range(hash);
      for (auto it = begin; it != end; ++it) {
        if (json_equal(array[it->second], array[i])) return std::pair{it->second, i};
      }
      seen.emplace(hash, i);
    }
    return std::nullopt;
  }

  // The binary search needs n.properties sorted by name.
  NodeIndex declared_property(const SchemaNode& n, const std::string& name) const {
    const auto it = std::ranges::lower_bound(n.properties, name, {}, &std::pair<std::string, NodeIndex>::first);
    return it != n.properties.end() && it->first == name ? it->second : kNoNode;
  }

  // Checks the size bounds, then required, then dependencies, then each member. The member loop
  // runs only when some per-member keyword is present.
  Application eval_object(const SchemaNode& n, const nlohmann::json& object, const InstancePath* path, size_t depth) {
    bool valid = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = report(n, keyword, path, std::move(message));
      return keep_going();
    };
    const size_t size = object.size();
    if (n.max_properties && size > *n.max_properties) {
      if (!fail("maxProperties", "object of " + std::to_string(size) + " properties has more than " +
                                     std::to_string(*n.max_properties))) {
        co_return false;
      }
    }
    if (n.min_properties && size < *n.min_properties) {
      if (!fail("minProperties", "object of " + std::to_string(size) + " properties has fewer than " +
                                     std::to_string(*n.min_properties))) {
        co_return false;
      }
    }
    for (const std::string& name : n.required) {
      if (!object.contains(name) && !fail("required", "required property " + quoted_excerpt(escape_pointer_token(name)) +
                                                          " is missing")) {
        co_return false;
      }
    }
    for (const PropertyDependency& dependency : n.dependencies) {
      if (!object.contains(dependency.property)) continue;
      for (const std::string& name : dependency.required) {
        if (!object.contains(name) &&
            !fail("dependencies", "property " + quoted_excerpt(escape_pointer_token(name)) +
                                      " is required by property " +
                                      quoted_excerpt(escape_pointer_token(dependency.property)))) {
          co_return false;
        }
      }
      if (dependency.schema != kNoNode) {
        // A schema dependency applies to the whole object, at the object's own path.
        const bool passed = co_await eval(dependency.schema, object, path, depth + 1);
        if (!passed) {
          valid = false;
          if (!keep_going()) co_return false;
        }
      }
    }
    const bool per_property = !n.properties.empty() || !n.pattern_properties.empty() ||
                              n.additional_properties != kNoNode || n.property_names != kNoNode;
    if (!per_property) co_return valid;
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string& name = it.key();
      // The frame points at the key stored in the instance, which outlives this loop.
      const InstancePath member{path, &name, 0};
      const bool passed = co_await eval_property(n, name, it.value(), &member, depth);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    co_return valid && !aborted_;
  }

  // One name can take several schemas: its declared schema and every matching pattern.
  // additionalProperties applies only when none of them matched, and propertyNames applies in
  // every case. With properties {"a"} and pattern "^a", member "a" is checked by both schemas and
  // member "ab" only by the pattern.
  Application eval_property(const SchemaNode& n, const std::string& name, const nlohmann::json& value,
                            const InstancePath* member, size_t depth) {
    bool valid = true;
    bool matched = false;
    if (const NodeIndex declared = declared_property(n, name); declared != kNoNode) {
      matched = true;
      const bool passed = co_await eval(declared, value, member, depth + 1);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    // Checked once per name, before any search, and only when patterns are present. Invalid UTF-8
    // aborts the run.
    if (!n.pattern_properties.empty() && !is_valid_utf8(name)) {
      co_return abort_with(n, "patternProperties", member, "property name is not valid UTF-8");
    }
    for (const auto& [regex_index, schema] : n.pattern_properties) {
      const EcmaRegex& regex = program_.regexes[static_cast<size_t>(regex_index)];
      const auto hit = regex.search(name);
      if (!hit) co_return abort_with(n, "patternProperties", member, hit.error());
      if (stopped(n, member)) co_return false;
      if (!*hit) continue;
      matched = true;
      const bool passed = co_await eval(schema, value, member, depth + 1);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    if (!matched && n.additional_properties != kNoNode) {
      const SchemaNode& additional = node(n.additional_properties);
      // A false additionalProperties is reported under that keyword at this node instead of as a
      // false-schema error at the subschema.
      if (additional.is_boolean && !additional.boolean_value) {
        valid = report(n, "additionalProperties", member, "property is not allowed");
        if (!keep_going()) co_return false;
      } else {
        const bool passed = co_await eval(n.additional_properties, value, member, depth + 1);
        if (!passed) {
          valid = false;
          if (!keep_going()) co_return false;
        }
      }
    }
    if (n.property_names != kNoNode) {
      // Lives in this coroutine's frame, so it outlives the awaited application. Errors about the
      // name carry the member's path.
      const nlohmann::json name_value(name);
      const bool passed = co_await eval(n.property_names, name_value, member, depth + 1);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    co_return valid;
  }

  // Each failing allOf branch reports its own errors. anyOf, oneOf, not and if are probed quietly,
  // so each adds at most one summary error.
  Application eval_combinators(const SchemaNode& n, const nlohmann::json& instance, const InstancePath* path,
                               size_t depth) {
    bool valid = true;
    auto fail = [&](std::string_view keyword, std::string message) {
      valid = report(n, keyword, path, std::move(message));
      return keep_going();
    };
    for (const NodeIndex schema : n.all_of) {
      const bool passed = co_await eval(schema, instance, path, depth + 1);
      if (!passed) {
        valid = false;
        if (!keep_going()) co_return false;
      }
    }
    if (!n.any_of.empty()) {
      bool any = false;
      for (size_t i = 0; i < n.any_of.size() && !any; ++i) any = co_await probe(n.any_of[i], instance, path, depth + 1);
      if (aborted_) co_return false;
      if (!any && !fail("anyOf", "value matches none of the \"anyOf\" schemas")) co_return false;
    }
    if (!n.one_of.empty()) {
      size_t matches = 0;
      // The loop ends at the second match, since more matches cannot change the verdict: with
      // three branches where the first two match, the third is never tried.
      for (size_t i = 0; i < n.one_of.size() && matches < 2; ++i) {
        const bool matched = co_await probe(n.one_of[i], instance, path, depth + 1);
        if (matched) ++matches;
      }
      if (aborted_) co_return false;
      if (matches != 1 && !fail("oneOf", matches == 0 ? "value matches none of the \"oneOf\" schemas"
                                                      : "value matches more than one of the \"oneOf\" schemas")) {
        co_return false;
      }
    }
    if (n.not_schema != kNoNode) {
      const bool matched = co_await probe(n.not_schema, instance, path, depth + 1);
      if (aborted_) co_return false;
      if (matched && !fail("not", "value matches the \"not\" schema")) co_return false;
    }
    if (n.if_schema != kNoNode) {
      const bool condition = co_await probe(n.if_schema, instance, path, depth + 1);
      if (aborted_) co_return false;
      // The condition's failures are never reported. An "if" with neither branch is still probed,
      // but it cannot fail the instance.
      const NodeIndex branch = condition ? n.then_schema : n.else_schema;
      if (branch != kNoNode) {
        const bool passed = co_await eval(branch, instance, path, depth + 1);
        if (!passed) {
          valid = false;
          if (!keep_going()) co_return false;
        }
      }
    }
    co_return valid;
  }

  // Referenced, not copied: the program, the stop check and the error vector must outlive the
  // evaluator.
  const SchemaProgram& program_;
  bool quiet_;
  const StopCheck& stop_;
  bool aborted_ = false;
  // Counts every application of the run, probes' included, against kMaxSchemaApplications.
  uint64_t applications_ = 0;
  std::vector<ValidationError>& errors_;
  std::vector<Application::Handle> running_;
};

}  // namespace

// Each call uses a fresh Evaluator, so the budget, the abort state and the stack start over.
// Errors are appended to what the vector already holds.
bool evaluate(const SchemaProgram& program, const nlohmann::json& instance, bool collect_errors,
              const StopCheck& stop, std::vector<ValidationError>& errors) {
  Evaluator evaluator(program, collect_errors, stop, errors);
  return evaluator.run(instance);
}

}  // namespace korvane::json_schema
