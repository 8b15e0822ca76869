// Internal to the hub client: request bodies written in place by the canonical JSON writer,
// and the error of a success answer past its cap.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace talmyr::hub::detail {

// "<method> <url>: answer larger than <limit> bytes", wrapping ErrAnswerTooLarge.
core::Error answerTooLarge(std::string_view method, std::string_view url, std::size_t limit);

// A request body whose members a function writes, in the order it writes them.
template <class F>
struct Body {
  F write;
  void toJson(core::json::Writer& w) const {
    w.beginObject();
    write(w);
    w.endObject();
  }
};
template <class F>
Body<F> body(F f) {
  return Body<F>{std::move(f)};
}

}  // namespace talmyr::hub::detail
