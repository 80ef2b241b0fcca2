import { lazy, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { bootFacts } from "./bridge";
import { Frame } from "./components/Frame";
import "./styles.css";

// The editor window shows the editor screen; its code editor loads only there.
const EditorScreen = lazy(() => import("./editor/EditorScreen").then((m) => ({ default: m.EditorScreen })));

// The theme of the last run is already set: public/theme.js runs in the head, before the first paint.
const root = createRoot(document.getElementById("root")!);
if (bootFacts()?.label === "editor") {
  root.render(
    <Suspense fallback={null}>
      <EditorScreen />
    </Suspense>,
  );
} else {
  root.render(<Frame />);
}
