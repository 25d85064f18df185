// engine/providers/: extractor and consolidator programs: the child-process session and
// its line protocol, extractor identity, ingest and consolidation. They store what the
// children return through write/; only the facade uses them.
//
// One live extractor or consolidator child that has answered the handshake. The engine
// and the child speak newline-delimited JSON over the child's standard input and output:
// hello, ready, then request/result exchanges matched by "request_id". A session belongs
// to one engine call and is never shared; dropping it kills and reaps the child. The child
// also dies with the thread that started the session (so with this process, killed or
// not): the call's own thread, alive until the call has dropped the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "platform/process/child_process.h"
#include "platform/process/environment.h"
#include "platform/process/output_tail.h"
#include "platform/time/interruption.h"

namespace korvane {

enum class ProviderTask : uint8_t { Extract, Consolidate };

std::string_view provider_protocol_name(ProviderTask task);
std::string_view provider_task_word(ProviderTask task);

// The reply time-out of a session, read afresh for each from KORVANE_EXTRACTOR_TIMEOUT_MS
// of the call's environment: an optional "+" then decimal digits, without overflow;
// anything else gives 300 seconds. It bounds each wait on the child: for a line, and for
// room to write a message.
std::chrono::milliseconds provider_reply_timeout(const process::Environment& environment);
std::chrono::milliseconds parse_provider_reply_timeout(std::optional<std::string_view> value);

struct ProviderReplyChannel;

class ProviderSession {
 public:
  static constexpr size_t kDefaultMaxDocsPerRequest = 8;

  // A child's line nested deeper than this (arrays and objects) is refused unread.
  static constexpr size_t kMaxNesting = 256;

  // Spawns cmd[0] with the rest as arguments (no shell) and performs the handshake. The
  // child gets `environment` (the call's copy of the process environment, which also
  // gives the PATH it is looked up on and the reply time-out).
  // Every failure is ExtractorError saying what the child sent or failed to send, and
  // where (a short, escaped excerpt of a bad line; a reply line may hold at most 16 MiB);
  // nothing is left running. The child's standard error is copied to this process's; when
  // the child ends without answering, the error says how it ended and what it last wrote
  // there. With `closing`, a wait on the child (for
  // room to write or for a line) ends with ClosingError once it is set; it ends with
  // InterruptedError once `interruption` (which must outlive the session) is requested.
  static Result<ProviderSession> start(ProviderTask task, const std::vector<std::string>& cmd,
                                       const process::Environment& environment,
                                       const std::atomic<bool>* closing = nullptr,
                                       const time::Interruption& interruption = time::Interruption::none());

  ProviderSession(ProviderSession&&) noexcept;
  ProviderSession& operator=(ProviderSession&&) noexcept;
  ProviderSession(const ProviderSession&) = delete;
  ProviderSession& operator=(const ProviderSession&) = delete;
  ~ProviderSession();

  // One exchange: sends {"protocol", "type", "request_id", payload...} and returns the
  // child's whole result object. Sending and awaiting the result each obey the reply
  // time-out. After a failure the caller abandons the session.
  Result<nlohmann::json> request(const std::string& request_id,
                                 const std::vector<std::pair<std::string, nlohmann::json>>& payload);

  const std::optional<std::string>& model() const { return model_; }
  size_t max_docs_per_request() const { return max_docs_per_request_; }
  ProviderTask task() const { return task_; }
  pid_t child_pid() const { return child_.pid(); }

 private:
  ProviderSession(ProviderTask task, process::ChildProcess child, process::UniqueFd input,
                  std::shared_ptr<ProviderReplyChannel> replies, std::chrono::milliseconds timeout,
                  const std::atomic<bool>* closing, const time::Interruption* interruption);

  // Whether a wait on the child should end: nothing when it should go on, else the error
  // it ends with. Asks the interruption; called with no lock held.
  std::optional<ErrorCode> wait_cut_short() const;

  // "the extractor" or "the consolidator".
  std::string_view child_name() const;
  // ExtractorError whose detail is the child's name followed by `detail`.
  EngineError failure(std::string detail) const;
  // Why the child stopped answering: how it ended (`unexited` when it has not) and the
  // last lines of its standard error.
  std::string describe_silent_end(std::string_view unexited) const;
  // The reply time-out in words, for messages.
  std::string timeout_text() const;

  // `what` names the message in errors ("the hello", "request \"req-0\"").
  Result<void> send(const nlohmann::json& message, std::string_view what);
  // `awaited` names what the line should be ("the result of request \"req-0\"").
  Result<nlohmann::json> await_message(std::string_view awaited);
  Result<void> accept_ready(const nlohmann::json& ready);
  void end() noexcept;

  ProviderTask task_;
  process::ChildProcess child_;
  process::UniqueFd input_;
  std::shared_ptr<ProviderReplyChannel> replies_;
  std::unique_ptr<process::OutputTail> errors_;
  std::chrono::milliseconds timeout_;
  const std::atomic<bool>* closing_ = nullptr;
  const time::Interruption* interruption_ = nullptr;
  std::optional<std::string> model_;
  size_t max_docs_per_request_ = kDefaultMaxDocsPerRequest;
  bool handshaken_ = false;
};

}  // namespace korvane
