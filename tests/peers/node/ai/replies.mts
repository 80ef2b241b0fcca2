// The stand-ins' answers, built as the providers' SDK types: what a test scripts is filled up to
// a whole Message, ChatCompletion, model page or error body of the SDK, so the compiler checks
// these builders and the checker checks each filled answer before it goes out.
import type { ContentBlock, Message, Usage } from "@anthropic-ai/sdk/resources/messages";
import type { ModelInfo } from "@anthropic-ai/sdk/resources/models";
import type { ErrorResponse, ErrorType } from "@anthropic-ai/sdk/resources/shared";
import type { PageResponse } from "@anthropic-ai/sdk/core/pagination";
import type { ChatCompletion, ChatCompletionMessage } from "openai/resources/chat/completions";
import type { Model as OpenAIModel } from "openai/resources/models";
import type { ErrorObject as OpenAIErrorObject } from "openai/resources/shared";

type Loose = Record<string, unknown>;

let counter = 0;
const nextId = (prefix: string) => `${prefix}${(++counter).toString(36).padStart(8, "0")}`;

const usage: Usage = {
  cache_creation: null,
  cache_creation_input_tokens: null,
  cache_read_input_tokens: null,
  inference_geo: null,
  input_tokens: 12,
  output_tokens: 7,
  output_tokens_details: null,
  server_tool_use: null,
  service_tier: "standard",
  speed: null,
};

/** A content item as scripted, with the members a test leaves out filled in. */
function contentBlock(item: Loose): ContentBlock {
  if (item.type === "text") return { citations: null, ...item } as ContentBlock;
  if (item.type === "tool_use") return { id: nextId("toolu_"), caller: { type: "direct" }, input: {}, ...item } as ContentBlock;
  return item as unknown as ContentBlock;
}

/** An Anthropic message: scripted members over a plain text answer "connected". */
export function anthropicMessage(partial: Loose, requestModel: string): Message {
  const content = Array.isArray(partial.content) ? (partial.content as Loose[]).map(contentBlock) : [contentBlock({ type: "text", text: "connected" })];
  return {
    id: nextId("msg_"),
    container: null,
    diagnostics: null,
    model: requestModel,
    role: "assistant",
    stop_details: null,
    stop_reason: "end_turn",
    stop_sequence: null,
    type: "message",
    usage,
    ...partial,
    content,
  } as Message;
}

export function anthropicModels(ids: string[]): PageResponse<ModelInfo> {
  const data: ModelInfo[] = ids.map((id) => ({
    id,
    capabilities: null,
    created_at: "2026-01-01T00:00:00Z",
    deprecated_at: null,
    display_name: id,
    lifecycle: "active",
    line: null,
    max_input_tokens: null,
    max_tokens: null,
    retires_at: null,
    type: "model",
  }));
  return { data, has_more: false, first_id: ids[0] ?? null, last_id: ids[ids.length - 1] ?? null };
}

export function anthropicError(type: string, message: string): ErrorResponse {
  return { error: { type: type as ErrorType, message } as ErrorResponse["error"], request_id: null, type: "error" };
}

/** An OpenAI chat completion: scripted members of its first choice over a plain text answer. */
export function openaiCompletion(partial: Loose, requestModel: string): ChatCompletion {
  const choice = (partial.choice ?? {}) as Loose;
  const message: ChatCompletionMessage = {
    content: "connected",
    refusal: null,
    role: "assistant",
    ...((choice.message ?? {}) as Loose),
  } as ChatCompletionMessage;
  const rest = { ...partial };
  delete rest.choice;
  return {
    id: nextId("chatcmpl-"),
    choices: [{ finish_reason: "stop", index: 0, logprobs: null, ...choice, message } as ChatCompletion.Choice],
    created: Math.floor(Date.now() / 1000),
    model: requestModel,
    object: "chat.completion",
    ...rest,
  } as ChatCompletion;
}

export function openaiModels(ids: string[]): { object: "list"; data: OpenAIModel[] } {
  return { object: "list", data: ids.map((id) => ({ id, created: 1767225600, object: "model", owned_by: "stand-in" })) };
}

export function openaiError(type: string, message: string): { error: OpenAIErrorObject } {
  return { error: { code: null, message, param: null, type } as OpenAIErrorObject };
}
