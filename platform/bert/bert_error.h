// The failure of loading or running a BERT encoder: a kind and a one-line message
// naming the file, configuration key, tensor or input position concerned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korvane::bert {

struct BertError {
  enum class Kind : uint8_t {
    Io,         // a file cannot be read
    Config,     // the configuration is malformed or describes an unsupported model
    Weights,    // the weights file is malformed or disagrees with the configuration
    Input,      // the ids, token types or mask of a call are out of range or misshapen
    Resources,  // memory could not be obtained
  };
  Kind kind = Kind::Io;
  std::string message;
};

template <class T>
using Result = std::expected<T, BertError>;

inline std::unexpected<BertError> bert_error(BertError::Kind kind, std::string message) {
  return std::unexpected(BertError{kind, std::move(message)});
}

}  // namespace korvane::bert
