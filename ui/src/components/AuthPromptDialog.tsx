// Extra login questions from the server, one prompt at a time.
import { useState, type FormEvent } from "react";
import { useUi, type AuthPrompt } from "../lib/store";
import { ModalDialog } from "./ModalDialog";

export function AuthPrompts() {
  const prompt = useUi((s) => s.authPrompts[0]);
  if (!prompt) return null;
  return <AuthPromptDialog key={prompt.id} prompt={prompt} />;
}

const CODE_WORDS = /code|token|otp|verification/i;

function AuthPromptDialog({ prompt }: { prompt: AuthPrompt }) {
  const answer = useUi((s) => s.answerAuthPrompt);
  const [values, setValues] = useState<string[]>(() => prompt.prompts.map(() => ""));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    answer(values);
  };
  return (
    <ModalDialog
      title={prompt.name || "The server asks for more"}
      onClose={() => answer(null)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => answer(null)}>
            Cancel
          </button>
          <button type="submit" form="auth-prompt" className="btn primary">
            Continue
          </button>
        </>
      }
    >
      <form id="auth-prompt" onSubmit={submit}>
        <p>{prompt.server} needs this to finish logging in.</p>
        {prompt.instructions && <p className="muted">{prompt.instructions}</p>}
        {prompt.prompts.map((q, i) => {
          const code = CODE_WORDS.test(q.prompt);
          return (
            <div className="field" key={i}>
              <label htmlFor={`auth-prompt-${i}`}>{q.prompt.trim() || "Answer"}</label>
              <input
                id={`auth-prompt-${i}`}
                type={q.echo ? "text" : "password"}
                inputMode={code ? "numeric" : undefined}
                autoComplete={code ? "one-time-code" : "off"}
                value={values[i]}
                onChange={(e) => setValues((v) => v.map((x, j) => (j === i ? e.target.value : x)))}
              />
            </div>
          );
        })}
      </form>
    </ModalDialog>
  );
}
