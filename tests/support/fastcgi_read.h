// A FastCGI request stream fed to trvk's record reader in pieces, for the
// reader's tests and its fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "driver/fastcgi_records.h"

namespace trvk::testing {

// Where the reader ended, the body it gave, its replies and the parameters.
struct FastCgiRead {
  FastCgiRequestReader::Phase phase;
  std::string body;
  std::string replies;
  std::vector<std::string> environment;
  bool operator==(const FastCgiRead&) const = default;
};

// Feeds stream to reader piece bytes at a time until it ends; onStep sees
// each step with the input it was given.
template <typename OnStep>
FastCgiRead readInPieces(FastCgiRequestReader& reader, std::string_view stream,
                         std::size_t piece, OnStep onStep) {
  FastCgiRead out;
  for (std::size_t at = 0; at < stream.size() && !reader.finished(); at += piece) {
    std::string_view input = stream.substr(at, piece);
    while (!input.empty() && !reader.finished()) {
      const FastCgiRequestReader::Step step = reader.feed(input);
      onStep(step, input);
      out.body.append(step.body);
      input.remove_prefix(step.taken);
    }
  }
  out.phase = reader.phase();
  out.replies = reader.replies();
  out.environment = reader.environment();
  return out;
}

// The same, the way the responder reads a large body: whenever the reader
// says a record's body content comes next, that content is taken from the
// input past the reader (skipBody), as a read straight into a memory file
// takes it, and only the rest goes through feed.
inline FastCgiRead readSkippingBody(FastCgiRequestReader& reader, std::string_view stream,
                                    std::size_t piece) {
  FastCgiRead out;
  for (std::size_t at = 0; at < stream.size() && !reader.finished(); at += piece) {
    std::string_view input = stream.substr(at, piece);
    while (!input.empty() && !reader.finished()) {
      if (const std::size_t left = reader.bodyContentLeft(); left > 0) {
        const std::size_t n = left < input.size() ? left : input.size();
        out.body.append(input.substr(0, n));
        reader.skipBody(n);
        input.remove_prefix(n);
        continue;
      }
      const FastCgiRequestReader::Step step = reader.feed(input);
      out.body.append(step.body);
      input.remove_prefix(step.taken);
    }
  }
  out.phase = reader.phase();
  out.replies = reader.replies();
  out.environment = reader.environment();
  return out;
}

}  // namespace trvk::testing
