#include "engine/providers/provider_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "embedder-api/embedder_error.h"
#include "engine/providers/provider_excerpt.h"
#include "engine/write/write_validation.h"
#include "platform/text/decimal.h"
#include "platform/text/utf8.h"
#include "platform/time/deadline.h"

namespace korvane {

namespace {

constexpr std::chrono::milliseconds kDefaultReplyTimeout{300'000};
// A child's line longer than this is a read error rather than memory the host must find.
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// The reader stops reading ahead while this many bytes wait unread.
constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr size_t kReadBuffer = 8192;
// How often a wait on the child looks at the engine's closing flag and the interruption.
constexpr std::chrono::milliseconds kClosingPoll = time::Interruption::kPollInterval;
// A child whose replies ended is given this long to exit, and its standard error as long
// again to be read to its end, before the error says what is known.
constexpr std::chrono::milliseconds kSilentEndWait{1000};
// What of the child's standard error a failure quotes.
constexpr size_t kQuotedErrorLines = 5;
constexpr size_t kQuotedErrorBytes = 1000;

}  // namespace

// The reply channel between the session and its reader thread: lines in arrival order, or
// one read error, then the end.
struct ProviderReplyChannel {
  struct Message {
    std::string line;
    // Set for a read error: what went wrong ("a line that is not valid UTF-8: ...").
    std::optional<std::string> failure;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> queue;
  size_t queued_bytes = 0;
  bool sender_done = false;
  bool receiver_dropped = false;
  // Readable once the receiver has gone: wakes the reader out of its wait on the pipe.
  process::UniqueFd receiver_gone_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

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
    const uint64_t one = 1;
    if (receiver_gone_event.valid()) (void)!::write(receiver_gone_event.get(), &one, sizeof one);
  }
};

namespace {

std::string line_too_long(std::string_view start) {
  return "a line longer than 16 MiB (" + std::to_string(kMaxLineBytes) +
         " bytes), the most one reply line may hold: " + line_excerpt(start);
}

// Splits what the child wrote into lines and queues them. False when reading must stop:
// a line was not UTF-8, a line grew past its limit, or the session has gone.
class LineSplitter {
 public:
  explicit LineSplitter(ProviderReplyChannel& channel) : channel_(channel) {}

  bool add(const char* bytes, size_t size) {
    pending_.append(bytes, size);
    for (size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      if (!deliver(std::move(line))) return false;
    }
    if (pending_.size() <= kMaxLineBytes) return true;
    channel_.push({{}, line_too_long(pending_)});
    return false;
  }
  // The end of the stream: an unfinished last line still counts.
  void finish() {
    if (!pending_.empty()) deliver(std::move(pending_));
  }

 private:
  bool deliver(std::string line) {
    if (text::is_valid_utf8(line)) return channel_.push({std::move(line), std::nullopt});
    channel_.push({{}, "a line that is not valid UTF-8: " + line_excerpt(line)});
    return false;
  }

