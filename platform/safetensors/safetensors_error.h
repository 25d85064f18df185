// The failure of a safetensors operation: what kind of failure and a one-line message
// that names the file or tensor concerned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace korvane::safetensors {

struct SafetensorsError {
  enum class Kind : uint8_t {
    Io,                // the file cannot be opened, inspected, mapped or written
    InvalidHeader,     // the header or a tensor entry breaks the format
    MissingTensor,     // no tensor of the requested name
    UnsupportedDtype,  // the tensor cannot be read as 32-bit floats
    ShapeMismatch,     // a destination does not match the tensor's size
  };
  Kind kind = Kind::Io;
  std::string message;
};

template <class T>
using Result = std::expected<T, SafetensorsError>;

inline std::unexpected<SafetensorsError> safetensors_error(SafetensorsError::Kind kind, std::string message) {
  return std::unexpected(SafetensorsError{kind, std::move(message)});
}

}  // namespace korvane::safetensors
