import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import { commandClient, errorText } from "./lib/commands";

const saved = (() => {
  try {
    return localStorage.getItem("jyr.theme");
  } catch {
    return null;
  }
})();
if (saved === "light" || saved === "dark") document.documentElement.dataset.theme = saved;

function Boot() {
  const [info, setInfo] = useState<{ version: string; platform: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    commandClient.appInfo().then(setInfo, (e) => setError(errorText(e)));
  }, []);
  return (
    <main>
      <h1>JYR Transfer</h1>
      {info && (
        <p id="app-info">
          {info.version} · {info.platform}
        </p>
      )}
      {error && <p role="alert">{error}</p>}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<Boot />);
