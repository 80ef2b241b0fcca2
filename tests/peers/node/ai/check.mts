// Checks JSON values against the providers' own SDK types with the TypeScript compiler: the value
// is written as an object literal that must satisfy the named type, so a missing member, a member
// of the wrong shape and a member the type does not know are all reported. One program is kept
// and reused between checks, so only the first check reads the SDK's declarations.
import path from "node:path";
import ts from "typescript";

const IMPORTS = `
import type { Message, MessageCreateParamsNonStreaming } from "@anthropic-ai/sdk/resources/messages";
import type { MessageCreateParamsNonStreaming as BetaMessageCreateParamsNonStreaming } from "@anthropic-ai/sdk/resources/beta/messages";
import type { ModelInfo } from "@anthropic-ai/sdk/resources/models";
import type { ErrorResponse } from "@anthropic-ai/sdk/resources/shared";
import type { PageResponse } from "@anthropic-ai/sdk/core/pagination";
import type { ChatCompletion, ChatCompletionCreateParamsNonStreaming } from "openai/resources/chat/completions";
import type { Model as OpenAIModel } from "openai/resources/models";
import type { ErrorObject as OpenAIErrorObject } from "openai/resources/shared";
`;

/** The type names a value can be checked against (type expressions over the imports above). */
export const Types = {
  anthropicRequest: "MessageCreateParamsNonStreaming",
  anthropicFallbackRequest: "BetaMessageCreateParamsNonStreaming",
  anthropicMessage: "Message",
  anthropicModels: "PageResponse<ModelInfo>",
  anthropicError: "ErrorResponse",
  openaiRequest: "ChatCompletionCreateParamsNonStreaming",
  openaiCompletion: "ChatCompletion",
  openaiModels: "{ object: 'list'; data: OpenAIModel[] }",
  openaiError: "{ error: OpenAIErrorObject }",
} as const;

export class SdkChecker {
  private readonly file: string;
  private text = "";
  private old: ts.Program | undefined;
  private readonly host: ts.CompilerHost;
  private readonly options: ts.CompilerOptions = {
    strict: true,
    noEmit: true,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    target: ts.ScriptTarget.ES2022,
    skipLibCheck: true,
    types: [],
    lib: ["lib.es2022.d.ts"],
  };

  /** `root` is a folder whose node_modules hold the SDKs (tests/peers/node). */
  constructor(root: string) {
    this.file = path.join(root, "ai", "__checked_value.mts");
    const host = ts.createCompilerHost(this.options);
    const read = host.readFile.bind(host);
    const exists = host.fileExists.bind(host);
    const get = host.getSourceFile.bind(host);
    const cache = new Map<string, ts.SourceFile | undefined>();
    host.readFile = (f) => (f === this.file ? this.text : read(f));
    host.fileExists = (f) => f === this.file || exists(f);
    host.getSourceFile = (f, lang, onError, create) => {
      if (f === this.file) return ts.createSourceFile(f, this.text, lang);
      if (!cache.has(f)) cache.set(f, get(f, lang, onError, create));
      return cache.get(f);
    };
    this.host = host;
  }

  /** The compiler's complaints about `value` as a `type`; none when it fits. */
  check(type: string, value: unknown): string[] {
    this.text = `${IMPORTS}\nconst checked = (${JSON.stringify(value)}) satisfies ${type};\nvoid checked;\n`;
    const program = ts.createProgram([this.file], this.options, this.host, this.old);
    this.old = program;
    const file = program.getSourceFile(this.file);
    return ts
      .getPreEmitDiagnostics(program, file)
      .map((d) => ts.flattenDiagnosticMessageText(d.messageText, "\n"));
  }
}