  ProviderReplyChannel& channel_;
  std::string pending_;
};

enum class ReadStep { More, End, Stop };

// One read of the (non-blocking) output; End at the end of the stream.
ReadStep read_some(int fd, LineSplitter& lines, ProviderReplyChannel& channel) {
  char buffer[kReadBuffer];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return ReadStep::More;
    channel.push({{}, "nothing more: reading its standard output failed (" +
                          std::generic_category().message(errno) + ")"});
    return ReadStep::Stop;
  }
  if (got == 0) return ReadStep::End;
  return lines.add(buffer, static_cast<size_t>(got)) ? ReadStep::More : ReadStep::Stop;
}

// The child has exited: what it wrote is already in the pipe. Only those bytes are read;
// a grandchild that still holds the pipe is not waited for.
void read_what_the_child_left(int fd, LineSplitter& lines) {
  const auto add = [&](std::string_view bytes) { return lines.add(bytes.data(), bytes.size()); };
  if (process::read_what_the_pipe_holds(fd, add)) lines.finish();
}

// Reads the child's standard output line by line until the end of the stream, the
// child's exit, a read error or the session's end, whichever comes first. Runs detached;
// owns the two descriptors.
void read_replies(process::UniqueFd output, process::UniqueFd child_exited,
                  std::shared_ptr<ProviderReplyChannel> channel) noexcept {
  try {
    LineSplitter lines(*channel);
    const int flags = ::fcntl(output.get(), F_GETFL);
    if (flags >= 0) ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK);
    pollfd watched[3] = {{output.get(), POLLIN, 0},
                         {channel->receiver_gone_event.get(), POLLIN, 0},
                         {child_exited.get(), POLLIN, 0}};  // a negative descriptor is not watched
    for (bool reading = true; reading;) {
      if (::poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        channel->push({{}, "nothing more: waiting on its standard output failed (" +
                               std::generic_category().message(errno) + ")"});
        break;
      }
      if (watched[1].revents != 0 || channel->receiver_gone()) break;
      if (watched[0].revents != 0) {
        switch (read_some(output.get(), lines, *channel)) {
          case ReadStep::More:
            continue;  // the child's exit is looked at once the pipe is quiet
          case ReadStep::End:
            lines.finish();
            [[fallthrough]];
          case ReadStep::Stop:
            reading = false;
            continue;
        }
      }
      if (watched[2].revents != 0) {
        read_what_the_child_left(output.get(), lines);
        reading = false;
      }
    }
  } catch (...) {
    // Out of memory while queueing: the session sees the end of its replies.
  }
  output.reset();
  channel->close_sender();
}

// Whether a line nests arrays and objects deeper than `limit`; what is inside strings
// does not count. Checked before parsing, so nothing ever recurses on a deeper value.
bool nested_deeper_than(std::string_view line, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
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
  const std::optional<uint64_t> ms = value ? text::parse_unsigned_decimal(*value) : std::nullopt;
  if (!ms) return kDefaultReplyTimeout;
  // Past what a steady-clock deadline can hold, the limit is in effect none: a century.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(*ms, kLongest)));
}

std::chrono::milliseconds provider_reply_timeout(const process::Environment& environment) {
  return parse_provider_reply_timeout(environment.text("KORVANE_EXTRACTOR_TIMEOUT_MS"));
}

ProviderSession::ProviderSession(ProviderTask task, process::ChildProcess child, process::UniqueFd input,
                                 std::shared_ptr<ProviderReplyChannel> replies, std::chrono::milliseconds timeout,
                                 const std::atomic<bool>* closing, const time::Interruption* interruption)
    : task_(task),
      child_(std::move(child)),
      input_(std::move(input)),
      replies_(std::move(replies)),
      timeout_(timeout),
      closing_(closing),
      interruption_(interruption) {}

ProviderSession::ProviderSession(ProviderSession&&) noexcept = default;

ProviderSession& ProviderSession::operator=(ProviderSession&& other) noexcept {
  if (this != &other) {
    end();
    task_ = other.task_;
    child_ = std::move(other.child_);
    input_ = std::move(other.input_);
    replies_ = std::move(other.replies_);
    errors_ = std::move(other.errors_);
    timeout_ = other.timeout_;
    closing_ = other.closing_;
    interruption_ = other.interruption_;
    model_ = std::move(other.model_);
    max_docs_per_request_ = other.max_docs_per_request_;
    handshaken_ = other.handshaken_;
  }
  return *this;
}

ProviderSession::~ProviderSession() { end(); }

void ProviderSession::end() noexcept {
  child_.kill_and_reap();
  input_.reset();
  if (replies_) replies_->drop_receiver();
  replies_.reset();
  errors_.reset();
}

std::string_view ProviderSession::child_name() const {
  return task_ == ProviderTask::Extract ? "the extractor" : "the consolidator";
}

EngineError ProviderSession::failure(std::string detail) const {
  return EngineError::with_detail(ErrorCode::ExtractorError, std::string(child_name()) + " " + detail);
}

std::string ProviderSession::describe_silent_end(std::string_view unexited) const {
  const std::optional<process::ExitStatus> status = child_.exit_status_within(kSilentEndWait);
  std::string text = std::string(child_name()) + " " +
                     (status ? process::describe_exit(*status) : std::string(unexited)) + " without answering";
  std::vector<std::string> lines;
  if (errors_) lines = errors_->last_lines(kSilentEndWait, kQuotedErrorLines, kQuotedErrorBytes);
  if (lines.empty()) return text + " (it wrote nothing on its standard error)";
  text += "; the last lines of its standard error:";
  for (const std::string& line : lines) text += "\n  " + text::sanitize_utf8(line);
  return text;
}

Result<ProviderSession> ProviderSession::start(ProviderTask task, const std::vector<std::string>& cmd,
                                               const process::Environment& environment,
                                               const std::atomic<bool>* closing,
                                               const time::Interruption& interruption) {
  if (cmd.empty()) {
    return fail(EngineError::with_detail(ErrorCode::ExtractorError, "the command is empty: it names no program"));
  }
  auto spawned = process::ChildProcess::spawn(cmd, environment);
  if (!spawned) {
    return fail(EngineError::with_detail(
        ErrorCode::ExtractorError, "the program " + quote_escaped(cmd.front()) + " could not be started: " +
                                       std::generic_category().message(spawned.error())));
  }
  process::ChildProcess child = std::move(*spawned);
  process::UniqueFd input = child.take_stdin();
  process::UniqueFd output = child.take_stdout();
  auto errors = std::make_unique<process::OutputTail>(child.take_stderr(), process::OutputTail::standard_error(),
                                                      child.exit_notifier());
  if (!input.valid() || !output.valid()) {  // child killed on return
    return fail(EngineError::with_detail(ErrorCode::ExtractorError, "the program " + quote_escaped(cmd.front()) +
                                                                         " was started without its pipes"));
  }

  const auto timeout = provider_reply_timeout(environment);
  auto channel = std::make_shared<ProviderReplyChannel>();
  std::thread(read_replies, std::move(output), child.exit_notifier(), channel).detach();

  ProviderSession session(task, std::move(child), std::move(input), std::move(channel), timeout, closing,
                          &interruption);
  session.errors_ = std::move(errors);
  nlohmann::json hello = nlohmann::json::object();
  hello["protocol"] = provider_protocol_name(task);
  hello["schema_version"] = 1;
  hello["type"] = "hello";
  if (auto sent = session.send(hello, "the hello"); !sent) return std::unexpected(sent.error());
  auto ready = session.await_message("its ready message (the answer to the hello)");
  if (!ready) return std::unexpected(ready.error());
  if (auto accepted = session.accept_ready(*ready); !accepted) return std::unexpected(accepted.error());
  session.handshaken_ = true;
  return session;
}

Result<void> ProviderSession::accept_ready(const nlohmann::json& ready) {
  const auto refused = [&](std::string what) {
    return fail(failure("answered the hello with a ready message that " + what));
  };
  const std::string protocol(provider_protocol_name(task_));
  if (!ready.is_object()) return refused("is not an object but " + json_excerpt(ready));
  if (!is_string_equal(ready, "type", "ready")) {
    return refused(member_excerpt(ready, "type") + "; it must be \"ready\"");
  }
  if (!is_string_equal(ready, "protocol", protocol)) {
    return refused(member_excerpt(ready, "protocol") + "; it must be \"" + protocol + "\"");
  }
  const auto version = ready.find("schema_version");
  if (version == ready.end() || !version->is_number_unsigned() || version->get<uint64_t>() != 1) {
    return refused(member_excerpt(ready, "schema_version") + "; it must be 1");
  }
  if (const auto tasks = ready.find("supported_tasks"); tasks != ready.end() && tasks->is_array()) {
    bool supported = false;
    for (const auto& element : *tasks) {
      supported = supported || (element.is_string() && element.get_ref<const std::string&>() == provider_task_word(task_));
    }
    if (!supported) {
      return refused(member_excerpt(ready, "supported_tasks") + "; they must include \"" +
                     std::string(provider_task_word(task_)) + "\"");
    }
  }
  if (const auto model = ready.find("model"); model != ready.end() && model->is_string()) {
    // The model is stored with every edge it extracts: it must be a text the store keeps whole.
    if (model->get_ref<const std::string&>().find('\0') != std::string::npos) {
      return refused(member_excerpt(ready, "model") + ", which holds a NUL byte that no stored text may hold");
    }
    model_ = model->get<std::string>();
  }
  if (const auto limit = ready.find("max_docs_per_request"); limit != ready.end() && limit->is_number_unsigned()) {
    const auto value = limit->get<uint64_t>();
    if (value == 0) return refused("has \"max_docs_per_request\" 0, where at least 1 is needed");
    max_docs_per_request_ = static_cast<size_t>(value);
  }
  return {};
}

Result<void> ProviderSession::send(const nlohmann::json& message, std::string_view what) {
  std::string line;
  try {
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(EngineError::with_detail(ErrorCode::ExtractorError, std::string(what) +
                                                                        " could not be written as JSON: " +
                                                                        text::sanitize_utf8(error.what())));
  }
  line.push_back('\n');
  if (!input_.valid()) return fail(failure("has no standard input to send " + std::string(what) + " to"));
  // A child that stops reading holds the write no longer than it may hold a reply.
  const auto deadline = time::deadline_after(timeout_);
  std::optional<ErrorCode> cut_short;
  const auto cancelled = [&] { return (cut_short = wait_cut_short()).has_value(); };
  auto written = process::write_all_until(input_.get(), line, deadline, cancelled, kClosingPoll);
  if (written) return {};
  if (written.error() == ECANCELED && cut_short) return fail(*cut_short);
  if (written.error() == ETIMEDOUT) {
    return fail(failure("did not read " + std::string(what) + " within " + timeout_text() + " (" +
                        std::to_string(line.size()) + " bytes; it must keep reading its standard input)"));
  }
  if (written.error() == EPIPE) {
    return fail(EngineError::with_detail(ErrorCode::ExtractorError, describe_silent_end("closed its standard input")));
  }
  return fail(failure("could not be sent " + std::string(what) + ": " +
                      std::generic_category().message(written.error())));
}

std::optional<ErrorCode> ProviderSession::wait_cut_short() const {
  if (closing_ != nullptr && closing_->load()) return ErrorCode::ClosingError;
  if (interruption_ != nullptr && interruption_->requested()) return ErrorCode::InterruptedError;
  return std::nullopt;
}

std::string ProviderSession::timeout_text() const {
  return std::to_string(timeout_.count()) + " ms (KORVANE_EXTRACTOR_TIMEOUT_MS)";
}

Result<nlohmann::json> ProviderSession::await_message(std::string_view awaited) {
  ProviderReplyChannel::Message message;
  {
    const auto deadline = time::deadline_after(timeout_);
    std::unique_lock lock(replies_->mutex);
    const auto ready = [&] { return !replies_->queue.empty() || replies_->sender_done; };
    // A slice at a time, so a closing engine or an interruption is noticed while the
    // child is silent; the channel is unlocked while they are looked at.
    while (!ready()) {
      lock.unlock();
      if (auto cut_short = wait_cut_short()) return fail(*cut_short);
      lock.lock();
      if (ready()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return fail(failure("sent no line within " + timeout_text() + " while the engine awaited " +
                            std::string(awaited)));
      }
      replies_->changed.wait_until(lock, std::min(now + kClosingPoll, deadline), ready);
    }
    if (replies_->queue.empty()) {
      return fail(EngineError::with_detail(ErrorCode::ExtractorError,
                                           describe_silent_end("closed its standard output")));
    }
    message = std::move(replies_->queue.front());
    replies_->queue.pop_front();
    replies_->queued_bytes -= message.line.size();
    replies_->changed.notify_all();
  }
  const std::string where = " where the engine awaited " + std::string(awaited);
  // Before the handshake is done, a stray line is most likely a diagnostic in the wrong place.
  const std::string hint = handshaken_ ? ""
                                       : "; a provider writes only protocol messages on its standard output, and "
                                         "its diagnostics on its standard error";
  if (message.failure) return fail(failure("sent " + *message.failure + where));
  const std::string text = trim_white_space(message.line);
  if (nested_deeper_than(text, kMaxNesting)) {
    return fail(failure("sent a line nested deeper than " + std::to_string(kMaxNesting) +
                        " levels of arrays and objects" + where + ": " + line_excerpt(text)));
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return fail(failure("sent a line that is not one JSON value (" + json_error(text) + ")" + where + ": " +
                        line_excerpt(text) + hint));
  }
  return parsed;
}

Result<nlohmann::json> ProviderSession::request(const std::string& request_id,
                                                const std::vector<std::pair<std::string, nlohmann::json>>& payload) {
  const std::string named = "request " + quote_escaped(request_id);
  if (!replies_) return fail(failure("session has ended before " + named));
  nlohmann::json message = nlohmann::json::object();
  message["protocol"] = provider_protocol_name(task_);
  message["type"] = provider_task_word(task_);
  message["request_id"] = request_id;
  for (const auto& [key, value] : payload) message[key] = value;
  if (auto sent = send(message, named); !sent) return std::unexpected(sent.error());
  auto reply = await_message("the result of " + named);
  if (!reply) return reply;
  const auto refused = [&](std::string what) { return fail(failure("answered " + named + " with " + what)); };
  if (!reply->is_object()) return refused(json_excerpt(*reply) + ", which is not an object");
  if (!is_string_equal(*reply, "type", "result")) {
    return refused("a message that " + member_excerpt(*reply, "type") + "; it must be \"result\"");
  }
  if (!is_string_equal(*reply, "request_id", request_id)) {
    return refused("a result that " + member_excerpt(*reply, "request_id") + "; it must be " +
                   quote_escaped(request_id) + ", the id of the request it answers");
  }
  return reply;
}

}  // namespace korvane
