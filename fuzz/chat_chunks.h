// The pieces of OpenAI's chat-completion forms that the llama.cpp targets read independently of
// the node: a message or delta's content and an error's message, decoded with the node's JSON
// decoder. Plain structs; no state.
#pragma once

#include <string>

#include "core/json.h"

namespace talmyr::fuzz {

struct ChatContent {
  std::string content;
  static void fromJson(const core::json::Node& n, ChatContent& out, core::json::DecodeState& st) {
    core::json::decodeObject(n, {{"content", &out.content}}, st);
  }
};

struct ChatMessage {
  std::string message;
  static void fromJson(const core::json::Node& n, ChatMessage& out, core::json::DecodeState& st) {
    core::json::decodeObject(n, {{"message", &out.message}}, st);
  }
};

}  // namespace talmyr::fuzz
