#include "engine/providers/provider_session.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/text/utf8.h"

namespace korvane {

namespace {

constexpr std::chrono::milliseconds kDefaultReplyTimeout{300'000};
// A child's line longer than this is a read error rather than memory the host must find.
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// The reader stops reading ahead while this many bytes wait unread.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr size_t kReadBuffer = 8192;

}  // namespace

// The reply channel between the session and its reader thread: lines in arrival order, or
// one read error, then the end.
struct ProviderReplyChannel {
  struct Message {
    std::string line;
    bool read_error = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue;
  size_t queued_bytes = 0;
  bool sender_done = false;
  bool receiver_dropped = false;

  // False when the receiving end has gone, so the reader should stop.
  bool push(Message message) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return receiver_dropped || queued_bytes < kMaxQueuedBytes; });
    if (receiver_dropped) return false;
    queued_bytes += message.line.size();
    queue.push_back(std::move(message));
    changed.notify_all();
    return true;
  }
  bool receiver_gone() {
    std::lock_guard lock(mutex);
    return receiver_dropped;
  }
  void close_sender() {
    std::lock_guard lock(mutex);
    sender_done = true;
    changed.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    receiver_dropped = true;
    queue.clear();
    queued_bytes = 0;
    changed.notify_all();
  }
};

namespace {

// Reads the child's standard output line by line until the end of the stream, a read
// error or the session's end. Runs detached; owns the descriptor.
void read_replies(process::UniqueFd output, std::shared_ptr<ProviderReplyChannel> channel) noexcept {
  try {
    std::string pending;
    char buffer[kReadBuffer];
    bool failed = false;
    // False when reading must stop: the line was not UTF-8 or the session has gone.
    auto deliver = [&](std::string line) {
      if (text::is_valid_utf8(line)) return channel->push({std::move(line), false});
      failed = true;
      channel->push({{}, true});
      return false;
    };
    while (!failed) {
      const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        channel->push({{}, true});
        break;
      }
      if (got == 0) {
        if (!pending.empty()) deliver(std::move(pending));
        break;
      }
      pending.append(buffer, static_cast<size_t>(got));
      bool go_on = true;
      for (size_t newline; go_on && (newline = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, newline + 1);
        pending.erase(0, newline + 1);
        go_on = deliver(std::move(line));
      }
      if (!go_on) break;
      if (pending.size() > kMaxLineBytes) {
        channel->push({{}, true});
        break;
      }
    }
  } catch (...) {
    // Out of memory while queueing: the session sees the end of its replies.
  }
  output.reset();
  channel->close_sender();
}

