#pragma once
// What a strict JSON reader reports when it fails.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro::support {

// What a decoder keeps of a JSON reading failure.
enum class JsonErrorClass : std::uint8_t { Syntax = 0, Data = 1, Eof = 2, Io = 3 };

// A JSON reader's failure: its class, its own message and where it stopped.
// Decoders keep only the class.
struct JsonReadError {
  JsonErrorClass cls = JsonErrorClass::Syntax;
  std::string message;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // from 1 (0 before the first byte)
};

}  // namespace tavro::support
