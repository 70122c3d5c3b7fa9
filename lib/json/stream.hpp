// Writing a value straight to a stream, kept apart from value.hpp so that only the
// writers pay for the stream declarations.
#pragma once

#include <iosfwd>

#include "json/value.hpp"

namespace veskjson {

// Write's bytes, handed to the stream in large pieces without building the text
// first. Throws WriteError for NaN or infinities before anything is written; the
// stream's state tells whether writing failed.
void WriteTo(std::ostream& out, const Value& v, WriteOptions opts = {});

}  // namespace veskjson