std::string trim_white_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool is_string_equal(const nlohmann::json& object, std::string_view key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string_view provider_protocol_name(ProviderTask task) {
  return task == ProviderTask::Extract ? "korvane.extract.v1" : "korvane.consolidate.v1";
}

std::string_view provider_task_word(ProviderTask task) {
  return task == ProviderTask::Extract ? "extract" : "consolidate";
}

std::chrono::milliseconds parse_provider_reply_timeout(std::optional<std::string_view> value) {
  if (!value) return kDefaultReplyTimeout;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultReplyTimeout;
  uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultReplyTimeout;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (ms > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultReplyTimeout;
    ms = ms * 10 + digit;
  }
  // Past what a steady-clock deadline can hold, the limit is in effect none: a century.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kLongest)));
}

std::chrono::milliseconds provider_reply_timeout() {
  const char* value = std::getenv("KORVANE_EXTRACTOR_TIMEOUT_MS");
  if (value == nullptr || !text::is_valid_utf8(value)) return parse_provider_reply_timeout(std::nullopt);
  return parse_provider_reply_timeout(std::string_view(value));
}

ProviderSession::ProviderSession(ProviderTask task, process::ChildProcess child, process::UniqueFd input,
                                 std::shared_ptr<ProviderReplyChannel> replies, std::chrono::milliseconds timeout)
    : task_(task),
      child_(std::move(child)),
      input_(std::move(input)),
      replies_(std::move(replies)),
      timeout_(timeout) {}

ProviderSession::ProviderSession(ProviderSession&&) noexcept = default;

ProviderSession& ProviderSession::operator=(ProviderSession&& other) noexcept {
  if (this != &other) {
    end();
    task_ = other.task_;
    child_ = std::move(other.child_);
    input_ = std::move(other.input_);
    replies_ = std::move(other.replies_);
    timeout_ = other.timeout_;
    model_ = std::move(other.model_);
    max_docs_per_request_ = other.max_docs_per_request_;
  }
  return *this;
}

ProviderSession::~ProviderSession() { end(); }

void ProviderSession::end() noexcept {
  child_.kill_and_reap();
  input_.reset();
  if (replies_) replies_->drop_receiver();
  replies_.reset();
}

Result<ProviderSession> ProviderSession::start(ProviderTask task, const std::vector<std::string>& cmd) {
  if (cmd.empty()) return fail(ErrorCode::ExtractorError);
  auto spawned = process::ChildProcess::spawn(cmd);
  if (!spawned) return fail(ErrorCode::ExtractorError);
  process::ChildProcess child = std::move(*spawned);
  process::UniqueFd input = child.take_stdin();
  process::UniqueFd output = child.take_stdout();
  if (!input.valid() || !output.valid()) return fail(ErrorCode::ExtractorError);  // child killed on return

  const auto timeout = provider_reply_timeout();
  auto channel = std::make_shared<ProviderReplyChannel>();
  std::thread(read_replies, std::move(output), channel).detach();

  ProviderSession session(task, std::move(child), std::move(input), std::move(channel), timeout);
  nlohmann::json hello = nlohmann::json::object();
  hello["protocol"] = provider_protocol_name(task);
  hello["schema_version"] = 1;
  hello["type"] = "hello";
  if (auto sent = session.send(hello); !sent) return std::unexpected(sent.error());
  auto ready = session.await_message();
  if (!ready) return std::unexpected(ready.error());
  if (auto accepted = session.accept_ready(*ready); !accepted) return std::unexpected(accepted.error());
  return session;
}

Result<void> ProviderSession::accept_ready(const nlohmann::json& ready) {
  if (!ready.is_object() || !is_string_equal(ready, "type", "ready")) return fail(ErrorCode::ExtractorError);
  if (!is_string_equal(ready, "protocol", provider_protocol_name(task_))) return fail(ErrorCode::ExtractorError);
  const auto version = ready.find("schema_version");
  if (version == ready.end() || !version->is_number_unsigned() || version->get<uint64_t>() != 1) {
    return fail(ErrorCode::ExtractorError);
  }
  if (const auto tasks = ready.find("supported_tasks"); tasks != ready.end() && tasks->is_array()) {
    bool supported = false;
    for (const auto& element : *tasks) {
      supported = supported || (element.is_string() && element.get_ref<const std::string&>() == provider_task_word(task_));
    }
    if (!supported) return fail(ErrorCode::ExtractorError);
  }
  if (const auto model = ready.find("model"); model != ready.end() && model->is_string()) {
    model_ = model->get<std::string>();
  }
  if (const auto limit = ready.find("max_docs_per_request"); limit != ready.end() && limit->is_number_unsigned()) {
    const auto value = limit->get<uint64_t>();
    if (value == 0) return fail(ErrorCode::ExtractorError);
    max_docs_per_request_ = static_cast<size_t>(value);
  }
  return {};
}

Result<void> ProviderSession::send(const nlohmann::json& message) {
  std::string line;
  try {
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return fail(ErrorCode::ExtractorError);
  }
  line.push_back('\n');
  if (!input_.valid() || !process::write_all(input_.get(), line)) return fail(ErrorCode::ExtractorError);
  return {};
}

Result<nlohmann::json> ProviderSession::await_message() {
  ProviderReplyChannel::Message message;
  {
    std::unique_lock lock(replies_->mutex);
    const auto ready = [&] { return !replies_->queue.empty() || replies_->sender_done; };
    if (!replies_->changed.wait_for(lock, timeout_, ready) || replies_->queue.empty()) {
      return fail(ErrorCode::ExtractorError);
    }
    message = std::move(replies_->queue.front());
    replies_->queue.pop_front();
    replies_->queued_bytes -= message.line.size();
    replies_->changed.notify_all();
  }
  if (message.read_error) return fail(ErrorCode::ExtractorError);
  auto parsed = nlohmann::json::parse(trim_white_space(message.line), nullptr, false);
  if (parsed.is_discarded()) return fail(ErrorCode::ExtractorError);
  return parsed;
}

Result<nlohmann::json> ProviderSession::request(const std::string& request_id,
                                                const std::vector<std::pair<std::string, nlohmann::json>>& payload) {
  if (!replies_) return fail(ErrorCode::ExtractorError);
  nlohmann::json message = nlohmann::json::object();
  message["protocol"] = provider_protocol_name(task_);
  message["type"] = provider_task_word(task_);
  message["request_id"] = request_id;
  for (const auto& [key, value] : payload) message[key] = value;
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  auto reply = await_message();
  if (!reply) return reply;
  if (!reply->is_object() || !is_string_equal(*reply, "type", "result") ||
      !is_string_equal(*reply, "request_id", request_id)) {
    return fail(ErrorCode::ExtractorError);
  }
  return reply;
}

}  // namespace korvane
